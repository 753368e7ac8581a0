// Stream runs, their attempts and context checkpoints in sessions.db.
#include "ov/core/session/stream_runs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::session {
namespace {

using ov::sqlite::bind_optional;
using ov::sqlite::optional_text;

constexpr const char* kRunColumns =
    "SELECT run_id, session_id, source, stream_id, turn_id, status, accepted_seq, durable_seq,"
    " checkpoint_seq, committed_seq, provider_shape, started_at, ended_at, error"
    " FROM chat_stream_runs ";

StreamRunRecord read_run(SQLite::Statement& row) {
  StreamRunRecord run;
  run.run_id = row.getColumn(0).getString();
  run.session_id = row.getColumn(1).getString();
  run.source = row.getColumn(2).getString();
  run.stream_id = optional_text(row.getColumn(3));
  run.turn_id = optional_text(row.getColumn(4));
  run.status = row.getColumn(5).getString();
  run.accepted_seq = row.getColumn(6).getInt64();
  run.durable_seq = row.getColumn(7).getInt64();
  run.checkpoint_seq = row.getColumn(8).getInt64();
  run.committed_seq = row.getColumn(9).getInt64();
  run.provider_shape = optional_text(row.getColumn(10));
  run.started_at = row.getColumn(11).getString();
  run.ended_at = optional_text(row.getColumn(12));
  run.error = optional_text(row.getColumn(13));
  return run;
}

// Claims the personal-assistant work that the turn's run consumes: the execution context of
// the item the turn runs, the follow-ups queued for it and, when the item run has a resume
// follow-up, up to eight pending owner follow-ups and answers (answers first).
void claim_assistant_work(SQLite::Database& db, const std::string& run_id, const std::string& turn_id) {
  {
    SQLite::Statement st(db,
                         "INSERT INTO assistant_execution_contexts"
                         " (execution_id, root_turn_id, item_id, item_revision)"
                         " SELECT ?1, run.turn_id, run.item_id, item.revision"
                         " FROM assistant_item_runs run JOIN assistant_items item ON item.id = run.item_id"
                         " WHERE run.turn_id = ?2");
    st.bind(1, run_id);
    st.bind(2, turn_id);
    st.exec();
  }
  {
    SQLite::Statement st(db,
                         "UPDATE assistant_followups SET state = 'claimed', consumer_execution_id = ?1"
                         " WHERE state = 'queued'"
                         " AND request_id IN (SELECT request_id FROM assistant_item_runs WHERE turn_id = ?2)");
    st.bind(1, run_id);
    st.bind(2, turn_id);
    st.exec();
  }
  {
    // Prefixes are compared with substr: LIKE would ignore case and read '_' as a wildcard.
    SQLite::Statement st(
        db,
        "UPDATE assistant_followups SET state = 'claimed', consumer_execution_id = ?1"
        " WHERE state = 'pending' AND id IN ("
        "  SELECT followup.id FROM assistant_followups followup"
        "  JOIN assistant_item_runs run ON run.item_id = followup.item_id"
        "  WHERE run.turn_id = ?2 AND followup.state = 'pending'"
        "  AND (substr(followup.id, 1, 15) = 'owner-followup:' OR substr(followup.id, 1, 7) = 'answer:')"
        "  AND EXISTS (SELECT 1 FROM assistant_followups resume"
        "   WHERE substr(resume.id, 1, 15) = 'owner-continue:' AND resume.request_id = run.request_id)"
        "  ORDER BY CASE WHEN substr(followup.id, 1, 7) = 'answer:' THEN 0 ELSE 1 END,"
        "   followup.due_at, followup.id"
        "  LIMIT 8)");
    st.bind(1, run_id);
    st.bind(2, turn_id);
    st.exec();
  }
}

}  // namespace

