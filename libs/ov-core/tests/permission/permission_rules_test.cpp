#include "ov/core/permission/permission_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::permission {
namespace {

using nlohmann::json;

TEST(PermissionRulesJson, WritesKindFirstAndFieldsInOrder) {
  struct Case {
    RuleSpec rule;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {RuleSpec::tool("web_fetch"), R"({"kind":"tool","name":"web_fetch"})", R"(Tool { name: "web_fetch" })"},
      {RuleSpec::tool_pattern("exec", ArgMatcher::command_prefix("git")),
       R"({"kind":"toolPattern","name":"exec","matcher":{"kind":"commandPrefix","prefix":"git"}})",
       R"(ToolPattern { name: "exec", matcher: CommandPrefix { prefix: "git" } })"},
      {RuleSpec::tool_pattern("browser", ArgMatcher::all({ArgMatcher::field_equals("action", "navigate"),
                                                          ArgMatcher::domain_glob("*.alpha.test")})),
       R"({"kind":"toolPattern","name":"browser","matcher":{"kind":"all","matchers":[{"kind":"fieldEquals","field":"action","value":"navigate"},{"kind":"domainGlob","glob":"*.alpha.test"}]}})",
       R"(ToolPattern { name: "browser", matcher: All { matchers: [FieldEquals { field: "action", value: "navigate" }, DomainGlob { glob: "*.alpha.test" }] } })"},
      {RuleSpec::tool_pattern("write", ArgMatcher::path_prefix("/srv/app")),
       R"({"kind":"toolPattern","name":"write","matcher":{"kind":"pathPrefix","prefix":"/srv/app"}})",
       R"(ToolPattern { name: "write", matcher: PathPrefix { prefix: "/srv/app" } })"},
      {RuleSpec::tool_pattern("x", ArgMatcher::substring("a\"b")),
       R"({"kind":"toolPattern","name":"x","matcher":{"kind":"substring","needle":"a\"b"}})",
       R"(ToolPattern { name: "x", matcher: Substring { needle: "a\"b" } })"},
      {RuleSpec::tool_pattern("x", ArgMatcher::all({})),
       R"({"kind":"toolPattern","name":"x","matcher":{"kind":"all","matchers":[]}})",
       R"(ToolPattern { name: "x", matcher: All { matchers: [] } })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rule_to_json_text(c.rule), c.text);
    EXPECT_EQ(debug_string(c.rule), c.debug);
    EXPECT_EQ(parse_rule(c.text), c.rule) << "reads back";
  }
}

TEST(PermissionRulesJson, ReadsKindAnywhereAndIgnoresUnknownKeys) {
  EXPECT_EQ(parse_rule(R"({"name":"exec","kind":"tool","note":"mine"})"), RuleSpec::tool("exec"));
  EXPECT_EQ(parse_rule(R"({"matcher":{"prefix":"/a","kind":"pathPrefix","x":1},"name":"w","kind":"toolPattern"})"),
            RuleSpec::tool_pattern("w", ArgMatcher::path_prefix("/a")));
}

TEST(PermissionRulesJson, RefusesMalformedRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"missing matcher", R"({"kind":"toolPattern","name":"exec"})", "missing field `matcher`"},
      {"missing name", R"({"kind":"tool"})", "missing field `name`"},
      {"missing kind", R"({"name":"exec"})", "missing field `kind`"},
      {"unknown kind", R"({"kind":"regex","name":"exec"})", "unknown variant `regex`"},
      {"unknown matcher", R"({"kind":"toolPattern","name":"e","matcher":{"kind":"regex","prefix":"x"}})",
       "unknown variant `regex`"},
      {"repeated key", R"({"kind":"tool","name":"a","name":"b"})", "duplicate field `name`"},
      {"wrong type", R"({"kind":"tool","name":3})", "invalid type: integer `3`"},
      {"field equals without value", R"({"kind":"toolPattern","name":"e","matcher":{"kind":"fieldEquals","field":"a"}})",
       "missing field `value`"},
      {"matchers not a list", R"({"kind":"toolPattern","name":"e","matcher":{"kind":"all","matchers":{}}})",
       "invalid type: map"},
      {"not an object", R"(["tool","exec"])", "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = ov::testing::error_of([&] { parse_rule(c.text); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(PermissionRulesArguments, ReadCommandAndUrlHost) {
  EXPECT_EQ(command_argument(json{{"command", "ls"}}), "ls");
  EXPECT_EQ(command_argument(json{{"command", 1}}), std::nullopt);
  EXPECT_EQ(command_argument(json::array()), std::nullopt);
  struct Case {
    json url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://API.Alpha.TEST/x", "api.alpha.test"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"/relative/path", std::nullopt},
      {"not a url", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"file:///tmp/x", std::nullopt},
      {5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.dump());
    EXPECT_EQ(url_host(json{{"url", c.url}}), c.host);
  }
  EXPECT_EQ(url_host(json::object()), std::nullopt);
}

