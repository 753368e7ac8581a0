// The commit of a finished turn, and the end of a run whose durable stream never started.
#include "ov/core/session/assistant_commit.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/research_guard.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/session/stream_runs.hpp"

namespace ov::core::session {

namespace {

using ov::sqlite::bind_optional;
using ov::sqlite::non_negative;

constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

std::int64_t assistant_commit_saturating_next(std::int64_t value) { return value == kMaxSigned ? value : value + 1; }

// A count stored as an INTEGER: clamped to the signed range, NULL when absent.
void assistant_commit_bind_count(SQLite::Statement& st, int index, const std::optional<std::uint64_t>& value) {
  if (value) {
    st.bind(index, static_cast<std::int64_t>(std::min(*value, ov::sqlite::kMaxInteger)));
  } else {
    st.bind(index);
  }
}

bool assistant_commit_is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

struct AssistantCommitRun {
  std::string session_id;
  std::int64_t durable_seq = 0;
  std::string status;
  std::optional<std::string> source;
};

AssistantCommitRun assistant_commit_read_run(SQLite::Database& db, const std::string& run_id) {
  SQLite::Statement st(db, "SELECT session_id, durable_seq, status, source FROM chat_stream_runs WHERE run_id = ?1");
  st.bind(1, run_id);
  if (!st.executeStep()) throw ov::Error("Query returned no rows");
  AssistantCommitRun run;
  run.session_id = st.getColumn(0).getString();
  run.durable_seq = st.getColumn(1).getInt64();
  run.status = st.getColumn(2).getString();
  run.source = ov::sqlite::optional_text(st.getColumn(3));
  return run;
}

std::int64_t assistant_commit_context_revision(SQLite::Database& db, const std::string& session_id) {
  SQLite::Statement st(db, "SELECT context_revision FROM sessions WHERE id = ?1");
  st.bind(1, session_id);
  if (!st.executeStep()) throw ov::Error("Query returned no rows");
  return st.getColumn(0).getInt64();
}

void assistant_commit_insert_usage(SQLite::Database& db, const AssistantTurnCommit& commit,
                                   const TurnUsageRecord& usage, std::int64_t message_id, const std::string& now) {
  SQLite::Statement st(db, R"SQL(
INSERT INTO model_usage_events (
  request_key, timestamp, kind, operation, source, provider_id, provider_name, model_id, session_id, agent_id,
  input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens, context_input_tokens,
  fresh_input_tokens, duration_ms, ttft_ms, success, error, metadata)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21))SQL");
  st.bind(1, usage.request_key.value_or(fmt::format("message:{}", message_id)));
  st.bind(2, usage.timestamp.value_or(now));
  st.bind(3, usage.kind);
  st.bind(4, usage.operation);
  st.bind(5, usage.source);
  st.bind(6, usage.provider_id);
  st.bind(7, usage.provider_name);
  st.bind(8, usage.model_id);
  st.bind(9, commit.session_id);
  st.bind(10, usage.agent_id);
  assistant_commit_bind_count(st, 11, usage.input_tokens);
  assistant_commit_bind_count(st, 12, usage.output_tokens);
  assistant_commit_bind_count(st, 13, usage.cache_creation_input_tokens);
  assistant_commit_bind_count(st, 14, usage.cache_read_input_tokens);
  assistant_commit_bind_count(st, 15, usage.context_input_tokens);
  assistant_commit_bind_count(st, 16, usage.fresh_input_tokens);
  assistant_commit_bind_count(st, 17, usage.duration_ms);
  assistant_commit_bind_count(st, 18, usage.ttft_ms);
  st.bind(19, usage.success ? 1 : 0);
  bind_optional(st, 20, usage.error);
  bind_optional(st, 21, usage.metadata_json);
  st.exec();
}

}  // namespace

