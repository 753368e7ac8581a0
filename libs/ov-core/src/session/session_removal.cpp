#include "ov/core/session/session_removal.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::session {

std::string_view to_string(SessionRemovalReason reason) {
  switch (reason) {
    case SessionRemovalReason::UserDelete: return "user_delete";
    case SessionRemovalReason::IncognitoPurge: return "incognito_purge";
    case SessionRemovalReason::OrphanSweep: return "orphan_sweep";
  }
  return "user_delete";
}

std::string_view session_removed_event_name(SessionRemovalReason reason) {
  return reason == SessionRemovalReason::IncognitoPurge ? "session:purged" : "session:deleted";
}

void emit_session_removed(const SessionMeta& session, SessionRemovalReason reason,
                          const SessionRemovalDetails& details) {
  const std::shared_ptr<EventBus> bus = event_bus();
  if (!bus) return;
  // Event payloads are free-form values: the bus keeps their keys in sorted order.
  nlohmann::json payload = {
      {"sessionId", session.id},
      {"agentId", session.agent_id},
      {"incognito", session.incognito},
      {"reason", to_string(reason)},
  };
  if (!details.descendant_session_ids.empty()) payload["descendantSessionIds"] = details.descendant_session_ids;
  if (details.messaging_binding) {
    payload["imAccountId"] = details.messaging_binding->account_id;
    payload["imChatId"] = details.messaging_binding->chat_id;
  }
  bus->emit(session_removed_event_name(reason), payload);
}

}  // namespace ov::core::session
