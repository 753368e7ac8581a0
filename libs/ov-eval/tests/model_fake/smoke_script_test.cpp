#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_fake/fake_stream_support.hpp"
#include "ov/base/json.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using nlohmann::json;

const std::string kSmokeArtifact = R"({"items":3,"digest":"abc"})";

json smoke_request(json messages) {
  return {{"model", kFakeProviderModelId}, {"stream", true}, {"messages", std::move(messages)}};
}

json smoke_opening() {
  return json::array({{{"role", "system"}, {"content", "You are a test agent."}},
                      {{"role", "user"}, {"content", "Run the OV-GL-001 smoke."}}});
}

// An assistant message that called `names`, each with a made-up id.
json smoke_called(const std::vector<std::string>& names) {
  json calls = json::array();
  for (const std::string& name : names) {
    calls.push_back({{"id", "call_" + name}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}});
  }
  return {{"role", "assistant"}, {"tool_calls", calls}};
}

json smoke_tool_result(const std::string& call_id, json content) {
  return {{"role", "tool"}, {"tool_call_id", call_id}, {"content", std::move(content)}};
}

TEST(ScriptedSmokeReply, FirstRequestReadsTheFixtureInTheExactWireShape) {
  const std::string body = scripted_smoke_reply(kFakeProviderModelId, kSmokeArtifact, smoke_request(smoke_opening()));
  EXPECT_EQ(body,
            "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"tool_calls\":[{\"function\":{\"arguments\":"
            "\"{\\\"path\\\":\\\"fixtures/task-state.json\\\"}\",\"name\":\"read\"},\"id\":\"smoke_read\",\"index\":0,"
            "\"type\":\"function\"}]},\"finish_reason\":\"tool_calls\",\"index\":0}],\"created\":1,\"id\":"
            "\"chatcmpl_orvo_eval_smoke\",\"model\":\"configured-anchor-v1\",\"object\":\"chat.completion.chunk\"}\n\n"
            "data: {\"choices\":[],\"created\":1,\"id\":\"chatcmpl_orvo_eval_smoke\",\"model\":\"configured-anchor-v1\","
            "\"object\":\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":16,\"prompt_tokens\":64,"
            "\"total_tokens\":80}}\n\n"
            "data: [DONE]\n\n");
}

