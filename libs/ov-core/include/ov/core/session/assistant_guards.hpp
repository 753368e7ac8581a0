// ov/core/session/assistant_guards.hpp: the store-side checks that an action of the personal
// assistant is still allowed now.
//
// The personal assistant acts on the owner's behalf from its home session (kind
// "personal_assistant"), in private research sessions and in messaging views. Every such
// action was authorised at some moment and recorded the Stop state of that moment (the global
// Stop epoch, a home or session stop epoch; see stop_fence.hpp). The checks here run inside
// the transaction that acts on their answer:
//
//   auto writer = db->lock_writer();
//   OwnerTurn owner = load_owner_turn(writer.db(), turn_id, admitted_global_epoch);
//   is_ordinary_session(writer.db(), target_session_id);      // throws Unavailable
//
// Refusals are AssistantAdmissionError (catch it, or find it under context lines with
// assistant_admission_kind_of); SQLite errors pass through unchanged, never as refusals. No
// check writes or retries.
// Thread safety: plain functions; the connection belongs to the calling thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov/base/error.hpp"
#include "ov/core/assistant/assistant_items.hpp"
#include "ov/core/assistant/assistant_research.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

// The closed set of refusals of the personal assistant's checks, in their stable order.
enum class AssistantAdmissionErrorKind : std::uint8_t {
  Unavailable = 0,   // "Personal assistant source or target is unavailable"
  InvalidInput = 1,  // "Invalid personal assistant request"
  Conflict = 2,      // "Personal assistant request identity was already used differently"
  Busy = 3,          // "Personal assistant target is awaiting an earlier turn"
  Stopped = 4,       // "Personal assistant request was superseded by Stop"
  LimitReached = 5,  // "Personal assistant active item limit reached"
};

// The display text of `kind`.
std::string_view assistant_admission_error_text(AssistantAdmissionErrorKind kind) noexcept;
// The variant name ("Unavailable", ..., "LimitReached").
std::string_view assistant_admission_error_name(AssistantAdmissionErrorKind kind) noexcept;

// A refusal of the personal assistant's checks; what() is the kind's display text and code()
// one of "unavailable", "invalid_input", "conflict", "busy", "stopped", "limit_reached".
class AssistantAdmissionError : public ov::CodedError {
 public:
  explicit AssistantAdmissionError(AssistantAdmissionErrorKind kind);
  AssistantAdmissionErrorKind kind() const noexcept { return kind_; }

 private:
  AssistantAdmissionErrorKind kind_;
};

// The kind of the AssistantAdmissionError in `e` or nested anywhere inside it (context lines
// added with ov::with_context keep the kind); nullopt when there is none.
std::optional<AssistantAdmissionErrorKind> assistant_admission_kind_of(const std::exception& e);
std::optional<AssistantAdmissionErrorKind> assistant_admission_kind_of(const std::exception_ptr& e);

// Passes when the session is an ordinary user session: kind "regular", not incognito, not
// archived, not scheduled, no parent, not imported and (when the table exists) not bound to a
// channel conversation. Otherwise throws Unavailable.
void is_ordinary_session(SQLite::Database& db, std::string_view session_id);
// The same as yes or no; SQLite errors are still thrown.
bool ordinary_session_flag(SQLite::Database& db, std::string_view session_id);

// Passes while no Stop happened since the action was authorised at `expected_global_epoch`:
// InvalidInput for an epoch above 2^63 - 1; Stopped when the stored global epoch differs or
// the session has an open pause of its own.
void ensure_not_stopped_since(SQLite::Database& db, std::string_view session_id,
                              std::uint64_t expected_global_epoch);

// A running owner turn of the assistant's home session.
struct OwnerTurn {
  std::string home_session_id;
  std::int64_t user_message_id = 0;
  friend bool operator==(const OwnerTurn&, const OwnerTurn&) = default;
};

// The owner turn that delegates work. Refusals: Stopped while the owner has paused the
// assistant; Unavailable unless `turn_id` is a running desktop or http turn of a
// non-incognito home session whose user message (same session, role user, source desktop or
// http) it names; InvalidInput under the context line "Personal assistant delegation requires
// durable evaluation provenance" when the home session is under evaluation in this process;
// then ensure_not_stopped_since for the home session.
OwnerTurn load_owner_turn(SQLite::Database& db, std::string_view turn_id, std::uint64_t expected_global_epoch);

