// ov/core/session/turn_queue.hpp: user messages that wait in sessions.db for a turn of their
// session, one first-in, first-out queue per session.
//
// A session runs one turn at a time. A user message that arrives while its session is busy,
// and every message a scheduled job sends into an existing conversation, is stored as a row of
// `queued_turn_user_messages` first; the smallest row id among the session's active rows is
// the head of the queue. Rows survive a crash of the process.
//
//   NewQueuedTurnUserMessage m{.request_id = "req-1", .session_id = sid, .message = "hello"};
//   EnqueueOutcome out = enqueue_turn_user_message(db, m);   // out.inserted: a new row
//   std::vector<QueuedTurnUserMessage> rows = list_queued_turn_user_messages(db, sid);
//   remove_queued_turn_user_message(db, sid, "req-1");        // emits "removed"
//
// A foreground message goes through admit_turn_user_message, which starts a turn when the
// session is free and queues the message otherwise. Rows move towards a turn only through the
// guarded transitions below (claims of the head, insertion at a tool boundary, give-back);
// consumption, Stop holds and reconciliation live with the dispatch code.
//
// Every change announces itself after commit, with the writer released, as the event
// "chat:turn_queue_changed" {"sessionId","requestId","operation"}.
// Thread safety: every function may be called from any thread; writes take the writer of the
// SessionDB for their whole unit of work, reads take a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/core/session/typed_mentions.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;
struct StopFence;

// Limits of one queued message and of a session's queue.
inline constexpr std::size_t kMaxQueuedMessageBytes = 1'048'576;       // message, display text
inline constexpr std::size_t kMaxQueuedAttachments = 64;
inline constexpr std::size_t kMaxQueuedAttachmentJsonBytes = 8'388'608;  // serialised array
inline constexpr std::int64_t kMaxQueuedMessagesPerSession = 100;        // rows in any status

// The topic of every queue change.
inline constexpr std::string_view kTurnQueueChangedEvent = "chat:turn_queue_changed";

// Where a queued message comes from: "desktop", "http", "channel", "scheduled",
// "personal_assistant".
enum class QueuedMessageSource { Desktop, Http, Channel, Scheduled, PersonalAssistant };
inline constexpr std::pair<QueuedMessageSource, std::string_view> kQueuedMessageSourceNames[] = {
    {QueuedMessageSource::Desktop, "desktop"},
    {QueuedMessageSource::Http, "http"},
    {QueuedMessageSource::Channel, "channel"},
    {QueuedMessageSource::Scheduled, "scheduled"},
    {QueuedMessageSource::PersonalAssistant, "personal_assistant"}};
constexpr ov::json::EnumNames<QueuedMessageSource> json_enum_names(QueuedMessageSource) {
  return kQueuedMessageSourceNames;
}
std::string_view to_string(QueuedMessageSource source);
// Throws ov::Error "unknown variant `x`, expected one of ..." for any other text.
QueuedMessageSource parse_queued_message_source(std::string_view text);

// How a row reaches a turn: as the user message of a new turn ("queue"), or inserted into the
// running turn at its next tool boundary ("force_insert").
enum class QueuedMessageMode { Queue, ForceInsert };
inline constexpr std::pair<QueuedMessageMode, std::string_view> kQueuedMessageModeNames[] = {
    {QueuedMessageMode::Queue, "queue"}, {QueuedMessageMode::ForceInsert, "force_insert"}};
constexpr ov::json::EnumNames<QueuedMessageMode> json_enum_names(QueuedMessageMode) {
  return kQueuedMessageModeNames;
}
std::string_view to_string(QueuedMessageMode mode);
QueuedMessageMode parse_queued_message_mode(std::string_view text);