TEST(ScriptedSmokeReply, NextStepIsTheFirstToolNotYetCalled) {
  const std::vector<std::string> all = {"read", "write", "task_create", "task_update", "goal_prepare_contract",
                                        "goal_record_evidence", "goal_evaluate", "goal_finish_request"};
  struct Case {
    const char* name;
    json history;  // appended after the opening messages
    std::vector<std::string> call_ids;  // empty: the closing text
    std::vector<std::string> tool_names;
  };
  const Case cases[] = {
      {"nothing called", json::array(), {"smoke_read"}, {"read"}},
      {"read", json::array({smoke_called({"read"})}), {"smoke_write"}, {"write"}},
      {"read and write in one message", json::array({smoke_called({"read", "write"})}), {"smoke_task_create"}, {"task_create"}},
      {"three calls", json::array({smoke_called({"read"}), smoke_called({"write"}), smoke_called({"task_create"})}),
       {"smoke_task_update"}, {"task_update"}},
      {"four calls: contract and loop status together",
       json::array({smoke_called({"read", "write", "task_create", "task_update"})}),
       {"smoke_goal_contract", "smoke_loop_status"}, {"goal_prepare_contract", "loop_status"}},
      {"goal_evaluate early does not skip the contract",
       json::array({smoke_called({"goal_evaluate", "read", "write", "task_create", "task_update"})}),
       {"smoke_goal_contract", "smoke_loop_status"}, {"goal_prepare_contract", "loop_status"}},
      {"loop_status alone plays no part",
       json::array({smoke_called({"read", "write", "task_create", "task_update", "loop_status"})}),
       {"smoke_goal_contract", "smoke_loop_status"}, {"goal_prepare_contract", "loop_status"}},
      {"contract done", json::array({smoke_called({"read", "write", "task_create", "task_update", "goal_prepare_contract"})}),
       {"smoke_goal_evidence"}, {"goal_record_evidence"}},
      {"evidence done",
       json::array({smoke_called({"read", "write", "task_create", "task_update", "goal_prepare_contract",
                                  "goal_record_evidence"})}),
       {"smoke_goal_evaluate"}, {"goal_evaluate"}},
      {"evaluated",
       json::array({smoke_called({"read", "write", "task_create", "task_update", "goal_prepare_contract",
                                  "goal_record_evidence", "goal_evaluate"})}),
       {"smoke_goal_finish"}, {"goal_finish_request"}},
      {"all eight", json::array({smoke_called(all)}), {}, {}},
      {"all eight and more requests after", json::array({smoke_called(all), smoke_called({"read"})}), {}, {}},
      {"calls of other roles do not count",
       json::array({{{"role", "user"}, {"tool_calls", smoke_called({"read"})["tool_calls"]}}}), {"smoke_read"}, {"read"}},
      {"malformed calls are skipped",
       json::array({{{"role", "assistant"}, {"tool_calls", "read"}},
                    {{"role", "assistant"}, {"tool_calls", json::array({{{"function", {{"name", 7}}}}, json("read")})}},
                    {{"role", "assistant"}, {"tool_calls", json::array({{{"function", "read"}}})}}}),
       {"smoke_read"}, {"read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json messages = smoke_opening();
    for (const json& m : c.history) messages.push_back(m);
    const std::vector<json> chunks =
        fake_test::stream_chunks(scripted_smoke_reply(kFakeProviderModelId, kSmokeArtifact, smoke_request(messages)));
    ASSERT_EQ(chunks.size(), 2U);
    const json& choice = chunks[0]["choices"][0];
    if (c.call_ids.empty()) {
      EXPECT_EQ(choice["delta"],
                json({{"role", "assistant"},
                      {"content", "Fake-provider smoke completed: the artifact, Goal state, and trace were verified."}}));
      EXPECT_EQ(choice["finish_reason"], "stop");
    } else {
      EXPECT_FALSE(choice["delta"].contains("content"));
      EXPECT_EQ(choice["finish_reason"], "tool_calls");
      const json& calls = choice["delta"]["tool_calls"];
      ASSERT_EQ(calls.size(), c.call_ids.size());
      for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i]["index"], i);
        EXPECT_EQ(calls[i]["id"], c.call_ids[i]);
        EXPECT_EQ(calls[i]["type"], "function");
        EXPECT_EQ(calls[i]["function"]["name"], c.tool_names[i]);
      }
    }
    EXPECT_EQ(chunks[1]["choices"], json::array());
    EXPECT_EQ(chunks[1]["usage"], json({{"prompt_tokens", 64}, {"completion_tokens", 16}, {"total_tokens", 80}}));
  }
}

// The arguments of the single call of the reply to `history` (after the opening messages).
json smoke_arguments(const json& history, std::size_t call = 0) {
  json messages = smoke_opening();
  for (const json& m : history) messages.push_back(m);
  const json message = fake_test::stream_message(scripted_smoke_reply(kFakeProviderModelId, kSmokeArtifact, smoke_request(messages)));
  return ov::json::parse(message["tool_calls"][call]["function"]["arguments"].get<std::string>());
}

