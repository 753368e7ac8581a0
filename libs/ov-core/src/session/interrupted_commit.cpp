// The commit of an interrupted stream run and the context an attempt resumes from.
#include "ov/core/session/interrupted_commit.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/request_plan_settlement.hpp"
#include "ov/core/session/research_guard.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_journal.hpp"

namespace ov::core::session {

namespace {

using ov::sqlite::non_negative;
using ov::sqlite::bind_optional;

// SQLite's own wording for a lookup that must find a row.
[[noreturn]] void no_rows() { throw ov::Error("Query returned no rows"); }

std::int64_t capped(std::uint64_t value) { return static_cast<std::int64_t>(std::min(value, ov::sqlite::kMaxInteger)); }

// through_seq + offset, saturating, then capped at the largest signed 64-bit value.
std::int64_t block_after(std::uint64_t through_seq, std::uint64_t offset) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return capped(through_seq > max - offset ? max : through_seq + offset);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Idempotent insert

struct IdempotentMessageInserter::Statements {
  // Prepared once: compiling the insert (with the table's triggers) costs more than running it.
  SQLite::Statement insert;
  std::optional<SQLite::Statement> existing;  // prepared when an insert is first ignored

  explicit Statements(SQLite::Database& db)
      : insert(db, message_insert_sql(MessageInsertMode::OrIgnore)) {}
};

IdempotentMessageInserter::IdempotentMessageInserter(SQLite::Database& db)
    : db_(db), statements_(std::make_unique<Statements>(db)) {}

IdempotentMessageInserter::~IdempotentMessageInserter() = default;

std::int64_t IdempotentMessageInserter::insert(std::string_view session_id, const NewMessage& m,
                                               std::optional<std::string_view> run_id,
                                               std::optional<std::int64_t> logical_block_seq) {
  std::optional<std::string> persistence_run_id = m.persistence_run_id;
  if (run_id) persistence_run_id = std::string(*run_id);
  std::optional<std::int64_t> block_seq = m.logical_block_seq;
  if (logical_block_seq) block_seq = *logical_block_seq;

  SQLite::Statement& st = statements_->insert;
  st.reset();
  bind_message_insert(st, session_id, m, m.timestamp.empty() ? session_timestamp_now() : m.timestamp,
                      persistence_run_id, block_seq);
  if (st.exec() == 1) return db_.getLastInsertRowid();

  // Ignored: the row of these keys is there already.
  if (!persistence_run_id) throw ov::Error("idempotent message insert requires persistence run id");
  if (!block_seq) throw ov::Error("idempotent message insert requires logical block seq");
  if (!statements_->existing) {
    statements_->existing.emplace(db_,
                                  "SELECT id FROM messages WHERE persistence_run_id = ?1 AND logical_block_seq = ?2");
  }
  SQLite::Statement& existing = *statements_->existing;
  existing.reset();
  existing.bind(1, *persistence_run_id);
  existing.bind(2, *block_seq);
  if (!existing.executeStep()) no_rows();  // ignored for another key: no row of these keys
  return existing.getColumn(0).getInt64();
}

std::int64_t insert_message_idempotent(SQLite::Database& db, std::string_view session_id, const NewMessage& message,
                                       std::optional<std::string_view> run_id,
                                       std::optional<std::int64_t> logical_block_seq) {
  return IdempotentMessageInserter(db).insert(session_id, message, run_id, logical_block_seq);
}

// ---------------------------------------------------------------------------------------
// Interrupted commit

std::string_view to_string(PersistenceStatus status) {
  return status == PersistenceStatus::Recovered ? "recovered" : "committed";
}

namespace {

bool is_recovery_reason(const std::optional<std::string>& reason) {
  return reason && (*reason == "crash_recovery" || *reason == "shutdown");
}

std::int64_t session_revision(SQLite::Database& db, std::string_view session_id) {
  SQLite::Statement st(db, "SELECT context_revision FROM sessions WHERE id = ?1");
  st.bind(1, std::string(session_id));
  if (!st.executeStep()) no_rows();
  return st.getColumn(0).getInt64();
}

// The outcome of a run an earlier commit settled, read back without writing.
InterruptedCommitOutcome settled_outcome(SQLite::Database& db, const InterruptedCommit& commit,
                                         std::string_view stored_status, std::int64_t durable_seq) {
  InterruptedCommitOutcome out;
  out.persistence_status = stored_status == "recovered" ? PersistenceStatus::Recovered : PersistenceStatus::Committed;
  SQLite::Statement assistant(db,
                              "SELECT id FROM messages WHERE persistence_run_id = ?1 AND role = 'assistant' "
                              "ORDER BY logical_block_seq DESC LIMIT 1");
  assistant.bind(1, *commit.run_id);
  if (assistant.executeStep()) out.assistant_message_id = assistant.getColumn(0).getInt64();
  out.context_revision = session_revision(db, commit.session_id);
  out.committed_seq = non_negative(durable_seq);
  return out;
}

}  // namespace

InterruptedCommitOutcome commit_interrupted_run(SessionDB& db, const InterruptedCommit& commit) {
  if (commit.status != ChatTurnStatus::Interrupted && commit.status != ChatTurnStatus::Failed) {
    throw ov::Error("interrupted commit requires interrupted or failed status");
  }
  const std::string status_name(stream_status_name(commit.status));
  const std::string run_status = is_recovery_reason(commit.interrupt_reason) ? "recovered" : status_name;

  InterruptedCommitOutcome out;
  {
    auto writer = db.lock_writer();
    SQLite::Database& conn = writer.db();
    const std::string now = session_timestamp_now();
    std::optional<std::string_view> run_id;
    if (commit.run_id) run_id = *commit.run_id;
    bool already_settled = false;

    ov::sqlite::in_transaction(
        conn,
        [&] {
          require_current_research_execution(conn, commit.session_id, run_id);

          if (commit.run_id) {
            SQLite::Statement run(conn,
                                  "SELECT durable_seq, status FROM chat_stream_runs WHERE run_id = ?1 AND session_id = ?2");
            run.bind(1, *commit.run_id);
            run.bind(2, commit.session_id);
            if (!run.executeStep()) no_rows();
            const std::int64_t durable_seq = run.getColumn(0).getInt64();
            const std::string stored = run.getColumn(1).getString();
            if (stored == "interrupted" || stored == "failed" || stored == "recovered") {
              settle_main_request_plans(conn, commit.session_id, run_id, commit.attempt_no, commit.request_plans,
                                        now);
              out = settled_outcome(conn, commit, stored, durable_seq);
              already_settled = true;
              return;
            }
            if (stored != "running") throw ov::Error("persistence run is not active for interrupted commit");
            if (commit.through_seq > non_negative(durable_seq)) {
              throw ov::Error("interrupted commit exceeds durable watermark");
            }
            SQLite::Statement clear(conn, "DELETE FROM messages WHERE persistence_run_id = ?1");
            clear.bind(1, *commit.run_id);
            clear.exec();
            materialize_stream_journal(conn, *commit.run_id, commit.attempt_no, commit.session_id, commit.through_seq);
          }

          std::optional<std::int64_t> assistant_id;
          std::optional<std::int64_t> terminal_id;
          if (commit.assistant_message) {
            assistant_id = insert_message_idempotent(
                conn, commit.session_id, *commit.assistant_message, run_id,
                commit.run_id ? std::optional(block_after(commit.through_seq, 1)) : std::nullopt);
          }
          if (commit.terminal_message) {
            terminal_id = insert_message_idempotent(
                conn, commit.session_id, *commit.terminal_message, run_id,
                commit.run_id ? std::optional(block_after(commit.through_seq, 2)) : std::nullopt);
          }

          SQLite::Statement context(conn,
                                    "UPDATE sessions SET context_json = ?1, context_revision = context_revision + 1, "
                                    "context_run_id = ?2, updated_at = ?3 WHERE id = ?4 AND context_revision = ?5");
          context.bind(1, commit.context_json);
          bind_optional(context, 2, commit.run_id);
          context.bind(3, now);
          context.bind(4, commit.session_id);
          context.bind(5, commit.expected_revision);
          if (context.exec() != 1) throw ov::Error("context revision conflict during interrupted commit");

          if (commit.turn_id) {
            SQLite::Statement turn(
                conn,
                "UPDATE chat_turns SET "
                "status = CASE WHEN status IN ('interrupted', 'failed') THEN status ELSE ?3 END, "
                "interrupt_reason = COALESCE(interrupt_reason, ?4), "
                "error = COALESCE(error, ?5), "
                "assistant_message_id = COALESCE(?6, assistant_message_id), "
                "terminal_message_id = COALESCE(?7, ?6, terminal_message_id, assistant_message_id, user_message_id), "
                "ended_at = COALESCE(ended_at, ?8), "
                "updated_at = ?8 "
                "WHERE id = ?1 AND session_id = ?2 AND (status NOT IN ('completed', 'interrupted', 'failed') "
                "OR (status IN ('interrupted', 'failed') AND assistant_message_id IS NULL))");
            turn.bind(1, *commit.turn_id);
            turn.bind(2, commit.session_id);
            turn.bind(3, status_name);
            bind_optional(turn, 4, commit.interrupt_reason);
            bind_optional(turn, 5, commit.error);
            bind_optional(turn, 6, assistant_id);
            bind_optional(turn, 7, terminal_id);
            turn.bind(8, now);
            if (const int n = turn.exec(); n != 1) {
              throw ov::Error(fmt::format("interrupted chat turn update affected {} rows", n));
            }
          }

          settle_main_request_plans(conn, commit.session_id, run_id, commit.attempt_no, commit.request_plans, now);

          if (commit.run_id) {
            const std::int64_t through = capped(commit.through_seq);
            SQLite::Statement attempt(conn,
                                      "UPDATE chat_stream_attempts SET status = ?1, checkpoint_seq = ?2, ended_at = ?3, "
                                      "error = ?4 WHERE run_id = ?5 AND status = 'running'");
            attempt.bind(1, run_status);
            attempt.bind(2, through);
            attempt.bind(3, now);
            bind_optional(attempt, 4, commit.error);
            attempt.bind(5, *commit.run_id);
            if (const int n = attempt.exec(); n > 1) {
              throw ov::Error(fmt::format("interrupted stream attempt update affected {} rows", n));
            }
            SQLite::Statement run(conn,
                                  "UPDATE chat_stream_runs SET status = ?1, accepted_seq = ?2, durable_seq = ?2, "
                                  "checkpoint_seq = ?2, committed_seq = ?2, ended_at = ?3, error = ?4 "
                                  "WHERE run_id = ?5 AND status = 'running'");
            run.bind(1, run_status);
            run.bind(2, through);
            run.bind(3, now);
            bind_optional(run, 4, commit.error);
            run.bind(5, *commit.run_id);
            if (const int n = run.exec(); n != 1) {
              throw ov::Error(fmt::format("interrupted stream run update affected {} rows", n));
            }
          }

          // A recovered run answers "recovered" now and on every later call alike.
          out.persistence_status = commit.run_id && run_status == "recovered" ? PersistenceStatus::Recovered
                                                                              : PersistenceStatus::Committed;
          out.assistant_message_id = assistant_id;
          out.context_revision = commit.expected_revision == std::numeric_limits<std::int64_t>::max()
                                     ? commit.expected_revision
                                     : commit.expected_revision + 1;
          out.committed_seq = commit.through_seq;
        },
        ov::sqlite::TransactionMode::Immediate);
    if (already_settled) return out;
  }
  if (commit.assistant_message) notify_session_unread(db, commit.session_id);
  return out;
}

// ---------------------------------------------------------------------------------------
// Resume context

ResumeContext load_run_session_context(SessionDB& db, std::string_view run_id, std::uint32_t attempt_no,
                                       std::uint64_t through) {
  auto reader = db.acquire_reader();
  SQLite::Database& conn = reader.db();
  const std::string run(run_id);

  SQLite::Statement research(conn, "SELECT EXISTS(SELECT 1 FROM assistant_research_runs WHERE execution_id=?1)");
  research.bind(1, run);
  research.executeStep();
  if (research.getColumn(0).getInt() != 0) throw ov::Error("Private research cannot replay old source context");

  SQLite::Statement session(conn,
                            "SELECT s.context_json, s.context_revision FROM chat_stream_runs r "
                            "JOIN sessions s ON s.id = r.session_id WHERE r.run_id = ?1");
  session.bind(1, run);
  if (!session.executeStep()) no_rows();
  ResumeContext out;
  if (!session.getColumn(0).isNull()) out.context_json = session.getColumn(0).getString();
  out.context_revision = session.getColumn(1).getInt64();

  SQLite::Statement checkpoint(conn,
                               "SELECT context_json, through_seq FROM chat_stream_context_checkpoints "
                               "WHERE run_id = ?1 AND attempt_no = ?2 AND through_seq <= ?3 "
                               "ORDER BY through_seq DESC LIMIT 1");
  checkpoint.bind(1, run);
  checkpoint.bind(2, static_cast<std::int64_t>(attempt_no));
  checkpoint.bind(3, capped(through));
  if (checkpoint.executeStep()) {
    out.context_json = checkpoint.getColumn(0).getString();
    out.through_seq = non_negative(checkpoint.getColumn(1).getInt64());
    return out;
  }
  if (attempt_no == 0) {
    out.through_seq = 0;
    return out;
  }
  SQLite::Statement attempt(conn, "SELECT checkpoint_seq FROM chat_stream_attempts WHERE run_id = ?1 AND attempt_no = ?2");
  attempt.bind(1, run);
  attempt.bind(2, static_cast<std::int64_t>(attempt_no));
  if (!attempt.executeStep()) no_rows();
  const std::uint64_t checkpoint_seq = non_negative(attempt.getColumn(0).getInt64());
  if (checkpoint_seq > through) {
    throw ov::Error(fmt::format("no trusted context checkpoint for run {} attempt {} through {}; stored checkpoint is {}",
                                run, attempt_no, through, checkpoint_seq));
  }
  out.through_seq = checkpoint_seq;
  return out;
}

// ---------------------------------------------------------------------------------------
// Unread announcement

void notify_session_unread(SessionDB& db, std::string_view session_id) {
  UnreadDomain domain = UnreadDomain::None;
  try {
    // Classified under the writer (taken and released inside); announced after it is free.
    domain = session_unread_domain(db, session_id);
  } catch (const std::exception&) {
    return;  // a failed classification only skips the announcement
  }
  emit_session_unread_changed(session_id, domain);
}

}  // namespace ov::core::session
