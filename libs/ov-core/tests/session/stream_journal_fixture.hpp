// A session database with one session, a running turn and its stream run, and helpers that
// build journal batches, for the journal and interrupted-commit tests.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session::testing {

// Stream events as the agent writes them: compact, keys sorted.
inline JournalEvent text_event(std::uint64_t seq, const std::string& content) {
  return {.seq = seq, .event = R"({"content":")" + content + R"(","type":"text_delta"})"};
}
inline JournalEvent thinking_event(std::uint64_t seq, const std::string& content) {
  return {.seq = seq, .event = R"({"content":")" + content + R"(","type":"thinking_delta"})"};
}
inline JournalEvent tool_call_event(std::uint64_t seq, const std::string& call_id) {
  return {.seq = seq,
          .event = R"({"arguments":"{\"path\":\"a.txt\"}","call_id":")" + call_id +
                   R"(","name":"read_file","replay_safe":true,"type":"tool_call"})"};
}
inline JournalEvent tool_result_event(std::uint64_t seq, const std::string& call_id) {
  return {.seq = seq,
          .event = R"({"call_id":")" + call_id +
                   R"(","duration_ms":12,"is_error":false,"name":"read_file","replay_safe":true,"result":"file text",)"
                   R"("tool_metadata":{"lines":3},"type":"tool_result"})"};
}
inline JournalEvent other_event(std::uint64_t seq, const std::string& type) {
  return {.seq = seq, .event = R"({"model":"m","type":")" + type + R"("})"};
}
// A merged run of deltas covering first..last.
inline JournalEvent merged_text(std::uint64_t first, std::uint64_t last, const std::string& content) {
  JournalEvent e = text_event(last, content);
  e.seq_start = first;
  return e;
}

// A batch whose declared range is that of its events.
inline JournalBatch batch_of(const std::string& run, std::uint32_t attempt, std::uint32_t block,
                             std::vector<JournalEvent> events) {
  JournalBatch b{.run_id = run, .attempt_no = attempt, .block_no = block};
  if (!events.empty()) {
    b.seq_start = events.front().effective_start();
    b.seq_end = events.back().seq;
  }
  b.events = std::move(events);
  return b;
}

class JournalTest : public ::testing::Test {
 protected:
  // `run_id` names the turn's stream run (the spool tests need a UUID).
  explicit JournalTest(std::string run_id = "run-1") : run(std::move(run_id)) {}

  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  std::string session = create_session(*db, "ov-main").id;
  const std::string run;
  const std::string turn = "turn-1";

