// Permission rules: JSON and debug forms, and evaluation against one tool call.
#include "ov/core/permission/permission_rules.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/json_reader.hpp"
#include "ov/base/text.hpp"
#include "ov/base/unicode_text.hpp"
#include "ov/base/url.hpp"
#include "ov/core/permission/path_match.hpp"

namespace ov::core::permission {
namespace {

constexpr std::array<std::string_view, 6> kRulesMatcherKinds = {"pathPrefix", "commandPrefix", "domainGlob",
                                                              "substring",  "fieldEquals",   "all"};
constexpr std::array<std::string_view, 6> kRulesMatcherVariants = {"PathPrefix", "CommandPrefix", "DomainGlob",
                                                                 "Substring",  "FieldEquals",   "All"};
// The JSON (and debug) name of the single text field of each kind but FieldEquals and All.
constexpr std::array<std::string_view, 6> kRulesMatcherTextField = {"prefix", "prefix", "glob", "needle", "field", ""};
constexpr std::array<std::string_view, 2> kRulesRuleKinds = {"tool", "toolPattern"};

std::string rules_debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::size_t rules_kind_index(const ov::json::Value& node, std::string_view kind,
                             std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == kind) return i;
  }
  ov::json::fail_at(node, ov::json::unknown_variant_message(kind, names));
}