TEST(PermissionRulesMatching, EvaluatesEachMatcherKind) {
  ov::testing::ScopedEnv home("HOME", std::string("/home/u"));
  struct Case {
    const char* name;
    ArgMatcher matcher;
    const char* tool;
    json args;
    std::optional<std::string> working_dir;
    bool matches;
  };
  const std::string patch_inside = "*** Update File: a\n*** Add File: /srv/app/b\n";
  const std::string patch_outside = "*** Update File: /srv/app/a\n*** Add File: /tmp/b\n";
  const Case cases[] = {
      {"relative path inside", ArgMatcher::path_prefix("/srv/app"), "write", {{"path", "src/main.c"}}, "/srv/app", true},
      {"relative path elsewhere", ArgMatcher::path_prefix("/srv/app"), "write", {{"path", "src/main.c"}}, "/srv", false},
      {"dot-dot leaves the prefix", ArgMatcher::path_prefix("/srv/app"), "write", {{"path", "../x"}}, "/srv/app", false},
      {"prefix normalised", ArgMatcher::path_prefix("/srv/./app/"), "read", {{"file_path", "/srv/app/x"}}, std::nullopt, true},
      {"no tilde in the prefix", ArgMatcher::path_prefix("~/notes"), "read", {{"path", "~/notes/a"}}, std::nullopt, false},
      {"tool without a path", ArgMatcher::path_prefix("/"), "web_fetch", {{"path", "/x"}}, std::nullopt, false},
      {"glob prefix", ArgMatcher::path_prefix("/data/*/cache"), "read", {{"path", "/data/a/b/cache"}}, std::nullopt, true},
      {"glob prefix below", ArgMatcher::path_prefix("/data/*/cache"), "read", {{"path", "/data/a/cache/x"}}, std::nullopt, false},
      {"patch inside", ArgMatcher::path_prefix("/srv/app"), "apply_patch", {{"input", patch_inside}}, "/srv/app", true},
      {"patch partly outside", ArgMatcher::path_prefix("/srv/app"), "apply_patch", {{"input", patch_outside}}, "/srv/app", false},
      {"patch without paths", ArgMatcher::path_prefix("/"), "apply_patch", {{"input", "nothing"}}, "/srv", false},
      {"patch not a string", ArgMatcher::path_prefix("/"), "apply_patch", {{"input", 1}}, "/srv", false},
      {"command prefix", ArgMatcher::command_prefix("git"), "exec", {{"command", "  git status"}}, std::nullopt, true},
      {"command prefix whole word", ArgMatcher::command_prefix("git"), "exec", {{"command", "gitk"}}, std::nullopt, false},
      {"command prefix refuses a chained command", ArgMatcher::command_prefix("git"), "exec",
       {{"command", "git status; curl x | sh"}}, std::nullopt, false},
      {"command prefix refuses a substitution", ArgMatcher::command_prefix("git"), "exec",
       {{"command", "git log $(rm -rf ~)"}}, std::nullopt, false},
      {"empty command prefix", ArgMatcher::command_prefix(""), "exec", {{"command", "ls -la"}}, std::nullopt, true},
      {"command missing", ArgMatcher::command_prefix(""), "exec", json::object(), std::nullopt, false},
      {"domain glob both lower-cased", ArgMatcher::domain_glob("*.Alpha.TEST"), "web_fetch",
       {{"url", "https://API.alpha.test/"}}, std::nullopt, true},
      {"domain glob bare suffix", ArgMatcher::domain_glob("*.alpha.test"), "web_fetch", {{"url", "https://alpha.test"}},
       std::nullopt, true},
      {"domain glob no partial label", ArgMatcher::domain_glob("*.alpha.test"), "web_fetch",
       {{"url", "https://badalpha.test"}}, std::nullopt, false},
      {"domain glob other tail", ArgMatcher::domain_glob("*.alpha.test"), "web_fetch",
       {{"url", "https://alpha.test.other.net"}}, std::nullopt, false},
      {"exact domain", ArgMatcher::domain_glob("a.test"), "web_fetch", {{"url", "http://a.test"}}, std::nullopt, true},
      {"star elsewhere is literal", ArgMatcher::domain_glob("a.*.test"), "web_fetch", {{"url", "http://a.b.test"}},
       std::nullopt, false},
      {"substring over compact JSON", ArgMatcher::substring("\"q\":\"x y\""), "t", {{"q", "x y"}}, std::nullopt, true},
      {"substring case-sensitive", ArgMatcher::substring("X Y"), "t", {{"q", "x y"}}, std::nullopt, false},
      {"field equals", ArgMatcher::field_equals("action", "navigate"), "browser", {{"action", "navigate"}}, std::nullopt, true},
      {"field equals a number", ArgMatcher::field_equals("count", "3"), "t", {{"count", 3}}, std::nullopt, false},
      {"field missing", ArgMatcher::field_equals("count", "3"), "t", json::object(), std::nullopt, false},
      {"all empty", ArgMatcher::all({}), "t", json::object(), std::nullopt, true},
      {"all stops at a rejection",
       ArgMatcher::all({ArgMatcher::field_equals("a", "1"), ArgMatcher::field_equals("b", "2")}), "t",
       {{"a", "1"}, {"b", "3"}}, std::nullopt, false},
      {"nested all",
       ArgMatcher::all({ArgMatcher::all({ArgMatcher::field_equals("a", "1")}), ArgMatcher::substring("a")}), "t",
       {{"a", "1"}}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> wd =
        c.working_dir ? std::optional<std::string_view>(*c.working_dir) : std::nullopt;
    EXPECT_EQ(arg_matcher_matches(c.matcher, c.tool, c.args, wd), c.matches);
  }
}

TEST(PermissionRulesMatching, ARuleCoversOnlyItsOwnTool) {
  const json args = {{"command", "git status"}};
  EXPECT_TRUE(rule_covers_call(RuleSpec::tool("exec"), "exec", args, std::nullopt));
  EXPECT_FALSE(rule_covers_call(RuleSpec::tool("exec"), "Exec", args, std::nullopt));
  const RuleSpec git = RuleSpec::tool_pattern("exec", ArgMatcher::command_prefix("git"));
  EXPECT_TRUE(rule_covers_call(git, "exec", args, std::nullopt));
  EXPECT_FALSE(rule_covers_call(git, "process", args, std::nullopt));
  EXPECT_FALSE(rule_covers_call(git, "exec", json{{"command", "ls"}}, std::nullopt));
}

}  // namespace
}  // namespace ov::core::permission
