// ov/core/permission/permission_rules.hpp: permission rules, a tool name with an optional
// condition on the call's arguments, their JSON and diagnostic forms, and their evaluation
// against one tool call.
//
//   RuleSpec rule = RuleSpec::tool_pattern("exec", ArgMatcher::command_prefix("git"));
//   rule_to_json_text(rule)  == R"({"kind":"toolPattern","name":"exec","matcher":{"kind":"commandPrefix","prefix":"git"}})"
//   debug_string(rule)       == R"(ToolPattern { name: "exec", matcher: CommandPrefix { prefix: "git" } })"
//   rule_covers_call(rule, "exec", args, "/proj/app")
//
// JSON form: objects tagged by "kind" ("tool", "toolPattern"; matchers "pathPrefix",
// "commandPrefix", "domainGlob", "substring", "fieldEquals", "all"). Written with "kind"
// first, then the fields in declaration order; read with "kind" anywhere, unknown keys
// ignored, and a missing field, a repeated key, an unknown kind or a value of the wrong
// type refused (ov::Error from the JSON reader).
//
// Evaluation never fails: a missing or mistyped argument does not match.
// Thread safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/json.hpp"

namespace ov::core::permission {

// A condition on a call's arguments.
struct ArgMatcher {
  enum class Kind {
    PathPrefix,     // text = prefix: the call's file path(s) lie within the prefix
    CommandPrefix,  // text = prefix: "command", leading white space removed, starts with
                    // the prefix as a whole word and holds no shell control after it
                    // (command_has_safe_prefix)
    DomainGlob,     // text = glob: the host of "url" matches "*.suffix" or equals the glob
    Substring,      // text = needle: the compact JSON of the arguments contains it
    FieldEquals,    // text = field, value: that argument is a string equal to value
    All,            // matchers: every member accepts (an empty list accepts)
  };

  Kind kind = Kind::All;
  std::string text;
  std::string value;
  std::vector<ArgMatcher> matchers;

  static ArgMatcher path_prefix(std::string prefix) { return {Kind::PathPrefix, std::move(prefix), {}, {}}; }
  static ArgMatcher command_prefix(std::string prefix) { return {Kind::CommandPrefix, std::move(prefix), {}, {}}; }
  static ArgMatcher domain_glob(std::string glob) { return {Kind::DomainGlob, std::move(glob), {}, {}}; }
  static ArgMatcher substring(std::string needle) { return {Kind::Substring, std::move(needle), {}, {}}; }
  static ArgMatcher field_equals(std::string field, std::string value) {
    return {Kind::FieldEquals, std::move(field), std::move(value), {}};
  }
  static ArgMatcher all(std::vector<ArgMatcher> members) { return {Kind::All, {}, {}, std::move(members)}; }

  friend bool operator==(const ArgMatcher&, const ArgMatcher&) = default;
};

// A rule: a tool by name (Tool), or a tool whose call the matcher accepts (ToolPattern).
struct RuleSpec {
  enum class Kind { Tool, ToolPattern };

  Kind kind = Kind::Tool;
  std::string name;
  std::optional<ArgMatcher> matcher;  // set exactly for ToolPattern

  static RuleSpec tool(std::string name) { return {Kind::Tool, std::move(name), std::nullopt}; }
  static RuleSpec tool_pattern(std::string name, ArgMatcher matcher) {
    return {Kind::ToolPattern, std::move(name), std::move(matcher)};
  }

  friend bool operator==(const RuleSpec&, const RuleSpec&) = default;
};

// JSON conversion (ordered keys; see the file comment). The readers throw ov::Error.
void to_json(nlohmann::ordered_json& out, const ArgMatcher& value);
void from_json(const nlohmann::json& in, ArgMatcher& value);
void to_json(nlohmann::ordered_json& out, const RuleSpec& value);
void from_json(const nlohmann::json& in, RuleSpec& value);
// The compact JSON text of a rule, and a rule read from one JSON text (repeated keys
// refused, errors positioned).
std::string rule_to_json_text(const RuleSpec& rule);
RuleSpec parse_rule(std::string_view json_text);

// Diagnostic text: the variant name, then its fields in braces with strings quoted:
//   ToolPattern { name: "browser", matcher: All { matchers: [FieldEquals { field: "action",
//   value: "navigate" }, DomainGlob { glob: "*.alpha.test" }] } }
std::string debug_string(const ArgMatcher& matcher);
std::string debug_string(const RuleSpec& rule);

// The string argument "command", or nothing.
std::optional<std::string> command_argument(const ov::json::Value& arguments);
// The host of the string argument "url" in lower case; nothing when absent, not a string,
// not an absolute URL or without a host.
std::optional<std::string> url_host(const ov::json::Value& arguments);

// True when `matcher` accepts the call (tool name, argument object, working directory that
// relative paths resolve against; without one they stay relative).
bool arg_matcher_matches(const ArgMatcher& matcher, std::string_view tool_name, const ov::json::Value& arguments,
                         std::optional<std::string_view> working_dir);

// True when the rule names exactly this tool and is a Tool rule or its matcher accepts.
bool rule_covers_call(const RuleSpec& rule, std::string_view tool_name, const ov::json::Value& arguments,
                      std::optional<std::string_view> working_dir);

}  // namespace ov::core::permission