// Whether the delegation of an assistant item still holds at `now` (Unix seconds); stops at the
// first failing test: Stopped while the owner has paused the assistant; Unavailable for an
// unknown item; Stopped for a stopped item; ov::Error "Assistant delegation expired" from its
// `expires_at` on; Unavailable when the request's target is no longer an ordinary session;
// Stopped when the global Stop epoch moved since the request (a recorded value below 0 counts
// as 0) or the home or target session has an open pause, or when either session's pause count
// differs from the request's source or target stop epoch; and, for a request whose source turn
// ran in a messaging view, the link's refusal (assistant::check_im_request_source). Only reads.
void check_item_stop_state(SQLite::Database& db, std::string_view item_id, std::int64_t now);

// The client view of one `personal_assistant_requests` row (camelCase keys in this order).
struct AssistantRequest {
  std::string id;
  std::string source_turn_id;
  std::int64_t source_message_id = 0;
  std::string item_key;
  std::string target_session_id;
  std::optional<std::string> target_title;
  std::string instruction;
  std::string status;
  std::optional<std::string> turn_id;
  std::optional<std::int64_t> result_message_id;
  std::optional<std::string> result_preview;
  std::optional<std::string> error;
  // 0 when read here; callers that know the pending questions and approvals fill it.
  std::uint64_t pending_interaction_count = 0;
  std::uint64_t global_stop_epoch = 0;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const AssistantRequest&, const AssistantRequest&) = default;
};
// Absent optionals are written as null.
void to_json(nlohmann::json& out, const AssistantRequest& request);

// The request with the state of its turn folded in (a finished turn's status, result message,
// preview of up to 2000 characters and error), or nullopt when there is no such request of a
// non-incognito home session or its target is no longer an ordinary session.
std::optional<AssistantRequest> load_assistant_request_view(SQLite::Database& db, std::string_view request_id);

// Publishes "personal_assistant:changed" with an empty object; nothing without an event bus.
void emit_personal_assistant_changed();

// The home stop epoch of messaging commands: pause rows, resumed or not, over all sessions of
// kind "personal_assistant".
std::int64_t count_personal_assistant_pauses(SQLite::Database& db);

// Whether the research run may still act: created by this process, pending, running or
// reported, its sessions in place, its recorded Stop epochs still current, no open pause of the
// home session, the owner policy settled at the run's revision and not paused (research enabled
// unless the run answers an owner query), its owner query and its inputs still current.
// `now` is in Unix seconds.
bool research_run_still_current(SQLite::Database& db, std::string_view run_id, std::int64_t now);

// The session of the research source when the source is active, unexpired at `now`, recorded
// under the current Stop epochs of a live home session with no open pause, research is
// enabled and not paused by the owner, and the session is an ordinary one; else nullopt.
std::optional<std::string> assistant_source_session(SQLite::Database& db, std::string_view source_id,
                                                    std::int64_t now);

// What a home handoff or an inbound reply recorded when it was handed to the owner.
struct AssistantHomeHandoff {
  std::string home_session_id;
  std::uint64_t global_stop_epoch = 0;
  std::uint64_t home_stop_epoch = 0;
  std::int64_t expires_at = 0;  // Unix seconds
};

// No from `expires_at` on (without a query); otherwise whether the home session is a
// non-incognito home session whose global and home stop epochs are still the recorded ones and
// which has no open pause.
bool home_handoff_still_live(SQLite::Database& db, const AssistantHomeHandoff& handoff, std::int64_t now);

// What an assistant messaging command recorded when it was accepted.
struct AssistantImCommand {
  std::string connection_id;
  std::uint64_t generation = 0;
  std::optional<std::string> source_view_id;
  std::uint64_t global_stop_epoch = 0;
  std::uint64_t home_stop_epoch = 0;
  std::uint64_t view_stop_epoch = 0;
};

// Whether no Stop happened since the command was accepted: no home session is paused now; its
// view (when it came from one) is still live under its connection and generation with the
// recorded view stop epoch; the global and home stop epochs are the recorded ones. A recorded
// number beyond 2^63 - 1 that has to be compared throws ov::Error "out of range integral type
// conversion attempted".
bool im_command_stop_epochs_current(SQLite::Database& db, const AssistantImCommand& command);

// Returns the messaging link to the unpaired state: generation + 1, user and chat cleared,
// notifications paused, pairing and activation hashes cleared, no pairing attempts. Identities,
// credential reference, cursors and times stay. Persisting it is the caller's.
void reset_im_connection_pairing(assistant::ImConnection& connection);

}  // namespace ov::core::session