// The state of a row. Consumed, cancelled and removed rows are deleted, so those words are
// event operations only, never statuses.
enum class QueuedMessageStatus {
  Queued,               // "queued": waiting in the FIFO
  FallbackAfterReply,   // "fallback_after_reply": waiting again after an insertion gave up
  WaitingToolBoundary,  // "waiting_tool_boundary": bound to the running turn's next boundary
  Inserting,            // "inserting": being written into the running turn
  Dispatching,          // "dispatching": claimed as the user message of a new turn
  HeldAfterStop,        // "held_after_stop": parked after a Stop, outside the FIFO
};
inline constexpr std::pair<QueuedMessageStatus, std::string_view> kQueuedMessageStatusNames[] = {
    {QueuedMessageStatus::Queued, "queued"},
    {QueuedMessageStatus::FallbackAfterReply, "fallback_after_reply"},
    {QueuedMessageStatus::WaitingToolBoundary, "waiting_tool_boundary"},
    {QueuedMessageStatus::Inserting, "inserting"},
    {QueuedMessageStatus::Dispatching, "dispatching"},
    {QueuedMessageStatus::HeldAfterStop, "held_after_stop"}};
constexpr ov::json::EnumNames<QueuedMessageStatus> json_enum_names(QueuedMessageStatus) {
  return kQueuedMessageStatusNames;
}
std::string_view to_string(QueuedMessageStatus status);
QueuedMessageStatus parse_queued_message_status(std::string_view text);
// Every status but HeldAfterStop: the rows that make up the FIFO.
bool is_active_status(QueuedMessageStatus status);

// The project root a quote belongs to.
struct QuoteProjectRoot {
  std::uint64_t index = 0;
  std::string path;
  friend bool operator==(const QuoteProjectRoot&, const QuoteProjectRoot&) = default;
};

// One attachment of a user message. Written with "name", "mime_type" and then only the
// optional keys that are present, in this order.
struct Attachment {
  std::string name;
  std::string mime_type;
  std::optional<std::string> source;  // "upload", "pasted_text", "channel_queue", "mention", ...
  std::optional<std::string> data;
  std::optional<std::string> file_path;
  std::optional<std::string> upload_id;
  std::optional<std::string> quote_lines;
  std::optional<bool> quote_revealable;
  std::optional<QuoteProjectRoot> quote_project_root;
  std::optional<std::string> quote_worktree_root;
  std::optional<std::string> quote_role;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};
void to_json(ov::json::Ordered& out, const Attachment& value);
// Keys other than the eleven are ignored; "name" and "mime_type" are required.
void from_json(const ov::json::Value& in, Attachment& value);
void from_json(const ov::json::Value& in, QuoteProjectRoot& value);

// One row of `queued_turn_user_messages` as every read returns it: these 17 columns in this
// order (the table's `id` only orders the FIFO and is not part of the record). The JSON
// columns keep the stored text.
struct QueuedTurnUserMessage {
  std::string request_id;              // unique; the idempotency key of the enqueue
  std::string session_id;
  std::optional<std::string> turn_id;  // the owning turn while claimed
  std::string message;
  std::optional<std::string> display_text;
  std::string attachments_json = "[]";
  bool is_plan_trigger = false;
  bool goal_trigger = false;
  std::optional<std::string> plan_comment_json;
  std::optional<std::string> options_json;
  QueuedMessageSource source = QueuedMessageSource::Desktop;
  std::optional<std::string> source_ref;
  std::optional<std::string> channel_origin_json;
  QueuedMessageMode mode = QueuedMessageMode::Queue;
  QueuedMessageStatus status = QueuedMessageStatus::Queued;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const QueuedTurnUserMessage&, const QueuedTurnUserMessage&) = default;
};

// The attachments of a stored row; throws ov::Error when `attachments_json` is not an array
// of attachment records.
std::vector<Attachment> queued_attachments(const QueuedTurnUserMessage& row);

// The input of an enqueue.
struct NewQueuedTurnUserMessage {
  std::string request_id;
  std::string session_id;
  std::string message;
  std::vector<Attachment> attachments;
  std::vector<std::string> skill_allowed_tools;
  std::optional<std::string> display_text;
  std::optional<std::string> plan_mode;
  std::optional<std::string> workflow_mode;
  std::optional<IncomingTurnWire> typed_turn;
  std::optional<ov::json::Value> plan_comment;
  std::optional<ov::json::Value> channel_origin;  // channel rows: the routing envelope
  std::optional<std::string> ui_dispatch_fingerprint;
  bool is_plan_trigger = false;
  bool goal_trigger = false;
  QueuedMessageSource source = QueuedMessageSource::Desktop;
};

