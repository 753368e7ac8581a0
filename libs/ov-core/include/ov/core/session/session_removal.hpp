// ov/core/session/session_removal.hpp: the announcement that a session is gone, so that the
// interfaces attached to it (the desktop list, messaging bindings) drop it.
//
//   ov::core::session::emit_session_removed(meta, SessionRemovalReason::UserDelete, {});
//
// Thread safety: any thread. Call it after the deleting transaction committed and with no
// lock of the session database held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core::session {

struct SessionMeta;

// Why a session was removed, with its wire names.
enum class SessionRemovalReason {
  UserDelete,      // "user_delete"
  IncognitoPurge,  // "incognito_purge"
  OrphanSweep,     // "orphan_sweep"
};
std::string_view to_string(SessionRemovalReason reason);

// The messaging chat a removed session was bound to.
struct SessionMessagingBinding {
  std::string account_id;
  std::string chat_id;
};

// What the caller knows about the removal beyond the session record.
struct SessionRemovalDetails {
  std::vector<std::string> descendant_session_ids;  // sessions removed with this one
  std::optional<SessionMessagingBinding> messaging_binding;
};

// The event name for `reason`: "session:purged" for an incognito purge, else "session:deleted".
std::string_view session_removed_event_name(SessionRemovalReason reason);

// Publishes the removal on the process-wide event bus with the payload {sessionId, agentId,
// incognito, reason}, plus descendantSessionIds when there are any and imAccountId and
// imChatId when the session had a messaging binding. Does nothing when no bus is installed;
// never throws.
void emit_session_removed(const SessionMeta& session, SessionRemovalReason reason,
                          const SessionRemovalDetails& details);

}  // namespace ov::core::session
