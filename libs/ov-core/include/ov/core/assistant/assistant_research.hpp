// ov/core/assistant/assistant_research.hpp: the personal assistant's research and messaging
// records and checks that the session store's guards use.
//
// A research run is bound to the process that created it (`instance_id`, this process's
// research instance id) and to the source snapshots it read (`assistant_research_inputs`);
// an owner question it answers lives in `assistant_research_queries`. The guards ask whether
// those are still current:
//
//   if (!research_inputs_current(db, run_id, now_unix)) ...   // a source moved on
//
// `now` is Unix seconds, the unit of the tables' `expires_at` columns. Every check is one
// read on the caller's connection; SQLite errors are thrown.
// Thread safety: plain functions; the connection belongs to the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/error.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::assistant {

// A random version-4 UUID text created on first use and fixed for the life of the process.
const std::string& research_instance_id();

// Yes when every recorded input of the run still has its body and its source is active,
// unexpired at `now` and at the recorded revision and version. A run without inputs has
// nothing that could have moved and answers yes.
bool research_inputs_current(SQLite::Database& db, std::string_view run_id, std::int64_t now);

// Yes when the owner question is still waiting for or being answered by research (state
// 'pending' or 'running') under the global Stop epoch and the home session's stop epoch it
// recorded, with no open pause of the home session, and, when it came from a messaging reply,
// that reply has not expired at `now`.
bool research_query_still_current(SQLite::Database& db, std::string_view query_id, std::int64_t now);

// The pairing states of the assistant's messaging link.
enum class ImConnectionState { Unpaired, AwaitingCode, AwaitingConfirmation, AwaitingActivation, Active };
// "unpaired", "awaiting_code", "awaiting_confirmation", "awaiting_activation", "active".
std::string_view to_string(ImConnectionState state);

// The state of an exact text; nothing for any other text.
std::optional<ImConnectionState> parse_im_connection_state(std::string_view text);

// The refusals of the assistant's messaging link, in this order.
enum class ImErrorKind : std::uint8_t { IdentityInUse, Unavailable, StaleGeneration, PermissionDenied, InvalidInput };
// "assistant_im_identity_in_use", "assistant_im_unavailable", "assistant_im_stale_generation",
// "assistant_im_permission_denied", "assistant_im_invalid_input".
std::string_view im_error_text(ImErrorKind kind) noexcept;

// A refusal of the messaging link; what() and code() are the kind's text.
class AssistantImError : public ov::CodedError {
 public:
  explicit AssistantImError(ImErrorKind kind);
  ImErrorKind kind() const noexcept { return kind_; }

 private:
  ImErrorKind kind_;
};

// The identity of the stored link (the singleton `assistant_im_connection` document's `view`:
// `connectionId`, `generation`, `state`), or nothing when no link is stored. A document that
// does not read fails under the context "read assistant IM state".
struct ImLinkIdentity {
  std::string connection_id;
  std::uint64_t generation = 0;
  ImConnectionState state = ImConnectionState::Unpaired;
  friend bool operator==(const ImLinkIdentity&, const ImLinkIdentity&) = default;
};
std::optional<ImLinkIdentity> load_im_link_identity(SQLite::Database& db);

// A turn of a messaging view session is the turn of an owner command: passes when the link is
// active (else Unavailable) and the command whose request id is `turn_id` is bound to the view
// `session_id` under the link's current connection and generation (else PermissionDenied).
void check_im_command_turn(SQLite::Database& db, std::string_view session_id, std::string_view turn_id);

// Work that an owner command delegated into `session_id` (the command's request id is
// `source_turn_id`) may still start there at `now` (Unix seconds): passes when the link is
// active (else Unavailable), the command belongs to its current connection and generation and
// recorded a grant revision for the session, and the link's grant for the session still has
// that revision, the delegate right and an `expiresAt` after `now` (else PermissionDenied). A
// grant that does not read fails under the context "read assistant IM grant".
void check_im_request_source(SQLite::Database& db, std::string_view source_turn_id, std::string_view session_id,
                             std::int64_t now);

// The messaging link's state as the runner keeps it.
struct ImConnection {
  std::string connection_id;
  std::optional<std::int64_t> bot_id;
  std::optional<std::string> bot_username;
  std::optional<std::string> credential_ref;
  // Raised on every re-pairing; commands and views of an older generation are dead.
  std::uint64_t generation = 0;
  std::optional<std::int64_t> user_id;
  std::optional<std::int64_t> chat_id;
  bool notifications_paused = false;
  ImConnectionState state = ImConnectionState::Unpaired;
  std::optional<std::string> pair_hash;
  std::optional<std::string> activation_hash;
  std::uint32_t pair_attempts = 0;
  std::int64_t cursor_epoch = 0;
  std::int64_t update_cursor = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const ImConnection&, const ImConnection&) = default;
};

}  // namespace ov::core::assistant
