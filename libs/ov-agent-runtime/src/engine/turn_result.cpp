#include "ov/agent_runtime/engine/turn_result.hpp"

#include <utility>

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

}  // namespace ov::agent_runtime::engine