AssistantCommitReceipt commit_assistant_turn(SessionDB& db, const AssistantTurnCommit& commit) {
  const std::optional<std::string>& run_id = commit.persistence_run_id;
  if (run_id && commit.attempt_no == 0) throw ov::Error("persistent assistant commit requires a Provider attempt");
  std::optional<std::string_view> run_view;
  if (run_id) run_view = *run_id;

  AssistantCommitReceipt receipt;
  bool repeated = false;
  {
    auto writer = db.lock_writer();
    SQLite::Database& conn = writer.db();
    const std::string now = session_timestamp_now();
    // IMMEDIATE: the commit reads before it writes, and a deferred transaction that meets
    // another process's write between the two fails instead of waiting for the lock.
    ov::sqlite::in_transaction(
        conn,
        [&] {
          require_current_research_execution(conn, commit.session_id, run_view);

          std::optional<std::string> source;
          if (run_id) {
            const AssistantCommitRun run = assistant_commit_read_run(conn, *run_id);
            if (run.session_id != commit.session_id) throw ov::Error("persistence run belongs to another session");
            if (run.status == "committed") {
              settle_main_request_plans(conn, commit.session_id, run_view, commit.attempt_no, commit.main_request,
                                        now);
              SQLite::Statement last(conn,
                                     "SELECT id FROM messages WHERE persistence_run_id = ?1 AND role = 'assistant' "
                                     "ORDER BY logical_block_seq DESC LIMIT 1");
              last.bind(1, *run_id);
              if (!last.executeStep()) throw ov::Error("Query returned no rows");
              receipt.assistant_message_id = last.getColumn(0).getInt64();
              receipt.context_revision = assistant_commit_context_revision(conn, commit.session_id);
              receipt.durable_seq = non_negative(run.durable_seq);
              repeated = true;
              return;
            }
            if (run.status != "running") throw ov::Error("persistence run is not active for this commit");
            const std::uint64_t durable = non_negative(run.durable_seq);
            if (commit.final_seq < 0 || durable != static_cast<std::uint64_t>(commit.final_seq)) {
              throw ov::Error(fmt::format("final durability barrier incomplete: durable={}, final={}", durable,
                                          commit.final_seq));
            }
            source = run.source;
            std::optional<std::string_view> source_view;
            if (source) source_view = *source;
            project_stream_attempt(conn, *run_id, commit.attempt_no, commit.session_id, source_view,
                                   non_negative(commit.final_seq));
          }

          const std::int64_t message_id =
              insert_message_idempotent(conn, commit.session_id, commit.final_assistant_message, run_view,
                                        assistant_commit_saturating_next(commit.final_seq));

          if (commit.placeholder_message_id) {
            SQLite::Statement remove(conn, "DELETE FROM messages WHERE id = ?1 AND session_id = ?2");
            remove.bind(1, *commit.placeholder_message_id);
            remove.bind(2, commit.session_id);
            if (const int n = remove.exec(); n != 1) {
              throw ov::Error(fmt::format("trailing placeholder delete affected {} rows", n));
            }
          }

          SQLite::Statement context(conn,
                                    "UPDATE sessions SET context_json = ?1, context_revision = context_revision + 1, "
                                    "context_run_id = ?2, updated_at = ?3 WHERE id = ?4 AND context_revision = ?5");
          context.bind(1, commit.context_json);
          bind_optional(context, 2, run_id);
          context.bind(3, now);
          context.bind(4, commit.session_id);
          context.bind(5, commit.expected_context_revision);
          if (context.exec() != 1) {
            throw ov::Error(fmt::format("context revision conflict for session {}", commit.session_id));
          }

          if (commit.turn_id) {
            SQLite::Statement turn(conn,
                                   "UPDATE chat_turns SET status = 'completed', interrupt_reason = NULL, error = NULL, "
                                   "assistant_message_id = ?1, terminal_message_id = ?1, ended_at = ?2, "
                                   "updated_at = ?2 WHERE id = ?3 AND session_id = ?4 AND status = 'running'");
            turn.bind(1, message_id);
            turn.bind(2, now);
            turn.bind(3, *commit.turn_id);
            turn.bind(4, commit.session_id);
            if (const int n = turn.exec(); n != 1) {
              throw ov::Error(fmt::format("chat turn completion affected {} rows", n));
            }
          }

          if (run_id && commit.usage && !assistant_commit_is_blank(commit.usage->kind)) {
            assistant_commit_insert_usage(conn, commit, *commit.usage, message_id, now);
          }

          set_compaction_recovery_requirement(conn, commit.session_id, commit.compaction_recovery);
          settle_main_request_plans(conn, commit.session_id, run_view, commit.attempt_no, commit.main_request, now);

          if (run_id) {
            SQLite::Statement attempt(conn,
                                      "UPDATE chat_stream_attempts SET status = 'succeeded', accepted_seq = ?1, "
                                      "durable_seq = ?1, checkpoint_seq = ?1, ended_at = ?2, error = NULL "
                                      "WHERE run_id = ?3 AND attempt_no = ?4 AND status = 'running'");
            attempt.bind(1, commit.final_seq);
            attempt.bind(2, now);
            attempt.bind(3, *run_id);
            attempt.bind(4, static_cast<std::int64_t>(commit.attempt_no));
            if (const int n = attempt.exec(); n != 1) {
              throw ov::Error(fmt::format("successful attempt update affected {} rows", n));
            }
            SQLite::Statement run(conn,
                                  "UPDATE chat_stream_runs SET status = 'committed', accepted_seq = ?1, "
                                  "durable_seq = ?1, checkpoint_seq = ?1, committed_seq = ?1, ended_at = ?2, "
                                  "error = NULL WHERE run_id = ?3 AND status = 'running'");
            run.bind(1, commit.final_seq);
            run.bind(2, now);
            run.bind(3, *run_id);
            if (const int n = run.exec(); n != 1) {
              throw ov::Error(fmt::format("successful run update affected {} rows", n));
            }
          }

          receipt.assistant_message_id = message_id;
          receipt.context_revision = assistant_commit_saturating_next(commit.expected_context_revision);
          receipt.durable_seq = non_negative(commit.final_seq);
        },
        ov::sqlite::TransactionMode::Immediate);
  }
  if (!repeated) notify_session_unread(db, commit.session_id);
  return receipt;
}

void fail_stream_run(SessionDB& db, std::string_view run_id, std::string_view code, std::string_view message) {
  interrupt_stream_run(db, run_id, ChatTurnStatus::Failed, std::string(code), std::string(message));
}

}  // namespace ov::core::session