const std::string* rules_string_member(const ov::json::Value& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool rules_path_prefix_matches(std::string_view prefix_text, std::string_view tool_name,
                               const ov::json::Value& arguments, std::optional<std::string_view> working_dir) {
  const std::string prefix = normalize_path_lexically(prefix_text);
  if (tool_name == "apply_patch") {
    const std::string* input = rules_string_member(arguments, "input");
    if (input == nullptr) return false;
    const std::vector<std::string> paths = apply_patch_paths(*input);
    if (paths.empty()) return false;
    for (const std::string& path : paths) {
      if (!path_within(resolve_permission_path(path, working_dir), prefix)) return false;
    }
    return true;
  }
  const std::optional<std::string> path = tool_path_argument(tool_name, arguments);
  if (!path) return false;
  return path_within(resolve_permission_path(*path, working_dir), prefix);
}

bool rules_domain_glob_matches(std::string_view glob_text, const ov::json::Value& arguments) {
  const std::optional<std::string> host = url_host(arguments);
  if (!host) return false;
  const std::string glob = ov::to_lower_ascii(glob_text);
  if (glob.starts_with("*.")) {
    const std::string_view suffix = std::string_view(glob).substr(2);
    if (*host == suffix) return true;
    return host->size() > suffix.size() && host->ends_with(suffix) && (*host)[host->size() - suffix.size() - 1] == '.';
  }
  return *host == glob;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ArgMatcher& value) {
  const auto index = static_cast<std::size_t>(value.kind);
  out = nlohmann::ordered_json::object();
  out["kind"] = kRulesMatcherKinds[index];
  switch (value.kind) {
    case ArgMatcher::Kind::FieldEquals:
      out["field"] = value.text;
      out["value"] = value.value;
      break;
    case ArgMatcher::Kind::All: {
      nlohmann::ordered_json members = nlohmann::ordered_json::array();
      for (const ArgMatcher& member : value.matchers) {
        nlohmann::ordered_json one;
        to_json(one, member);
        members.push_back(std::move(one));
      }
      out["matchers"] = std::move(members);
      break;
    }
    default:
      out[std::string(kRulesMatcherTextField[index])] = value.text;
  }
}

void from_json(const nlohmann::json& in, ArgMatcher& value) {
  ov::json::ObjectReader r(in, ov::json::Expecting{"internally tagged enum ArgMatcher"});
  r.allow_unknown_fields();
  std::string kind;
  r.required("kind", kind);
  const std::size_t index = rules_kind_index(r.node(), kind, kRulesMatcherKinds);
  ArgMatcher out;
  out.kind = static_cast<ArgMatcher::Kind>(index);
  switch (out.kind) {
    case ArgMatcher::Kind::FieldEquals:
      r.required("field", out.text);
      r.required("value", out.value);
      break;
    case ArgMatcher::Kind::All:
      r.required("matchers", out.matchers);
      break;
    default:
      r.required(kRulesMatcherTextField[index], out.text);
  }
  r.finish();
  value = std::move(out);
}

void to_json(nlohmann::ordered_json& out, const RuleSpec& value) {
  out = nlohmann::ordered_json::object();
  out["kind"] = kRulesRuleKinds[static_cast<std::size_t>(value.kind)];
  out["name"] = value.name;
  if (value.kind == RuleSpec::Kind::ToolPattern) {
    nlohmann::ordered_json matcher;
    to_json(matcher, value.matcher.value_or(ArgMatcher::all({})));
    out["matcher"] = std::move(matcher);
  }
}

void from_json(const nlohmann::json& in, RuleSpec& value) {
  ov::json::ObjectReader r(in, ov::json::Expecting{"internally tagged enum RuleSpec"});
  r.allow_unknown_fields();
  std::string kind;
  r.required("kind", kind);
  RuleSpec out;
  out.kind = static_cast<RuleSpec::Kind>(rules_kind_index(r.node(), kind, kRulesRuleKinds));
  r.required("name", out.name);
  if (out.kind == RuleSpec::Kind::ToolPattern) {
    ArgMatcher matcher;
    r.required("matcher", matcher);
    out.matcher = std::move(matcher);
  }
  r.finish();
  value = std::move(out);
}

std::string rule_to_json_text(const RuleSpec& rule) {
  nlohmann::ordered_json out;
  to_json(out, rule);
  return ov::json::dump(out);
}

RuleSpec parse_rule(std::string_view json_text) { return ov::json::parse_as<RuleSpec>(json_text); }

std::string debug_string(const ArgMatcher& matcher) {
  const auto index = static_cast<std::size_t>(matcher.kind);
  switch (matcher.kind) {
    case ArgMatcher::Kind::FieldEquals:
      return fmt::format("FieldEquals {{ field: {}, value: {} }}", rules_debug_quoted(matcher.text),
                         rules_debug_quoted(matcher.value));
    case ArgMatcher::Kind::All: {
      std::string out = "All { matchers: [";
      for (std::size_t i = 0; i < matcher.matchers.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_string(matcher.matchers[i]);
      }
      out += "] }";
      return out;
    }
    default:
      return fmt::format("{} {{ {}: {} }}", kRulesMatcherVariants[index], kRulesMatcherTextField[index],
                         rules_debug_quoted(matcher.text));
  }
}

std::string debug_string(const RuleSpec& rule) {
  if (rule.kind == RuleSpec::Kind::Tool) return fmt::format("Tool {{ name: {} }}", rules_debug_quoted(rule.name));
  return fmt::format("ToolPattern {{ name: {}, matcher: {} }}", rules_debug_quoted(rule.name),
                     debug_string(rule.matcher.value_or(ArgMatcher::all({}))));
}

std::optional<std::string> command_argument(const ov::json::Value& arguments) {
  const std::string* command = rules_string_member(arguments, "command");
  if (command == nullptr) return std::nullopt;
  return *command;
}

std::optional<std::string> url_host(const ov::json::Value& arguments) {
  const std::string* url = rules_string_member(arguments, "url");
  if (url == nullptr) return std::nullopt;
  try {
    const ov::Url parsed = ov::parse_url(*url);
    if (parsed.host.empty()) return std::nullopt;
    return ov::to_lower_ascii(parsed.host);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool arg_matcher_matches(const ArgMatcher& matcher, std::string_view tool_name, const ov::json::Value& arguments,
                         std::optional<std::string_view> working_dir) {
  switch (matcher.kind) {
    case ArgMatcher::Kind::PathPrefix:
      return rules_path_prefix_matches(matcher.text, tool_name, arguments, working_dir);
    case ArgMatcher::Kind::CommandPrefix: {
      const std::string* command = rules_string_member(arguments, "command");
      if (command == nullptr) return false;
      const std::string_view trimmed = ov::trim_unicode_space(*command);
      // Only the leading white space goes: the rest keeps its trailing blanks.
      const std::string_view rest =
          trimmed.empty() ? std::string_view{} : std::string_view(*command).substr(
                                                     static_cast<std::size_t>(trimmed.data() - command->data()));
      return command_has_safe_prefix(rest, matcher.text);
    }
    case ArgMatcher::Kind::DomainGlob:
      return rules_domain_glob_matches(matcher.text, arguments);
    case ArgMatcher::Kind::Substring:
      return ov::json::dump(arguments).find(matcher.text) != std::string::npos;
    case ArgMatcher::Kind::FieldEquals: {
      const std::string* field = rules_string_member(arguments, matcher.text.c_str());
      return field != nullptr && *field == matcher.value;
    }
    case ArgMatcher::Kind::All:
      for (const ArgMatcher& member : matcher.matchers) {
        if (!arg_matcher_matches(member, tool_name, arguments, working_dir)) return false;
      }
      return true;
  }
  return false;
}

bool rule_covers_call(const RuleSpec& rule, std::string_view tool_name, const ov::json::Value& arguments,
                      std::optional<std::string_view> working_dir) {
  if (rule.name != tool_name) return false;
  if (rule.kind == RuleSpec::Kind::Tool) return true;
  return rule.matcher && arg_matcher_matches(*rule.matcher, tool_name, arguments, working_dir);
}

}  // namespace ov::core::permission