struct EnqueueOutcome {
  QueuedTurnUserMessage row;  // as stored
  bool inserted = false;      // false for an idempotent replay of an existing row
};

// The `options_json` object of a new row: "planMode", "workflowMode", "incomingTurn" (the typed
// turn in its wire form, or null), "skillAllowedTools", "uiDispatchFingerprint", always all
// five, in this order.
std::string queued_options_json(const NewQueuedTurnUserMessage& message);

// Checks the parts of an enqueue that need no database, in this order: the typed turn and the
// typed resource attachments, the routing origin, the UI dispatch fingerprint, the sizes, the
// number of attachments, the size of the serialised attachments. Returns the serialised
// attachments; throws ov::Error with the first refusal:
//   "typed resource attachments do not exactly match the unique File/Plan sidecar targets"
//   "Channel-managed queued message requires routing origin"
//   "non-Channel queued message cannot carry routing origin"
//   "invalid queued UI dispatch fingerprint"
//   "queued message is too large"
//   "too many queued attachments (maximum 64)"
//   "queued attachment metadata is too large"
std::string validate_queued_message(const NewQueuedTurnUserMessage& message);

// Stores `message` as a new row (mode "queue", status "queued") at the tail of its session's
// queue and emits "enqueued", or returns the row already stored under the same request id
// (or, for a scheduled message, the same `source_ref`) when the call repeats it exactly
// (`inserted` false; nothing written, no event). One "BEGIN IMMEDIATE" transaction on the
// writer; on any refusal nothing is written. Refusals (ov::Error), after those of
// validate_queued_message:
//   "session does not exist", "imported session is read-only" (a scheduled message gets
//   "scheduled turns require an active regular non-Channel session" for both, and for a
//   session that is scheduled, a sub-agent's, incognito, not regular, archived or bound to a
//   channel conversation), "queued message idempotency conflict", "foreground request
//   crossed a durable Stop fence" (a new row only, when `stop_admission` is given),
//   "message queue is full (maximum 100 items per session)", SQLite's own errors.
// `source_ref` is the run-log id of a scheduled message; the caller validates it.
EnqueueOutcome enqueue_turn_user_message(SessionDB& db, const NewQueuedTurnUserMessage& message,
                                         const std::optional<std::string>& source_ref = std::nullopt,
                                         const StopFence* stop_admission = nullptr);

// The row of (session, request), or nothing. Reads on a reader.
std::optional<QueuedTurnUserMessage> load_queued_turn_user_message(SessionDB& db,
                                                                   std::string_view session_id,
                                                                   std::string_view request_id);

// Every row of the session in FIFO order (row id), whatever its status. Reads on a reader.
std::vector<QueuedTurnUserMessage> list_queued_turn_user_messages(SessionDB& db,
                                                                  std::string_view session_id);

// The scheduled row of a run, or nothing. `source_ref` is checked first with
// validate_scheduled_source_ref (its refusals come before any database access).
std::optional<QueuedTurnUserMessage> find_scheduled_queued_message(SessionDB& db,
                                                                   std::string_view source_ref);

// Deletes the row of (session, request) if there is one, then hands the stored files of its
// attachments to the attachment cleanup (when one is installed) and emits "removed" — also
// when there was no row.
void remove_queued_turn_user_message(SessionDB& db, std::string_view session_id,
                                     std::string_view request_id);

// A run-log id: an unsigned 64-bit decimal above zero ("+" in front parses), else
// "scheduled source_ref must be a positive decimal run log id"; and spelled canonically (no
// sign, no leading zeros), else "scheduled source_ref must be a canonical decimal run log id".
void validate_scheduled_source_ref(std::string_view source_ref);

// Emits "chat:turn_queue_changed" {"sessionId","requestId" (null when absent),"operation"};
// does nothing before the event bus exists. Never fails.
void emit_turn_queue_changed(std::string_view session_id, std::optional<std::string_view> request_id,
                             std::string_view operation);

// A running turn left the running-turn registry: emits "turn_released" with a null request id,
// so that the queue pumps look at the session again.
void emit_turn_released(std::string_view session_id);

