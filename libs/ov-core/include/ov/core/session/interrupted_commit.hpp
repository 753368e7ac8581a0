// ov/core/session/interrupted_commit.hpp: ending a turn that did not finish normally (Stop,
// failure, shutdown, crash) — what was made durable becomes messages and a new session
// context, and the turn, its stream run, the run's attempt and its request plans are settled,
// all in one transaction — and the context an attempt resumes from.
//
//   InterruptedCommit commit{.session_id = s, .run_id = run, .turn_id = turn,
//                            .context_json = context, .expected_revision = revision,
//                            .through_seq = journal.durable_seq, .attempt_no = journal.attempt_no,
//                            .status = ChatTurnStatus::Interrupted,
//                            .interrupt_reason = "crash_recovery"};
//   InterruptedCommitOutcome done = commit_interrupted_run(*db, commit);   // "recovered"
//   commit_interrupted_run(*db, commit);  // the same outcome again, nothing written
//
// Thread safety: every function may be called from any thread. Functions that take a
// SessionDB lock what they need themselves; those that take a connection run on it inside the
// caller's transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/session/messages.hpp"
#include "ov/core/session/request_plan_settlement.hpp"
#include "ov/core/session/stream_runs.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;

// Inserts `message` (its timestamp, or now when empty) with "INSERT OR IGNORE" and returns the
// id of the row inserted or, when a row with the same persistence run id and logical block
// sequence exists, of that row; the existing row is not modified. `run_id` and
// `logical_block_seq`, when given, replace the message's own keys. When the insert is ignored
// without both keys, throws "idempotent message insert requires persistence run id" (no run
// id) or "idempotent message insert requires logical block seq" (no block sequence). Runs on
// `db` inside the caller's transaction; SQLite errors are thrown.
std::int64_t insert_message_idempotent(SQLite::Database& db, std::string_view session_id,
                                       const NewMessage& message, std::optional<std::string_view> run_id,
                                       std::optional<std::int64_t> logical_block_seq);

// insert_message_idempotent with its statements prepared once, for a caller that writes many
// rows in one transaction (the projection of a stream journal writes one per block). Borrows
// `db`, which must outlive it.
// Thread safety: belongs to the thread that holds the connection.
class IdempotentMessageInserter {
 public:
  explicit IdempotentMessageInserter(SQLite::Database& db);
  ~IdempotentMessageInserter();
  IdempotentMessageInserter(const IdempotentMessageInserter&) = delete;
  IdempotentMessageInserter& operator=(const IdempotentMessageInserter&) = delete;

  std::int64_t insert(std::string_view session_id, const NewMessage& message, std::optional<std::string_view> run_id,
                      std::optional<std::int64_t> logical_block_seq);

 private:
  struct Statements;
  SQLite::Database& db_;
  std::unique_ptr<Statements> statements_;
};

// The argument of commit_interrupted_run.
struct InterruptedCommit {
  std::string session_id;
  std::optional<std::string> run_id;   // absent for a turn that never got a durable run
  std::optional<std::string> turn_id;
  std::string context_json;            // the session context to store
  std::int64_t expected_revision = 0;  // the `context_revision` the context was built on
  std::uint64_t through_seq = 0;       // the journal is committed up to this sequence number
  std::uint32_t attempt_no = 0;
  std::optional<NewMessage> assistant_message;  // a partial assistant reply
  std::optional<NewMessage> terminal_message;   // a closing notice
  ChatTurnStatus status = ChatTurnStatus::Interrupted;  // Interrupted or Failed only
  std::optional<std::string> interrupt_reason;  // "crash_recovery" / "shutdown": run "recovered"
  std::optional<std::string> error;
  // How the run's request plans end, with `attempt_no` as the selected attempt. NoPlan (the
  // default) refuses a run that still has an open main plan; start-up recovery passes
  // CrashRecovered.
  MainRequestPlanSettlement request_plans;
};

enum class PersistenceStatus { Committed, Recovered };
// "committed", "recovered".
std::string_view to_string(PersistenceStatus status);

struct InterruptedCommitOutcome {
  PersistenceStatus persistence_status = PersistenceStatus::Committed;
  std::optional<std::int64_t> assistant_message_id;
  std::int64_t context_revision = 0;  // the session's revision after the commit
  std::uint64_t committed_seq = 0;
  friend bool operator==(const InterruptedCommitOutcome&, const InterruptedCommitOutcome&) = default;
};

// Commits an interrupted or failed turn in one transaction on the writer: rebuilds the run's
// messages from its journal up to `through_seq` (project_stream_attempt over each attempt up to
// `attempt_no`), inserts the assistant and terminal messages (keyed by the run at
// `through_seq` + 1 and + 2), stores the context with a compare-and-set on
// `expected_revision`, settles the chat turn, settles the request plans with
// settle_main_request_plans and ends the attempt and the run ("recovered" for the reasons
// "crash_recovery" and "shutdown", else the status). A run an earlier commit already settled
// gives that commit's outcome; its plan settlement is repeated, which finds it done and
// writes nothing.
// Errors (nothing is written): "interrupted commit requires interrupted or failed status",
// "interrupted commit exceeds durable watermark", "persistence run is not active for
// interrupted commit", "context revision conflict during interrupted commit", "interrupted chat
// turn update affected <n> rows", "interrupted stream attempt update affected <n> rows",
// "interrupted stream run update affected <n> rows", the research guard's refusals, the
// journal's and the plan settlement's errors and SQLite errors ("Query returned no rows" for
// an unknown run). After the commit, a commit with an assistant message announces the
// session's unread change.
InterruptedCommitOutcome commit_interrupted_run(SessionDB& db, const InterruptedCommit& commit);
// The same operation under the name start-up recovery knows it by.
inline InterruptedCommitOutcome commit_interrupted_stream_run(SessionDB& db, const InterruptedCommit& commit) {
  return commit_interrupted_run(db, commit);
}

// The context an attempt resumes from.
struct ResumeContext {
  std::optional<std::string> context_json;
  std::uint64_t through_seq = 0;      // the sequence number through which the context is valid
  std::int64_t context_revision = 0;  // the session's current revision
  friend bool operator==(const ResumeContext&, const ResumeContext&) = default;
};

// Read on one reader: the newest context checkpoint of the run's attempt at or below
// `through`; without one, the session's context as of the attempt's `checkpoint_seq` (attempt
// 0: as of 0). Errors: "Private research cannot replay old source context", "no trusted
// context checkpoint for run <r> attempt <a> through <t>; stored checkpoint is <c>", "Query
// returned no rows" for an unknown run, SQLite errors.
ResumeContext load_run_session_context(SessionDB& db, std::string_view run_id, std::uint32_t attempt_no,
                                       std::uint64_t through);

// Classifies the session under the writer and, after releasing it, announces
// "session:unread_changed" unless the domain is none. A failed classification announces
// nothing and is not an error.
void notify_session_unread(SessionDB& db, std::string_view session_id);

}  // namespace ov::core::session
