// A session database with one session, a running turn and its stream run, and helpers that
// build journal batches, for the journal and interrupted-commit tests.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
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
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  std::string session = create_session(*db, "ov-main").id;
  const std::string run = "run-1";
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