// The per-session lock file of `key` in `dir`: the file named by the lower-case hexadecimal
// BLAKE3 digest of the key's bytes (no extension), opened read-write (created 0600,
// close-on-exec) with an exclusive non-blocking flock. Returns the open file, which holds the
// lock until it is closed; nothing when another open file holds the lock (a live holder: skip
// the key); throws ov::OsError for any other failure of the open or the lock.
std::optional<ov::LockFile> lock_session_key_file(const std::filesystem::path& dir, std::string_view key);

// The personal assistant's delivery of a request into a session's queue, on the caller's
// connection inside its transaction: a row with `request_id` and `source_ref` = the request id,
// `attachments_json` "[]", no triggers, `options_json` "{}", source "personal_assistant", mode
// "queue", status "queued". Refuses with "target message queue is full" when the session
// already holds kMaxQueuedMessagesPerSession rows in any status. Emits nothing (the caller
// announces after its commit).
void enqueue_personal_assistant_request_message(SQLite::Database& db, std::string_view request_id,
                                                std::string_view session_id, std::string_view message);

// Consumes the session's direct admission on the caller's connection inside its transaction:
// false when the session has none; ov::Error "direct turn does not own the durable admission"
// when it belongs to another turn or source (kept); otherwise deletes it and returns whether
// exactly one row went.
bool consume_direct_turn_admission(SQLite::Database& db, std::string_view session_id, std::string_view turn_id,
                                   std::string_view source);

// ---------------------------------------------------------------------------------------
// Transitions of rows taken towards a turn. Each is one guarded statement on the writer that
// also sets `updated_at`; a guard that fails changes nothing and the result says so. Events
// follow the commit; a change of several rows is announced once with a null request id.

// The name of the stored field of `row` that cannot be decoded (attachments, options and its
// typed turn, plan comment, routing origin), or nothing when every field reads.
std::optional<std::string> undecodable_queued_field(const QueuedTurnUserMessage& row);

// Why the options sidecar (`options_json`) of `row` cannot be decoded, or nothing when it can
// (an absent sidecar decodes as empty): "options_json is not a JSON object", "incomingTurn is
// not a supported typed turn", "skillAllowedTools must be an array containing only strings".
std::optional<std::string> queued_sidecar_decode_error(const QueuedTurnUserMessage& row);

// Whether `row` must run as a turn of its own rather than join a running turn: its sidecar
// carries what shapes a whole turn (a typed turn, a skill's tool restriction, a plan or
// workflow mode). A sidecar that cannot be decoded answers false (it is held instead).
bool queued_message_needs_own_turn(const QueuedTurnUserMessage& row);

enum class QueueClaim {
  Claimed,           // the row is now "dispatching" for the turn
  NotClaimed,        // the guard failed: not the head, the session busy, or no such row
  HeldUndecodable,   // the row's stored fields cannot be decoded: parked "held_after_stop"
};

// The channel turn pump takes the head of a session's queue for a new turn: the channel row
// of (session, request) in "queued" or "fallback_after_reply" becomes mode "queue",
// "dispatching", `turn_id` = `turn_id`, only when it is the head of its session's queue, the
// session has no direct admission, no turn "running" or "cancelling" and no row "inserting"
// or "dispatching". Emits "dispatching"; an undecodable row emits "sidecar_decode_failed".
QueueClaim claim_channel_queue_head(SessionDB& db, std::string_view session_id, std::string_view request_id,
                                    std::string_view turn_id);

// The scheduled executor takes its run's row for a new turn under the same head guard (row of
// request id, source "scheduled" and `source_ref`). `source_ref` is validated first. Emits
// "dispatching". True when the row was claimed.
bool claim_scheduled_queued_message(SessionDB& db, std::string_view request_id, std::string_view source_ref,
                                    std::string_view turn_id);

// What the running-turn registry says about a session's running turn, as arming needs it.
struct RunningTurnState {
  std::string turn_id;
  bool cancelling = false;
  bool finishing = false;
  bool supports_insertion = false;  // whether the turn's source takes messages mid-turn
};

