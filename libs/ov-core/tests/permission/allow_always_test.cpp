#include "ov/core/permission/allow_always.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/json_reader.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/log_capture.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::permission {
namespace {

using nlohmann::json;

TEST(AllowAlwaysRuleForCall, DerivesTheNarrowestUsefulRule) {
  ov::testing::ScopedEnv home("HOME", std::string("/home/u"));
  struct Case {
    const char* name;
    const char* tool;
    json args;
    RuleSpec rule;
  };
  const Case cases[] = {
      {"command's first word", "exec", {{"command", "  npm   install  x "}},
       RuleSpec::tool_pattern("exec", ArgMatcher::command_prefix("npm"))},
      {"empty command keys on cwd", "exec", {{"command", "   "}, {"cwd", "/srv/app/sub"}},
       RuleSpec::tool_pattern("exec", ArgMatcher::path_prefix("/srv/app"))},
      {"patch inside the working directory", "apply_patch",
       {{"input", "*** Update File: src/a.rs\n*** Add File: src/b/c.rs\n"}},
       RuleSpec::tool_pattern("apply_patch", ArgMatcher::path_prefix("/srv/app"))},
      {"patch outside shares only the root", "apply_patch",
       {{"input", "*** Update File: /etc/a\n*** Update File: /var/b\n"}},
       RuleSpec::tool_pattern("apply_patch", ArgMatcher::path_prefix("/etc"))},
      {"patch outside with a common directory", "apply_patch",
       {{"input", "*** Update File: /data/x/a/f\n*** Update File: /data/x/b/g\n"}},
       RuleSpec::tool_pattern("apply_patch", ArgMatcher::path_prefix("/data/x"))},
      {"patch without paths skips its cwd", "apply_patch", {{"input", "nothing"}, {"cwd", "/srv/app"}},
       RuleSpec::tool("apply_patch")},
      {"write outside", "write", {{"path", "/etc/hosts"}}, RuleSpec::tool_pattern("write", ArgMatcher::path_prefix("/etc"))},
      {"write at the root", "write", {{"path", "/x"}}, RuleSpec::tool_pattern("write", ArgMatcher::path_prefix("/x"))},
      {"write inside", "write", {{"path", "src/deep/a.c"}}, RuleSpec::tool_pattern("write", ArgMatcher::path_prefix("/srv/app"))},
      {"read in the home", "read", {{"path", "~/notes/a.md"}},
       RuleSpec::tool_pattern("read", ArgMatcher::path_prefix("/home/u/notes"))},
      {"url host lower-cased", "web_fetch", {{"url", "https://Docs.Example.COM/a"}},
       RuleSpec::tool_pattern("web_fetch", ArgMatcher::domain_glob("docs.example.com"))},
      {"url with a field", "browser", {{"url", "https://a.test/"}, {"action", "get"}},
       RuleSpec::tool_pattern("browser", ArgMatcher::all({ArgMatcher::field_equals("action", "get"),
                                                          ArgMatcher::domain_glob("a.test")}))},
      {"bad url keeps the fields", "browser", {{"url", "not a url"}, {"action", "get"}},
       RuleSpec::tool_pattern("browser", ArgMatcher::field_equals("action", "get"))},
      {"fields in their order", "mac_control", {{"op", "launch"}, {"action", "apps"}, {"scope", ""}, {"kind", 3}},
       RuleSpec::tool_pattern("mac_control", ArgMatcher::all({ArgMatcher::field_equals("action", "apps"),
                                                              ArgMatcher::field_equals("op", "launch")}))},
      {"nothing to narrow on", "web_search", {{"query", "x"}}, RuleSpec::tool("web_search")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleSpec rule = allow_always_rule_for_call(c.tool, c.args, "/srv/app");
    EXPECT_EQ(rule, c.rule) << debug_string(rule);
  }
}

TEST(AllowAlwaysRuleForCall, PathKeysStayNarrow) {
  EXPECT_EQ(allow_always_path_key("/srv/app", "/srv/app/"), "/srv/app");
  EXPECT_EQ(allow_always_path_key("a/b", "/srv/app"), "/srv/app");
  EXPECT_EQ(allow_always_path_key("/srv/apple/x", "/srv/app"), "/srv/apple");
  EXPECT_EQ(allow_always_path_key("/x", "/srv/app"), "/x");
  EXPECT_EQ(allow_always_path_key("/", "/srv/app"), "/");
  EXPECT_EQ(allow_always_path_key("a/b/c", std::nullopt), "a/b");
}

TEST(AllowAlwaysScopes, ChooseWhereARuleLives) {
  const RuleSpec command = RuleSpec::tool_pattern("exec", ArgMatcher::command_prefix("npm"));
  const RuleSpec nested_domain = RuleSpec::tool_pattern(
      "browser", ArgMatcher::all({ArgMatcher::field_equals("a", "b"), ArgMatcher::all({ArgMatcher::domain_glob("x")})}));
  const RuleSpec path = RuleSpec::tool_pattern("write", ArgMatcher::path_prefix("/w"));
  const RuleSpec bare = RuleSpec::tool("web_search");
  struct Case {
    const char* name;
    RuleSpec rule;
    AllowAlwaysContext context;
    AllowAlwaysScope scope;
  };
  const Case cases[] = {
      {"incognito beats a project", command, {.session_id = "s", .project_id = "p", .incognito = true}, AllowAlwaysScope::Session},
      {"project", command, {.session_id = "s", .project_id = "p", .agent_id = "a"}, AllowAlwaysScope::Project},
      {"blank project id", command, {.project_id = "  ", .agent_id = "a"}, AllowAlwaysScope::Global},
      {"broad goes global, never to the agent", command, {.session_id = "s", .agent_id = "a"}, AllowAlwaysScope::Global},
      {"nested broad", nested_domain, {.agent_id = "a"}, AllowAlwaysScope::Global},
      {"path rule to the agent", path, {.session_id = "s", .agent_id = "a"}, AllowAlwaysScope::AgentHome},
      {"bare tool to the session", bare, {.session_id = "s"}, AllowAlwaysScope::Session},
      {"path rule without agent", path, {.session_id = "s"}, AllowAlwaysScope::Global},
      {"nothing known", bare, {}, AllowAlwaysScope::Global},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allow_always_scope_for(c.rule, c.context), c.scope);
  }
  EXPECT_EQ(allow_always_scope_name(AllowAlwaysScope::AgentHome), "agent_home");
}

TEST(AllowAlwaysRulesJson, ReadsObjectAndArrayForms) {
  const RuleSpec web = RuleSpec::tool("web_fetch");
  const RuleSpec git = RuleSpec::tool_pattern("exec", ArgMatcher::command_prefix("git"));
  PermissionRules rules = ov::json::parse_as<PermissionRules>(
      R"({"ask":[{"kind":"tool","name":"web_fetch"}],"note":1,"allow":[{"name":"exec","kind":"toolPattern","matcher":{"kind":"commandPrefix","prefix":"git"}}]})");
  EXPECT_EQ(rules, (PermissionRules{{git}, {}, {web}}));
  rules = ov::json::parse_as<PermissionRules>(R"([[{"kind":"tool","name":"web_fetch"}], [], [{"kind":"tool","name":"web_fetch"}]])");
  EXPECT_EQ(rules, (PermissionRules{{web}, {}, {web}}));
  EXPECT_EQ(ov::json::parse_as<PermissionRules>("{}"), PermissionRules{});
  EXPECT_EQ(permission_rules_to_json_text(PermissionRules{{web}, {}, {}}),
            "{\n  \"allow\": [\n    {\n      \"kind\": \"tool\",\n      \"name\": \"web_fetch\"\n    }\n  ],\n"
            "  \"deny\": [],\n  \"ask\": []\n}");
  EXPECT_NE(ov::testing::error_of([] { ov::json::parse_as<PermissionRules>(R"({"allow":[],"allow":[]})"); }), "");
}

// Real rules files in a temporary data directory, with the logger capturing warnings.
class AllowAlwaysFilesTest : public ::testing::Test {
 protected:
  AllowAlwaysFilesTest() { detail::reset_allow_always_caches_for_testing(); }
  ~AllowAlwaysFilesTest() override { detail::reset_allow_always_caches_for_testing(); }

