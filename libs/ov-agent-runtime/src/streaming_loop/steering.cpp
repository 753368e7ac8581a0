// Steer messages from a parent agent, with exactly-once acknowledgement of their dispatches.
#include "ov/agent_runtime/streaming_loop/steering.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/time.hpp"
#include "ov/core/agent/conversation_history.hpp"
#include "ov/core/compaction/conversation_shapes.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/subagents/steer_mailbox.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

const std::string kSteerTagKey(core::compaction::kSubagentDispatchIdsKey);

bool steering_array_holds(const nlohmann::json& ids, std::string_view dispatch_id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const nlohmann::json& id) { return id.is_string() && id.get<std::string>() == dispatch_id; });
}

}  // namespace

void tag_steer_dispatch(std::vector<nlohmann::json>& history, std::string_view dispatch_id) {
  if (history.empty() || !history.back().is_object()) {
    throw ov::Error("steer message was not appended to conversation history");
  }
  nlohmann::json& item = history.back();
  auto it = item.find(kSteerTagKey);
  if (it == item.end()) {
    item[kSteerTagKey] = nlohmann::json::array();
    it = item.find(kSteerTagKey);
  } else if (!it->is_array()) {
    throw ov::Error("invalid durable steer dispatch metadata");
  }
  if (!steering_array_holds(*it, dispatch_id)) it->push_back(std::string(dispatch_id));
}

bool history_has_steer_dispatch(const std::vector<nlohmann::json>& history, std::string_view dispatch_id) {
  return std::any_of(history.begin(), history.end(), [&](const nlohmann::json& item) {
    if (!item.is_object()) return false;
    auto it = item.find(kSteerTagKey);
    return it != item.end() && it->is_array() && steering_array_holds(*it, dispatch_id);
  });
}

SteeringOutcome apply_parent_steering(const std::optional<std::string>& run_id,
                                      std::vector<nlohmann::json>& canonical_history,
                                      std::vector<nlohmann::json>& request_history,
                                      const SteeringCheckpoint& checkpoint,
                                      std::shared_ptr<core::session::SessionDB> db) {
  SteeringOutcome outcome;
  if (!run_id) return outcome;
  std::vector<core::subagents::SteerMessage> messages = core::subagents::take_steer_messages(*run_id);
  if (messages.empty()) return outcome;

  for (const core::subagents::SteerMessage& message : messages) {
    if (message.dispatch_id && history_has_steer_dispatch(canonical_history, *message.dispatch_id)) {
      // Taken in before (the acknowledgement did not happen): acknowledge only.
      outcome.acknowledged.push_back(*message.dispatch_id);
      continue;
    }
    const nlohmann::json content = std::string(kSteerPrefix) + message.text;
    core::push_user_message(canonical_history, content);
    core::push_user_message(request_history, content);
    ++outcome.appended;
    if (message.dispatch_id) {
      tag_steer_dispatch(canonical_history, *message.dispatch_id);
      tag_steer_dispatch(request_history, *message.dispatch_id);
      outcome.acknowledged.push_back(*message.dispatch_id);
    }
  }

  if (!checkpoint) {
    // Without a durable checkpoint a delivered mark could outlive the message after a crash;
    // the dispatches stay 'accepted' and their tags make the redelivery an acknowledgement.
    OV_LOG_DEBUG("subagent", "dispatch", "no context checkpoint; {} steer dispatch(es) for run {} left accepted",
                 outcome.acknowledged.size(), *run_id);
    outcome.acknowledged.clear();
    return outcome;
  }
  checkpoint(canonical_history);

  if (!outcome.acknowledged.empty()) {
    if (!db) db = core::session::session_db_if_published();
    if (!db) throw ov::Error("session database unavailable while acknowledging steer dispatches");
    const std::string now = ov::now_rfc3339_millis();
    ov::run_blocking("ov_agent_runtime::streaming_loop::acknowledge_steer_dispatches",
                     [&] { core::subagents::acknowledge_steer_dispatches(*db, now, outcome.acknowledged); });
    OV_LOG_INFO("subagent", "dispatch", "checkpointed {} steer dispatch(es) for run {}", outcome.acknowledged.size(),
                *run_id);
  }
  return outcome;
}

}  // namespace ov::agent_runtime::streaming_loop
