#include "ov/agent_runtime/engine/turn_result.hpp"

#include <utility>
#include <vector>

#include "ov/core/runtime/stream_recovery.hpp"
#include "ov/core/session/stream_journal.hpp"

namespace ov::agent_runtime::engine {

core::chat_engine::ChatTurnError to_chat_turn_error(const TurnFailed& failed) {
  using core::chat_engine::ChatTurnErrorKind;
  ChatTurnErrorKind kind = ChatTurnErrorKind::Rejected;
  switch (failed.failure_class) {
    case 0: kind = ChatTurnErrorKind::Provider; break;
    case 1: kind = ChatTurnErrorKind::Blocked; break;
    case 2: kind = ChatTurnErrorKind::Stopped; break;
    default: kind = ChatTurnErrorKind::Rejected; break;
  }
  const std::uint8_t sub_kind = failed.failure_reason ? static_cast<std::uint8_t>(*failed.failure_reason)
                                                      : core::chat_engine::kChatTurnNoSubKind;
  return core::chat_engine::ChatTurnError(kind, failed.message, {}, sub_kind);
}

core::chat_engine::AgentTurnOutcome to_agent_turn_outcome(TurnResult result) {
  if (auto* failed = std::get_if<TurnFailed>(&result)) throw to_chat_turn_error(*failed);
  auto& succeeded = std::get<TurnSucceeded>(result);
  return core::chat_engine::AgentTurnOutcome{.response = std::move(succeeded.final_text),
                                             .model_used = std::move(succeeded.model_id)};
}

std::string attempt_reply_text(core::session::SessionDB& db, const std::string& run_id, std::uint32_t attempt_no) {
  core::session::DecodedJournal journal =
      core::session::decode_journal_events(run_id, core::session::load_stream_journal_blocks(db, run_id));
  std::vector<core::session::DecodedStreamEvent> current;
  for (core::session::DecodedStreamEvent& event : journal.events) {
    if (event.attempt_no == attempt_no) current.push_back(std::move(event));
  }
  return core::journal_assistant_text(current);
}

}  // namespace ov::agent_runtime::engine