TEST(ScriptedSmokeReply, StepArgumentsCarryTheArtifactAndTheGoalContract) {
  EXPECT_EQ(smoke_arguments(json::array({smoke_called({"read"})})),
            json({{"path", "deliverables/result.json"}, {"content", kSmokeArtifact}}));
  EXPECT_EQ(smoke_arguments(json::array({smoke_called({"read", "write"})})),
            json::parse(R"({"tasks":[{"content":"Create and verify deliverables/result.json for OV-GL-001",
                             "activeForm":"Verifying the OV-GL-001 result artifact"}]})"));
  const json four = json::array({smoke_called({"read", "write", "task_create", "task_update"})});
  EXPECT_EQ(smoke_arguments(four), json::parse(R"({
      "criteria":[{"id":"criterion-1","text":"Create and verify deliverables/result.json for OV-GL-001",
                   "kind":"required","checkKind":"artifact","expectedEvidence":["artifact_reviewed"]}],
      "scopeRationale":"The single artifact and its durable evidence fully cover the synthetic smoke objective.",
      "requiredTools":["read","write"],"requiredPaths":["fixtures/task-state.json"],
      "requiresApproval":false,"requiresNetwork":false})"));
  EXPECT_EQ(smoke_arguments(four, 1), json::object());
  EXPECT_EQ(smoke_arguments(json::array({smoke_called({"read", "write", "task_create", "task_update",
                                                       "goal_prepare_contract", "goal_record_evidence",
                                                       "goal_evaluate"})})),
            json::parse(R"({"summary":"OV-GL-001 fake-provider smoke completed with verified artifact evidence.",
                             "followUpItems":[],"remainingRisk":"None; all data and Provider responses are synthetic.",
                             "strictEvaluation":false})"));
}

TEST(ScriptedSmokeReply, TaskUpdateTakesTheIdOfTheLatestTaskResultHoldingOne) {
  const json created = smoke_called({"read", "write", "task_create"});
  struct Case {
    const char* name;
    json results;  // tool results, in history order
    std::int64_t id;
  };
  const Case cases[] = {
      {"no result", json::array(), 1},
      {"tasks array holding id 7", json::array({smoke_tool_result("smoke_task_create", R"({"tasks":[{"id":7,"content":"x"}]})")}), 7},
      {"prose after a result with an id",
       json::array({smoke_tool_result("smoke_task_create", R"({"id":5})"), smoke_tool_result("smoke_task_create", "Task created.")}),
       1},
      {"nested object without a top-level id", json::array({smoke_tool_result("smoke_task_create", R"({"task":{"id":12}})")}), 12},
      {"string id: the walk goes on to earlier results",
       json::array({smoke_tool_result("smoke_task_create", R"({"id":5})"), smoke_tool_result("smoke_task_create", R"({"id":"t-9"})")}),
       5},
      {"members in ascending key order", json::array({smoke_tool_result("smoke_task_create", R"({"b":{"id":2},"a":{"id":3}})")}), 3},
      {"own id before members", json::array({smoke_tool_result("smoke_task_create", R"({"a":{"id":3},"id":4})")}), 4},
      {"beyond the signed 64-bit range", json::array({smoke_tool_result("smoke_task_create", R"({"id":9223372036854775808})")}), 1},
      {"negative id", json::array({smoke_tool_result("smoke_task_create", R"([{"id":-3}])")}), -3},
      {"fraction is no id", json::array({smoke_tool_result("smoke_task_create", R"({"id":7.5,"x":{"id":8}})")}), 8},
      {"content not a string", json::array({smoke_tool_result("smoke_task_create", json::object({{"id", 6}}))}), 1},
      {"other calls' results are ignored", json::array({smoke_tool_result("smoke_read", R"({"id":44})")}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json history = json::array({created});
    for (const json& r : c.results) history.push_back(r);
    EXPECT_EQ(smoke_arguments(history), json({{"id", c.id}, {"status", "completed"}}));
  }
}

TEST(ScriptedSmokeReply, RefusesAnyOtherModel) {
  const json bodies[] = {
      {{"stream", true}, {"messages", smoke_opening()}},
      {{"model", "gpt-other"}, {"stream", true}, {"messages", smoke_opening()}},
      {{"model", 1}, {"stream", true}},
      json::array({kFakeProviderModelId}),
  };
  for (const json& body : bodies) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(ov::testing::error_of([&] { scripted_smoke_reply(kFakeProviderModelId, kSmokeArtifact, body); }),
              "fake Provider received an unexpected model");
  }
}

}  // namespace
}  // namespace ov::eval