PersistenceRun create_stream_run(SQLite::Database& db, const StreamRunRequest& request,
                                 const std::optional<StopFence>& admission) {
  bool incognito = false;
  std::int64_t context_revision = 0;
  std::optional<std::string> context_json;
  {
    SQLite::Statement st(db, "SELECT incognito, context_revision, context_json FROM sessions WHERE id = ?1");
    st.bind(1, request.session_id);
    if (!st.executeStep())
      throw ov::Error("cannot create persistence run for missing session " + request.session_id);
    incognito = st.getColumn(0).getInt64() != 0;
    context_revision = st.getColumn(1).getInt64();
    context_json = optional_text(st.getColumn(2));
  }

  ensure_no_active_turn(
      db, request.session_id,
      request.turn_id ? std::optional<std::string_view>(*request.turn_id) : std::nullopt);

  if (request.source == ov::core::ChatSource::SessionTool && lineage_has_open_pause(db, request.session_id)) {
    throw ov::Error("Target session '" + request.session_id +
                    "' is paused; use Continue before starting its delegated stream");
  }

  PersistenceRun run;
  run.run_id = request.run_id;
  run.base_context_revision = context_revision;
  if (admission) {
    if (!admission_survives_stop_fence(db, request.session_id, *admission))
      throw ov::Error("foreground request crossed a durable Stop fence");
    run.admission = *admission;
  } else {
    run.admission = capture_stop_fence(db, std::string_view(request.session_id));
  }

  if (incognito) {
    run.persistent = false;
    return run;
  }

  {
    SQLite::Statement st(db,
                         "INSERT INTO chat_stream_runs (run_id, session_id, source, stream_id, turn_id,"
                         " status, accepted_seq, durable_seq, checkpoint_seq, committed_seq,"
                         " provider_shape, base_context_json, started_at, ended_at, error)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, 'running', 0, 0, 0, 0, ?6, ?7, ?8, NULL, NULL)");
    st.bind(1, request.run_id);
    st.bind(2, request.session_id);
    st.bind(3, std::string(ov::core::chat_source_name(request.source)));
    st.bind(4, request.stream_id);
    bind_optional(st, 5, request.turn_id);
    st.bind(6, request.provider_shape);
    st.bind(7, context_json.value_or("null"));
    st.bind(8, session_timestamp_now());
    st.exec();
  }

  if (request.turn_id) claim_assistant_work(db, request.run_id, *request.turn_id);
  run.persistent = true;
  return run;
}

void interrupt_stream_run(SessionDB& db, std::string_view run_id, ChatTurnStatus status,
                          const std::optional<std::string>& interrupt_reason,
                          const std::optional<std::string>& error) {
  if (status != ChatTurnStatus::Interrupted && status != ChatTurnStatus::Failed)
    throw ov::Error("interrupt_stream_run requires interrupted or failed status");
  const std::string status_text(stream_status_name(status));
  const std::string run(run_id);
  // Every caller ends a run that has no attempt of its own to settle.
  constexpr std::int64_t kAttemptNo = 0;
  constexpr int kExpectedAttemptRows = kAttemptNo == 0 ? 0 : 1;

  auto writer = db.lock_writer();
  ov::sqlite::in_transaction(writer.db(), [&] {
    const std::string now = session_timestamp_now();
    {
      SQLite::Statement st(writer.db(),
                           "UPDATE chat_stream_attempts SET status = ?1, ended_at = ?2, error = ?3"
                           " WHERE run_id = ?4 AND attempt_no = ?5 AND status = 'running'");
      st.bind(1, status_text);
      st.bind(2, now);
      bind_optional(st, 3, error);
      st.bind(4, run);
      st.bind(5, kAttemptNo);
      const int changed = st.exec();
      if (changed != kExpectedAttemptRows) {
        throw ov::Error(fmt::format("interrupt attempt update affected {} rows; expected {}", changed,
                                    kExpectedAttemptRows));
      }
    }
    {
      SQLite::Statement st(writer.db(),
                           "UPDATE chat_stream_runs SET status = ?1, ended_at = ?2, error = ?3"
                           " WHERE run_id = ?4 AND status = 'running'");
      st.bind(1, status_text);
      st.bind(2, now);
      bind_optional(st, 3, error);
      st.bind(4, run);
      const int changed = st.exec();
      if (changed != 1) throw ov::Error(fmt::format("interrupt run update affected {} rows", changed));
    }
    SQLite::Statement st(
        writer.db(),
        "UPDATE chat_turns SET status = ?1,"
        " interrupt_reason = COALESCE(interrupt_reason, ?2),"
        " terminal_message_id = COALESCE("
        "  (SELECT MAX(m.id) FROM messages m WHERE m.session_id = chat_turns.session_id),"
        "  assistant_message_id, user_message_id),"
        " error = ?3, ended_at = COALESCE(ended_at, ?4), updated_at = ?4"
        " WHERE id = (SELECT turn_id FROM chat_stream_runs WHERE run_id = ?5)"
        " AND status NOT IN ('completed', 'interrupted', 'failed')");
    st.bind(1, status_text);
    bind_optional(st, 2, interrupt_reason);
    bind_optional(st, 3, error);
    st.bind(4, now);
    st.bind(5, run);
    st.exec();
  }, ov::sqlite::TransactionMode::Immediate);
}