// Arms the channel row of (session, request) for insertion into the running turn `turn_id` at
// its next tool boundary, given what the caller read of the running turn: the database step of
// force_insert_queued_channel_message, with every refusal thrown as ov::Error ("no active turn
// for session" when `running` is empty, the other registry refusals, and "queued message is
// no longer insertable" also when the row needs a turn of its own and was set back to
// "fallback_after_reply"). A head row whose stored fields cannot be decoded is parked
// "held_after_stop", "sidecar_decode_failed" is emitted and the error is "queued message
// sidecar cannot be safely decoded: <why>" (the sidecar's reason, or the field's name).
void arm_queued_message_for_insertion(SessionDB& db, std::string_view session_id, std::string_view request_id,
                                      std::string_view turn_id, const std::optional<RunningTurnState>& running);

// At a tool boundary the running turn's loop moves the turn's "waiting_tool_boundary" rows of
// the session to "inserting". Returns their request ids in FIFO order; emits "inserting".
// The result of steering a channel message into its session's running turn.
struct ForceInsertOutcome {
  std::string request_id;
  std::optional<QueuedTurnUserMessage> row;  // as stored after the call
  bool accepted = false;                     // the row waits for the turn's next tool boundary
  std::optional<std::string> reason;         // why not, when not accepted
};

// Steers the channel row of (session, request) into the running turn `turn_id`: under the
// running-turn registry lock (held until the database work is done, so the turn cannot be
// released or cancelled in between; registry first, then the writer) the session's entry must
// exist ("no active turn for session"), carry `turn_id` ("active turn id does not match"), not
// be cancelled ("active turn is cancelling"), still take insertions ("active turn is
// finishing") and be a channel turn ("active turn source does not support insertion"). These
// refusals are outcomes, not errors, and change nothing. Then, in one IMMEDIATE transaction,
// the row — only while it is a channel row in "queued" or "fallback_after_reply" at the head of
// the session's queue — is armed ("force_insert", "waiting_tool_boundary", `turn_id`; emits
// "waiting_tool_boundary"), or, when it needs a turn of its own, set back to
// "fallback_after_reply" (emits "fallback_after_reply"; not accepted). A row that did not
// change: not accepted, "queued message is no longer insertable". A row whose sidecar cannot be
// decoded is parked "held_after_stop", "sidecar_decode_failed" is emitted and ov::Error
// "queued message sidecar cannot be safely decoded: <why>" is thrown. Events follow the commit
// and the release of both locks.
ForceInsertOutcome force_insert_queued_channel_message(SessionDB& db, std::string_view session_id,
                                                       std::string_view turn_id, std::string_view request_id);

// After the turn's reply: closes the turn's insertion window in the registry, then, on the
// process's session database (nothing more when none is open), gives the session's rows bound
// to `turn_id` in "waiting_tool_boundary" or "inserting" back ("queue",
// "fallback_after_reply", `turn_id` NULL) and emits "fallback_after_reply" with a null request
// id when any changed. Best effort: failures are logged, never thrown.
void fall_back_force_inserts_after_reply(std::string_view session_id, std::string_view turn_id);
// The same on `db`.
void fall_back_force_inserts_after_reply(SessionDB& db, std::string_view session_id, std::string_view turn_id);

std::vector<std::string> begin_queued_insertion(SessionDB& db, std::string_view session_id,
                                                std::string_view turn_id);

// The loop closes insertion without inserting the row: the "waiting_tool_boundary" row of
// (session, request) bound to `turn_id` gets mode "queue", `turn_id` NULL and `to`, which must
// be FallbackAfterReply or HeldAfterStop (else ov::Error "invalid status for an uninserted
// queued message: <status>"). Emits the new status's name. True when the row changed.
bool return_uninserted_queued_message(SessionDB& db, std::string_view session_id, std::string_view request_id,
                                      std::string_view turn_id, QueuedMessageStatus to);

// End of the owning turn: the session's rows bound to `turn_id` in "waiting_tool_boundary" or
// "inserting" get mode "queue", "fallback_after_reply", `turn_id` NULL. Emits
// "fallback_after_reply". Returns the number of rows given back.
std::size_t release_turn_queued_messages(SessionDB& db, std::string_view session_id, std::string_view turn_id);

