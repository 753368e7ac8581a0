// The scripted smoke conversation: one deterministic goal workflow ("OV-GL-001") driven by
// tool calls. The script is stateless: the history's own tool calls say how far it got, so a
// repeated or retried request gets the same answer.
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_fake/reply_framing.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"

namespace ov::eval {
namespace {

constexpr std::string_view kSmokeChunkId = "chatcmpl_orvo_eval_smoke";
constexpr std::string_view kSmokeGoalText = "Create and verify deliverables/result.json for OV-GL-001";
constexpr std::string_view kSmokeClosingText =
    "Fake-provider smoke completed: the artifact, Goal state, and trace were verified.";

// Names of the tools the history's assistant messages called.
std::set<std::string> smoke_called_tools(const nlohmann::json& body) {
  std::set<std::string> called;
  const nlohmann::json* messages = fake_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return called;
  for (const nlohmann::json& message : *messages) {
    const nlohmann::json* role = fake_member(message, "role");
    if (role == nullptr || *role != "assistant") continue;
    const nlohmann::json* calls = fake_member(message, "tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (const nlohmann::json& call : *calls) {
      const nlohmann::json* function = fake_member(call, "function");
      const nlohmann::json* name = function == nullptr ? nullptr : fake_member(*function, "name");
      if (name != nullptr && name->is_string()) called.insert(name->get<std::string>());
    }
  }
  return called;
}

std::optional<std::int64_t> smoke_as_i64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The first integer "id" in `value`: an object's own "id" first, then its member values in
// ascending key order, depth first; an array's elements in order.
std::optional<std::int64_t> smoke_find_id(const nlohmann::json& value) {
  if (value.is_object()) {
    if (const nlohmann::json* id = fake_member(value, "id")) {
      if (const std::optional<std::int64_t> found = smoke_as_i64(*id)) return found;
    }
    for (const auto& member : value.items()) {
      if (const std::optional<std::int64_t> found = smoke_find_id(member.value())) return found;
    }
  } else if (value.is_array()) {
    for (const nlohmann::json& element : value) {
      if (const std::optional<std::int64_t> found = smoke_find_id(element)) return found;
    }
  }
  return std::nullopt;
}

// The id of the task the "task_create" step made, from its latest tool result that holds
// one; 1 when none does, or as soon as a result is not JSON text.
std::int64_t smoke_task_id(const nlohmann::json& body) {
  const nlohmann::json* messages = fake_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return 1;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const nlohmann::json* role = fake_member(*it, "role");
    const nlohmann::json* call_id = fake_member(*it, "tool_call_id");
    if (role == nullptr || *role != "tool" || call_id == nullptr || *call_id != "smoke_task_create") continue;
    const nlohmann::json* content = fake_member(*it, "content");
    if (content == nullptr || !content->is_string()) return 1;
    nlohmann::json parsed;
    try {
      parsed = ov::json::parse(content->get_ref<const std::string&>());
    } catch (const ov::json::JsonError&) {
      return 1;
    }
    if (const std::optional<std::int64_t> id = smoke_find_id(parsed)) return *id;
  }
  return 1;
}

nlohmann::json smoke_goal_contract() {
  return {{"criteria", nlohmann::json::array({{{"id", "criterion-1"},
                                               {"text", std::string(kSmokeGoalText)},
                                               {"kind", "required"},
                                               {"checkKind", "artifact"},
                                               {"expectedEvidence", nlohmann::json::array({"artifact_reviewed"})}}})},
          {"scopeRationale", "The single artifact and its durable evidence fully cover the synthetic smoke objective."},
          {"requiredTools", nlohmann::json::array({"read", "write"})},
          {"requiredPaths", nlohmann::json::array({"fixtures/task-state.json"})},
          {"requiresApproval", false},
          {"requiresNetwork", false}};
}

// The calls of the first step whose tool is not in `called`; empty when all were made.
std::vector<FakeToolCall> smoke_next_calls(const std::set<std::string>& called, std::string_view artifact_content,
                                           const nlohmann::json& body) {
  if (!called.contains("read")) {
    return {{"smoke_read", "read", {{"path", "fixtures/task-state.json"}}}};
  }
  if (!called.contains("write")) {
    return {{"smoke_write", "write", {{"path", "deliverables/result.json"}, {"content", std::string(artifact_content)}}}};
  }
  if (!called.contains("task_create")) {
    return {{"smoke_task_create",
             "task_create",
             {{"tasks", nlohmann::json::array({{{"content", std::string(kSmokeGoalText)},
                                                {"activeForm", "Verifying the OV-GL-001 result artifact"}}})}}}};
  }
  if (!called.contains("task_update")) {
    return {{"smoke_task_update", "task_update", {{"id", smoke_task_id(body)}, {"status", "completed"}}}};
  }
  if (!called.contains("goal_prepare_contract")) {
    return {{"smoke_goal_contract", "goal_prepare_contract", smoke_goal_contract()},
            {"smoke_loop_status", "loop_status", nlohmann::json::object()}};
  }
  if (!called.contains("goal_record_evidence")) {
    return {{"smoke_goal_evidence",
             "goal_record_evidence",
             {{"relation", "artifact_reviewed"},
              {"title", "OV-GL-001 result artifact verified"},
              {"summary", "The synthetic result JSON was written with the expected digest and item count."},
              {"sourceId", "deliverables/result.json"},
              {"goalCriterionId", "criterion-1"},
              {"metadata", {{"synthetic", true}}}}}};
  }
  if (!called.contains("goal_evaluate")) {
    return {{"smoke_goal_evaluate", "goal_evaluate", {{"reason", "Artifact and durable evidence are ready."}, {"strict", false}}}};
  }
  if (!called.contains("goal_finish_request")) {
    return {{"smoke_goal_finish",
             "goal_finish_request",
             {{"summary", "OV-GL-001 fake-provider smoke completed with verified artifact evidence."},
              {"followUpItems", nlohmann::json::array()},
              {"remainingRisk", "None; all data and Provider responses are synthetic."},
              {"strictEvaluation", false}}}};
  }
  return {};
}

}  // namespace

std::string scripted_smoke_reply(std::string_view model_id, std::string_view artifact_content,
                                 const nlohmann::json& body) {
  if (!fake_model_matches(body, model_id)) throw Error("fake Provider received an unexpected model");
  const std::vector<FakeToolCall> calls = smoke_next_calls(smoke_called_tools(body), artifact_content, body);
  return fake_stream_body({.id = kSmokeChunkId,
                           .with_created = true,
                           .model = model_id,
                           .message = calls.empty() ? text_message(kSmokeClosingText) : tool_call_message(calls),
                           .usage = {{"prompt_tokens", 64}, {"completion_tokens", 16}, {"total_tokens", 80}}});
}

}  // namespace ov::eval