std::optional<StreamRunRecord> latest_stream_run(SessionDB& db, std::string_view session_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement st(reader.db(), std::string(kRunColumns) +
                                        "WHERE session_id = ?1 ORDER BY started_at DESC LIMIT 1");
  st.bind(1, std::string(session_id));
  if (!st.executeStep()) return std::nullopt;
  return read_run(st);
}

std::optional<std::string> stream_run_status(SessionDB& db, std::string_view run_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement st(reader.db(), "SELECT status FROM chat_stream_runs WHERE run_id = ?1");
  st.bind(1, std::string(run_id));
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

std::vector<StreamAttemptRecord> load_stream_attempts(SQLite::Database& db, std::string_view run_id) {
  SQLite::Statement st(db,
                       "SELECT run_id, attempt_no, provider_id, model_id, provider_shape, status,"
                       " accepted_seq, durable_seq, checkpoint_seq, started_at, ended_at, error"
                       " FROM chat_stream_attempts WHERE run_id = ?1 ORDER BY attempt_no ASC");
  st.bind(1, std::string(run_id));
  std::vector<StreamAttemptRecord> attempts;
  while (st.executeStep()) {
    StreamAttemptRecord a;
    a.run_id = st.getColumn(0).getString();
    a.attempt_no = st.getColumn(1).getInt64();
    a.provider_id = optional_text(st.getColumn(2));
    a.model_id = optional_text(st.getColumn(3));
    a.provider_shape = optional_text(st.getColumn(4));
    a.status = st.getColumn(5).getString();
    a.accepted_seq = st.getColumn(6).getInt64();
    a.durable_seq = st.getColumn(7).getInt64();
    a.checkpoint_seq = st.getColumn(8).getInt64();
    a.started_at = st.getColumn(9).getString();
    a.ended_at = optional_text(st.getColumn(10));
    a.error = optional_text(st.getColumn(11));
    attempts.push_back(std::move(a));
  }
  return attempts;
}

namespace {

// The run row and its attempts on `reader`; nothing for an unknown run or a private research
// execution's run, whose stream is never handed out.
std::optional<StreamRunSnapshot> read_run_and_attempts(SQLite::Database& reader, const std::string& run) {
  {
    SQLite::Statement st(reader, "SELECT EXISTS(SELECT 1 FROM assistant_research_runs WHERE execution_id=?1)");
    st.bind(1, run);
    st.executeStep();
    if (st.getColumn(0).getInt() != 0) return std::nullopt;
  }
  StreamRunSnapshot snapshot;
  {
    SQLite::Statement st(reader, std::string(kRunColumns) + "WHERE run_id = ?1");
    st.bind(1, run);
    if (!st.executeStep()) return std::nullopt;
    snapshot.run = read_run(st);
  }
  snapshot.attempts = load_stream_attempts(reader, run);
  return snapshot;
}

}  // namespace

std::optional<StreamRunSnapshot> load_chat_stream_run(SessionDB& db, std::string_view run_id) {
  const std::string run(run_id);
  auto reader = db.acquire_reader();
  std::optional<StreamRunSnapshot> snapshot = read_run_and_attempts(reader.db(), run);
  if (!snapshot) return std::nullopt;
  DecodedJournal journal = decode_journal_events(run, load_stream_journal_blocks(reader.db(), run));
  // A damaged journal is reported, not handed out as a shorter stream.
  if (journal.truncation_note) throw ov::Error(*journal.truncation_note);
  snapshot->events = std::move(journal.events);
  return snapshot;
}

std::optional<StreamRunSnapshot> load_stream_run_with_attempts(SessionDB& db, std::string_view run_id) {
  auto reader = db.acquire_reader();
  return read_run_and_attempts(reader.db(), std::string(run_id));
}

std::int64_t insert_stream_attempt(SQLite::Database& db, std::string_view run_id, std::int64_t attempt_no,
                                   const std::optional<std::string>& provider_id,
                                   const std::optional<std::string>& model_id,
                                   const std::optional<std::string>& provider_shape) {
  // Attempt 0 stands for "no attempt yet" in the callers that end a run; a row with that
  // number would be settled by them as if it were the run's own.
  if (attempt_no < 1) throw ov::Error(fmt::format("stream attempt numbers start at 1, got {}", attempt_no));
  const std::string run(run_id);
  std::int64_t durable_seq = 0;
  {
    SQLite::Statement st(db, "SELECT durable_seq FROM chat_stream_runs WHERE run_id = ?1 AND status = 'running'");
    st.bind(1, run);
    if (!st.executeStep()) {
      throw ov::Error(fmt::format("cannot start attempt {} of stream run {}: the run is not running",
                                  attempt_no, run));
    }
    durable_seq = st.getColumn(0).getInt64();
  }
  SQLite::Statement st(db,
                       "INSERT INTO chat_stream_attempts (run_id, attempt_no, provider_id, model_id,"
                       " provider_shape, status, accepted_seq, durable_seq, checkpoint_seq, started_at,"
                       " ended_at, error)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, 'running', ?6, ?6, ?6, ?7, NULL, NULL)");
  st.bind(1, run);
  st.bind(2, attempt_no);
  bind_optional(st, 3, provider_id);
  bind_optional(st, 4, model_id);
  bind_optional(st, 5, provider_shape);
  st.bind(6, durable_seq);
  st.bind(7, session_timestamp_now());
  st.exec();
  return durable_seq;
}

std::int64_t insert_stream_attempt(SessionDB& db, std::string_view run_id, std::int64_t attempt_no,
                                   const std::optional<std::string>& provider_id,
                                   const std::optional<std::string>& model_id,
                                   const std::optional<std::string>& provider_shape) {
  auto writer = db.lock_writer();
  std::int64_t durable_seq = 0;
  ov::sqlite::in_transaction(writer.db(), [&] {
    durable_seq = insert_stream_attempt(writer.db(), run_id, attempt_no, provider_id, model_id, provider_shape);
  }, ov::sqlite::TransactionMode::Immediate);
  return durable_seq;
}

void write_stream_context_checkpoint(SQLite::Database& db, std::string_view run_id, std::int64_t attempt_no,
                                     std::int64_t through_seq, std::string_view context_json) {
  const std::string run(run_id);
  const std::string now = session_timestamp_now();
  {
    SQLite::Statement st(db,
                         "INSERT OR REPLACE INTO chat_stream_context_checkpoints"
                         " (run_id, attempt_no, through_seq, context_json, created_at)"
                         " VALUES (?1, ?2, ?3, ?4, ?5)");
    st.bind(1, run);
    st.bind(2, attempt_no);
    st.bind(3, through_seq);
    st.bind(4, std::string(context_json));
    st.bind(5, now);
    st.exec();
  }
  {
    SQLite::Statement st(db,
                         "UPDATE chat_stream_attempts SET checkpoint_seq = ?1"
                         " WHERE run_id = ?2 AND attempt_no = ?3 AND status = 'running'");
    st.bind(1, through_seq);
    st.bind(2, run);
    st.bind(3, attempt_no);
    const int changed = st.exec();
    if (changed != 1) throw ov::Error(fmt::format("attempt checkpoint update affected {} rows", changed));
  }
  SQLite::Statement st(db,
                       "UPDATE chat_stream_runs SET checkpoint_seq = ?1 WHERE run_id = ?2 AND status = 'running'");
  st.bind(1, through_seq);
  st.bind(2, run);
  const int changed = st.exec();
  if (changed != 1) throw ov::Error(fmt::format("run checkpoint update affected {} rows", changed));
}

void write_stream_context_checkpoint(SessionDB& db, std::string_view run_id, std::int64_t attempt_no,
                                     std::int64_t through_seq, std::string_view context_json) {
  auto writer = db.lock_writer();
  ov::sqlite::in_transaction(writer.db(), [&] {
    write_stream_context_checkpoint(writer.db(), run_id, attempt_no, through_seq, context_json);
  }, ov::sqlite::TransactionMode::Immediate);
}

}  // namespace ov::core::session
