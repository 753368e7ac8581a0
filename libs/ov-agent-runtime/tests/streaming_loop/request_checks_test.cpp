// The decisions the round loop takes from tool results: activations, skill ceilings, started
// jobs and digests, over the malformed shapes a tool or a model may hand back.
#include "ov/agent_runtime/streaming_loop/request_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/crypto.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using nlohmann::json;
using Kind = ToolCeilingDelta::Kind;

TEST(RequestChecks, ToolSearchActivationAddsEachNewNameOnce) {
  struct Case {
    const char* name;
    json result;
    bool applies;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"new names in order, repeats once",
       {{"kind", "tool_search_activation"}, {"activatedToolNames", {"web_fetch", "read", "web_fetch", 7, "grep"}}},
       true,
       {"read", "web_fetch", "grep"}},
      {"another kind", {{"kind", "tool_search_result"}, {"activatedToolNames", {"grep"}}}, false, {"read"}},
      {"names not a list", {{"kind", "tool_search_activation"}, {"activatedToolNames", "grep"}}, false, {"read"}},
      {"not an object", json::array({"grep"}), false, {"read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> activated = {"read"};
    EXPECT_EQ(apply_tool_search_activation(c.result, activated), c.applies);
    EXPECT_EQ(activated, c.after);
  }
}

TEST(RequestChecks, SkillActivationDeltaNeedsAUsableCeiling) {
  const auto delta = [](json ceiling, std::optional<json> allowed = std::nullopt) {
    json r = {{"kind", "skill_activation_delta"}, {"toolCeiling", std::move(ceiling)}};
    if (allowed) r["allowedTools"] = *allowed;
    return r;
  };
  struct Case {
    const char* name;
    json result;
    std::optional<ToolCeilingDelta> expected;
  };
  const Case cases[] = {
      {"unspecified", delta("unspecified"), ToolCeilingDelta{.kind = Kind::Unspecified}},
      {"deny all", delta("deny_all"), ToolCeilingDelta{.kind = Kind::DenyAll}},
      {"restricted", delta("restricted", json{"read", "grep"}),
       ToolCeilingDelta{.kind = Kind::Restricted, .allowed_tools = {"read", "grep"}}},
      {"restricted as an object", delta({{"kind", "restricted"}, {"allowedTools", {"ls"}}}),
       ToolCeilingDelta{.kind = Kind::Restricted, .allowed_tools = {"ls"}}},
      {"restricted to nothing is no delta, not deny all", delta("restricted", json::array()), std::nullopt},
      {"a non-string tool spoils the list", delta("restricted", json{"read", 3}), std::nullopt},
      {"restricted without a list", delta("restricted"), std::nullopt},
      {"unknown ceiling", delta("everything"), std::nullopt},
      {"another kind", {{"kind", "skill_loaded"}, {"toolCeiling", "deny_all"}}, std::nullopt},
      {"no ceiling", {{"kind", "skill_activation_delta"}}, std::nullopt},
      {"not an object", json("deny_all"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_skill_activation_delta(c.result), c.expected);
  }
}

TEST(RequestChecks, StartedJobIdReadsOnlyAStartedReportWithAnId) {
  struct Case {
    const char* text;
    std::optional<std::string> job;
  };
  const Case cases[] = {
      {R"({"status":"started","job_id":"job-1","tool":"exec"})", "job-1"},
      {"  \n{\"status\":\"started\",\"job_id\":\"job-2\"}\t", "job-2"},
      {R"({"status":"started","job_id":""})", std::nullopt},
      {R"({"status":"running","job_id":"job-1"})", std::nullopt},
      {R"({"status":"started","job_id":7})", std::nullopt},
      {R"({"status":"started"})", std::nullopt},
      {"job-1 started", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(started_job_id(c.text), c.job);
  }
}

TEST(RequestChecks, JsonDigestIsCanonical) {
  const json a = json::parse(R"({"b":1,"a":[1.0,{"y":true,"x":null}]})");
  const json b = json::parse(R"({"a":[1,{"x":null,"y":true}],"b":1.0})");
  EXPECT_EQ(json_digest(a), json_digest(b));
  EXPECT_EQ(json_digest(a), ov::crypto::sha256_hex(R"({"a":[1,{"x":null,"y":true}],"b":1})"));
  EXPECT_NE(json_digest(json::parse(R"({"a":1.5})")), json_digest(json::parse(R"({"a":1})")));
  // A value that cannot be written as UTF-8 still has a digest.
  EXPECT_EQ(json_digest(json(std::string("\xFF"))).size(), 64u);
}

TEST(RequestChecks, DiscoveryToolsAndToolSearchOffers) {
  for (const char* name : {"tool_search", "mcp_resource", "mcp_prompt"}) EXPECT_TRUE(is_discovery_tool(name)) << name;
  EXPECT_FALSE(is_discovery_tool("Tool_search"));
  const std::vector<json> anthropic = {{{"name", "read"}}, {{"name", "tool_search"}}};
  const std::vector<json> openai = {{{"type", "function"}, {"function", {{"name", "tool_search"}}}}};
  const std::vector<json> none = {{{"name", "read"}}};
  EXPECT_TRUE(request_has_tool_search(true, anthropic));
  EXPECT_TRUE(request_has_tool_search(true, openai));
  EXPECT_FALSE(request_has_tool_search(true, none));
  EXPECT_FALSE(request_has_tool_search(false, anthropic));
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