  void SetUp() override {
    exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at, user_message_id) "
         "VALUES ('" + turn + "', '" + session + "', 'desktop', 'running', 't', 't', 41)");
    start_run(run, turn);
    insert_stream_attempt(*db, run, 1, "provider", "model", "chat_completions");
  }

  void start_run(const std::string& run_id, const std::optional<std::string>& turn_id) {
    auto w = db->lock_writer();
    ov::sqlite::in_transaction(
        w.db(),
        [&] {
          create_stream_run(w.db(),
                            StreamRunRequest{.run_id = run_id,
                                             .session_id = session,
                                             .stream_id = "stream-" + run_id,
                                             .turn_id = turn_id,
                                             .provider_shape = "chat_completions"},
                            std::nullopt);
        },
        ov::sqlite::TransactionMode::Immediate);
  }

  // A request plan of the run in `state`, reached through the allowed transitions; a terminal
  // state passes through the states before it (its outcome: "earlier"). Each plan takes the
  // session's next request sequence number.
  void insert_plan(const std::string& id, const std::string& state, const std::string& role = "main_continuation",
                   const std::string& branch = "main", std::uint32_t attempt = 1) {
    const std::int64_t sequence = number("SELECT COALESCE(MAX(request_sequence) + 1, 0) FROM request_projection_plans");
    exec("UPDATE session_projection_versions SET last_request_sequence = " + std::to_string(sequence) +
         " WHERE session_id = '" + session + "'");
    exec("INSERT INTO request_projection_plans (request_plan_id, session_id, branch_id, run_id, attempt_no, "
         "request_role, request_sequence, expected_canonical_generation, expected_context_revision, "
         "cache_identity_hash, provider_id, model_id, request_shape, writer_version, renderer_version, "
         "policy_fingerprint, counter_profile, payload_availability, projection_bytes, final_capacity_count_json, "
         "prepared_body_fingerprint, prepared_body_bytes, endpoint_kind, content_type, state, created_at, updated_at) "
         "VALUES ('" + id + "', '" + session + "', '" + branch + "', '" + run + "', " + std::to_string(attempt) +
         ", '" + role + "', " + std::to_string(sequence) +
         ", 0, 0, 'cache', 'p', 'm', 'chat_completions', 1, 1, 'policy', 'counter', 'unavailable', 0, '{}', "
         "'" + std::string(64, 'a') + "', 10, 'chat', 'application/json', 'prepared', 't', 't')");
    auto step = [&](const std::string& next, const std::string& outcome) {
      exec("UPDATE request_projection_plans SET state = '" + next + "', terminal_outcome = " + outcome +
           ", request_attempt_id = 'a', dispatch_started_at = 't', response_started_at = 't', "
           "response_provider_attempt = 1, response_status = 200 WHERE request_plan_id = '" + id + "'");
    };
    if (state == "prepared") return;
    if (state == "superseded") return step("superseded", "'earlier'");
    step("context_committed", "NULL");
    if (state == "context_committed") return;
    step("dispatching", "NULL");
    if (state == "dispatching") return;
    if (state == "send_unknown") return step("send_unknown", "'earlier'");
    step("response_started", "NULL");
    if (state == "terminal") step("terminal", "'earlier'");
  }

  // The stored payload of a plan (owner, committed reservation, one live object) and one active
  // request-local projection epoch owned by it.
  void insert_plan_holdings(const std::string& plan_id) {
    exec("INSERT INTO request_payload_owners (owner_id, session_id, owner_state, created_at, updated_at) VALUES ('" +
         plan_id + "', '" + session + "', 'active', 't', 't')");
    exec("INSERT INTO request_payload_reservations (reservation_id, owner_id, payload_id, reserved_bytes, quota_state, "
         "created_at, updated_at) VALUES ('res-" + plan_id + "', '" + plan_id + "', 'pay-" + plan_id +
         "', 10, 'committed', 't', 't')");
    exec("INSERT INTO request_payload_objects (payload_id, owner_id, reservation_id, storage_kind, availability, "
         "object_state, quota_state, retention_state, plaintext_bytes, ciphertext_bytes, cipher_version, keyed_digest, "
         "nonce, inline_ciphertext, created_at, updated_at) VALUES ('pay-" + plan_id + "', '" + plan_id + "', 'res-" +
         plan_id + "', 'inline_db', 'stored', 'live', 'committed', 'retained', 10, 26, 1, 'digest', zeroblob(12), "
         "x'00', 't', 't')");
    exec("INSERT INTO context_projection_epochs (epoch_id, session_id, branch_id, scope, owner_request_plan_id, "
         "cache_identity_hash, canonical_generation, created_at_revision, provider_request_shape, policy_fingerprint, "
         "renderer_version, counter_profile, \"trigger\", max_tier, action_digest, state, created_at) VALUES ('ep-" +
         plan_id + "', '" + session + "', 'main', 'request_local', '" + plan_id +
         "', 'cache', 0, 0, 'chat_completions', 'policy', 1, 'counter', 'turn_start', 0, 'digest', 'active', 't')");
  }

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }

  // The first column of the first row, as text ("<null>", "<no row>").
  std::string text(const std::string& sql) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), sql);
    if (!st.executeStep()) return "<no row>";
    return st.getColumn(0).isNull() ? "<null>" : st.getColumn(0).getString();
  }

  std::int64_t number(const std::string& sql) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), sql);
    st.executeStep();
    return st.getColumn(0).getInt64();
  }

  // Every row of `table` as one text, to prove that a call wrote nothing.
  std::string dump(const std::string& table) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), "SELECT * FROM " + table + " ORDER BY rowid");
    std::string out;
    while (st.executeStep()) {
      for (int i = 0; i < st.getColumnCount(); ++i) {
        out += st.getColumn(i).isNull() ? "<null>" : st.getColumn(i).getString();
        out += '|';
      }
      out += '\n';
    }
    return out;
  }

  template <class F>
  static std::string error_of(F&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return ov::error_text(e);
    }
    return "";
  }
};

}  // namespace ov::core::session::testing