// A turn that ended before its queued message was written: the row of (session, request)
// that is "dispatching" into `turn_id` goes back to "queued" with no turn; when the message was
// written after all, the row is dropped instead. Emits "queued" when a row changed; returns
// whether one did.
bool release_queued_dispatch(SessionDB& db, const std::string& session_id, const std::string& request_id,
                             const std::string& turn_id);

// Resume of the channel queue after a Stop: every channel row of the session in
// "held_after_stop" goes back to "queued" (it keeps its place by row id). Emits
// "resumed_after_stop" with a null request id. Returns the number resumed.
std::size_t resume_held_channel_queue(SessionDB& db, std::string_view session_id);

// ---------------------------------------------------------------------------------------
// Hooks filled by the libraries that own the work (from their wire()); empty slots do
// nothing. Installing again replaces the earlier function; an empty function clears the slot.

// Deletes the stored files of a removed row's attachments (those whose source is "upload",
// "pasted_text" or "channel_queue"). The paths come from the client: a cleanup deletes only
// files that lie inside the session's own attachment directory and that the queue stored
// there for this request, never a path merely named by an attachment. Failures are the
// cleanup's own business: it must not throw. With no cleanup installed the files stay.
using QueuedAttachmentCleanup =
    std::function<void(std::string_view session_id, std::string_view request_id,
                       const std::vector<Attachment>& attachments)>;
void set_queued_attachment_cleanup(QueuedAttachmentCleanup cleanup);

// ---------------------------------------------------------------------------------------
// Turn admission: whether a new user message starts a turn now or waits in the queue.

// Why a session cannot start another turn now.
enum class SessionBusyReason {
  TurnRunning,      // a turn of the session is running or stopping (here or in another process)
  DirectAdmission,  // a turn admitted without the queue holds the session
  QueuedAhead,      // earlier rows wait in the session's queue or are being handed to a turn
  StopHold,         // a Stop gate holds back new turns of the session
};
std::string_view to_string(SessionBusyReason reason);  // "turn_running", "direct_admission", ...

// The first reason, in the order above, that keeps the session from starting a turn now, or
// nothing when it is free. `db` is a connection inside the caller's transaction; the answer
// holds only inside it. Reads `chat_turns`, `direct_turn_admissions` and the queue, then asks
// the Stop gate probe on the calling thread.
std::optional<SessionBusyReason> session_busy_reason(SQLite::Database& db, std::string_view session_id);

// A turn admitted without the queue: its `direct_turn_admissions` row exists and its turn
// lock is held for as long as this object lives. Release it with release_direct_turn_admission
// when the turn ends.
struct DirectTurnAdmission {
  std::string session_id;
  std::string turn_id;
  std::string source;  // the turn source name
  ov::LockFile turn_lock;
};

// The result of admit_turn_user_message: either a direct admission, or the queued row.
struct TurnAdmission {
  std::optional<DirectTurnAdmission> direct;   // set when the turn may start now
  std::optional<EnqueueOutcome> queued;        // set when the message waits in the queue
  std::optional<SessionBusyReason> busy;       // why it was queued (nothing for a replay)
};

// Admits a desktop, HTTP or channel user message: when the session is free (its turn lock can
// be taken and session_busy_reason finds nothing) the `direct_turn_admissions` row of
// (session, `turn_id`, source) is written and the message may start its turn; otherwise the
// message is enqueued exactly as enqueue_turn_user_message does (a second admission while a
// turn runs is queued). The message is checked with validate_queued_message either way, so
// that whether it is accepted never depends on timing. Refuses scheduled and
// personal-assistant messages with "Scheduled-managed messages require the typed scheduled
// enqueue", an empty turn id with "turn id must not be empty", and a session without a row
// with "session does not exist".
TurnAdmission admit_turn_user_message(SessionDB& db, const NewQueuedTurnUserMessage& message,
                                      std::string_view turn_id,
                                      const StopFence* stop_admission = nullptr);

// Ends a direct admission: deletes its row (consume_direct_turn_admission, under the writer)
// and releases the turn lock. Nothing to delete is fine (already released); a row of another turn
// or source is refused with "direct turn does not own the durable admission" and kept.
void release_direct_turn_admission(SessionDB& db, DirectTurnAdmission& admission);

}  // namespace ov::core::session