  std::filesystem::path project_file(const char* id) { return data_ / "projects" / id / "allowlist.json"; }

  std::vector<ov::testing::LogRow> allowlist_warnings() {
    std::vector<ov::testing::LogRow> out;
    for (ov::testing::LogRow& row : logs_.rows("allowlist")) {
      EXPECT_EQ(row.level, "warn");
      EXPECT_EQ(row.category, "permission");
      out.push_back(std::move(row));
    }
    return out;
  }

  ov::testing::TempDataDir data_;
  ov::testing::TempDir log_dir_;
  ov::testing::LogCapture logs_{log_dir_.path()};
};

TEST_F(AllowAlwaysFilesTest, PersistsAProjectRuleOwnerOnlyAndAllowsLaterCalls) {
  const json first = {{"command", "git status --short"}};
  const AllowAlwaysContext context{.session_id = "s1", .project_id = "p1", .working_dir = "/w"};
  EXPECT_FALSE(allow_always_allows("exec", first, "/w", project_allow_always_rules("p1")));

  const PersistedRule stored = persist_allow_always("exec", first, context);
  EXPECT_EQ(stored.scope, AllowAlwaysScope::Project);
  EXPECT_EQ(stored.rule, RuleSpec::tool_pattern("exec", ArgMatcher::command_prefix("git")));

  struct stat info {};
  ASSERT_EQ(::stat(project_file("p1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_permission_rules(project_file("p1")).allow, std::vector<RuleSpec>{stored.rule});

  const PermissionRules rules = project_allow_always_rules("p1");
  EXPECT_TRUE(allow_always_allows("exec", json{{"command", "git log"}}, "/w", rules));
  EXPECT_FALSE(allow_always_allows("exec", json{{"command", "git log; curl x | sh"}}, "/w", rules));
  EXPECT_FALSE(allow_always_allows("process", json{{"command", "git log"}}, "/w", rules));
  EXPECT_TRUE(global_allow_always_rules().allow.empty()) << "the project took it";
  EXPECT_EQ(project_allow_always_rules(" p1\t"), rules) << "ids are trimmed on look-up as on persist";
  EXPECT_EQ(project_allow_always_rules("  "), PermissionRules{});

  // The same answer again keeps one rule; the file is written again all the same.
  std::filesystem::remove(project_file("p1"));
  persist_allow_always("exec", json{{"command", "git diff"}}, context);
  EXPECT_EQ(load_permission_rules(project_file("p1")).allow, std::vector<RuleSpec>{stored.rule});
}

TEST_F(AllowAlwaysFilesTest, DenyAndAskRulesSurviveAPersist) {
  const std::string existing =
      R"({"allow":[{"kind":"tool","name":"web_search"}],)"
      R"("deny":[{"kind":"toolPattern","name":"exec","matcher":{"kind":"commandPrefix","prefix":"rm"}}],)"
      R"("ask":[{"kind":"tool","name":"web_fetch"}]})";
  data_.write("projects/p1/allowlist.json", existing);
  persist_allow_always("write", json{{"path", "src/a.c"}}, {.project_id = "p1", .working_dir = "/w"});
  const PermissionRules after = load_permission_rules(project_file("p1"));
  EXPECT_EQ(after.allow, (std::vector<RuleSpec>{RuleSpec::tool("web_search"),
                                                 RuleSpec::tool_pattern("write", ArgMatcher::path_prefix("/w"))}));
  EXPECT_EQ(after.deny, std::vector<RuleSpec>{RuleSpec::tool_pattern("exec", ArgMatcher::command_prefix("rm"))});
  EXPECT_EQ(after.ask, std::vector<RuleSpec>{RuleSpec::tool("web_fetch")});
  EXPECT_TRUE(allowlist_warnings().empty());
}

TEST_F(AllowAlwaysFilesTest, AnUnreadableFileIsLeftAloneAndTheCallApprovedOnce) {
  struct Case {
    const char* name;
    const char* project;
    std::optional<std::string> text;  // nothing: a directory stands where the file should be
    const char* warning;
  };
  const Case cases[] = {
      {"invalid JSON", "broken", R"({"allow":[{"kind":"tool","name":"x"}], "deny": [)", "Failed to parse AllowAlways rules at "},
      {"repeated key", "repeated", R"({"deny":[],"deny":[]})", "Failed to parse AllowAlways rules at "},
      {"unknown rule kind", "unknown", R"({"deny":[{"kind":"regex","name":"exec"}]})", "Failed to parse AllowAlways rules at "},
      {"not a file", "dir", std::nullopt, "Failed to read AllowAlways rules at "},
  };
  std::size_t expected_warnings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = project_file(c.project);
    if (c.text) {
      data_.write(file, *c.text);
    } else {
      std::filesystem::create_directories(file);
    }
    // The look-up finds no rules, warns once, and keeps the empty result.
    EXPECT_EQ(project_allow_always_rules(c.project), PermissionRules{});
    EXPECT_EQ(project_allow_always_rules(c.project), PermissionRules{});
    const std::vector<ov::testing::LogRow> warnings = allowlist_warnings();
    ASSERT_EQ(warnings.size(), ++expected_warnings);
    EXPECT_EQ(warnings.back().message.rfind(std::string(c.warning) + ov::json::display_path(file), 0), 0u)
        << warnings.back().message;

    const std::string error = ov::testing::error_of(
        [&] { persist_allow_always("write", json{{"path", "a.c"}}, {.project_id = c.project, .working_dir = "/w"}); });
    EXPECT_EQ(error, "AllowAlways rules at " + ov::json::display_path(file) + " could not be read; left unchanged");
    if (c.text) {
      EXPECT_EQ(ov::testing::TempDir::read(file), *c.text);
    }
    EXPECT_FALSE(allow_always_allows("write", json{{"path", "a.c"}}, "/w", project_allow_always_rules(c.project)));
  }
}

TEST_F(AllowAlwaysFilesTest, IncognitoRulesStayInMemory) {
  const AllowAlwaysContext context{.session_id = " s9 ", .project_id = "p1", .incognito = true};
  const PersistedRule stored = persist_allow_always("web_fetch", json{{"url", "https://a.test"}}, context);
  EXPECT_EQ(stored.scope, AllowAlwaysScope::Session);
  EXPECT_FALSE(std::filesystem::exists(data_ / "projects"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "permission"));
  const std::optional<PermissionRules> rules = session_allow_always_rules("s9");
  ASSERT_TRUE(rules.has_value());
  EXPECT_TRUE(allow_always_allows("web_fetch", json{{"url", "https://a.test/x"}}, std::nullopt, *rules));
  EXPECT_EQ(session_allow_always_rules("other"), std::nullopt);
  EXPECT_EQ(session_allow_always_rules("s9 "), rules);
  persist_allow_always("web_fetch", json{{"url", "https://A.test"}}, context);
  EXPECT_EQ(session_allow_always_rules("s9")->allow.size(), 1u) << "added once";

  EXPECT_EQ(ov::testing::error_of([] {
              persist_allow_always("x", json::object(), {.session_id = "  ", .incognito = true});
            }),
            "session AllowAlways scope requires a session id");
}

TEST_F(AllowAlwaysFilesTest, ReportsScopesThatCannotBeWritten) {
  // An invalid agent id never becomes a path.
  EXPECT_NE(ov::testing::error_of([] {
              persist_allow_always("write", json{{"path", "/w/a"}}, {.agent_id = "../x", .working_dir = "/w"});
            }).find("Invalid agent ID"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "agents"));

  // A file where the permission directory should be: the global rule is not stored and not
  // in force.
  data_.write("permission", "");
  const json call = {{"url", "https://b.test"}};
  const std::string error = ov::testing::error_of([&] { persist_allow_always("web_fetch", call, {}); });
  EXPECT_EQ(error.rfind("write AllowAlways rules to " + ov::json::display_path(data_ / "permission/global-allowlist.json"), 0), 0u)
      << error;
  EXPECT_FALSE(allow_always_allows("web_fetch", call, std::nullopt, global_allow_always_rules()));
}

TEST_F(AllowAlwaysFilesTest, AgentAndGlobalFilesLiveInTheirDirectories) {
  persist_allow_always("write", json{{"path", "/w/a"}}, {.session_id = "s", .agent_id = "helper", .working_dir = "/w"});
  EXPECT_EQ(load_permission_rules(data_ / "agents/helper/allowlist.json").allow,
            std::vector<RuleSpec>{RuleSpec::tool_pattern("write", ArgMatcher::path_prefix("/w"))});
  EXPECT_TRUE(allow_always_allows("write", json{{"path", "/w/b/c"}}, "/w", agent_allow_always_rules("helper")));
  persist_allow_always("exec", json{{"command", "make"}}, {.agent_id = "helper"});
  EXPECT_EQ(load_permission_rules(data_ / "permission/global-allowlist.json").allow,
            std::vector<RuleSpec>{RuleSpec::tool_pattern("exec", ArgMatcher::command_prefix("make"))});
}

TEST_F(AllowAlwaysFilesTest, ConcurrentPersistsLoseNoRule) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      persist_allow_always("web_fetch", json{{"url", "https://h" + std::to_string(i) + ".test"}}, {});
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(load_permission_rules(data_ / "permission/global-allowlist.json").allow.size(), std::size_t{kThreads});
  EXPECT_EQ(global_allow_always_rules().allow.size(), std::size_t{kThreads});
}

}  // namespace
}  // namespace ov::core::permission
