// turn_persist_bench: the cost of making an admitted user turn durable, on a fresh sessions.db
// in a temporary data directory.
//
// A session is filled with N messages, then each round persists one interactive desktop turn
// (admission consumed, user message, running turn, stream run, Stop fence re-checked) with
// persist_user_turn and reports the latency percentiles and the commits per call. Between
// rounds, outside the timing, the turn is finished and its run closed, and the next direct
// admission is written.
//
//   turn_persist_bench [messages=10000] [rounds=300]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stop_fence.hpp"
#include "ov/core/session/turns.hpp"
#include "ov/core/session/user_turn_persistence.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace session = ov::core::session;

int count_commit(void* counter) {
  ++*static_cast<long*>(counter);
  return 0;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  if (messages < 0 || rounds < 1) return 2;

  char pattern[] = "/tmp/turn-persist-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  ::setenv("OV_DATA_DIR", dir.c_str(), 1);
  auto db = session::SessionDB::open(dir / "sessions.db");
  const std::string sid = session::create_session(*db, "ov-main").id;
  {
    auto w = db->lock_writer();
    SQLite::Transaction tx(w.db());
    SQLite::Statement st(w.db(), "INSERT INTO messages (session_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)");
    for (int i = 0; i < messages; ++i) {
      st.bind(1, sid);
      st.bind(2, i % 2 == 0 ? "user" : "assistant");
      st.bind(3, fmt::format("message number {} of the conversation, with a few more words in it", i));
      st.bind(4, "2026-01-01T00:00:00+00:00");
      st.exec();
      st.reset();
    }
    tx.commit();
  }

  long commits = 0;
  {
    auto w = db->lock_writer();
    sqlite3_commit_hook(w.db().getHandle(), count_commit, &commits);
  }
  std::vector<double> millis;
  long timed_commits = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string turn_id = fmt::format("turn-{}", round);
    session::StopFence fence;
    {
      auto w = db->lock_writer();
      SQLite::Statement st(w.db(),
                           "INSERT INTO direct_turn_admissions (session_id, turn_id, source, created_at)"
                           " VALUES (?1, ?2, 'desktop', 't')");
      st.bind(1, sid);
      st.bind(2, turn_id);
      st.exec();
      fence = session::capture_stop_fence(w.db(), std::string_view(sid));
    }
    session::PersistUserTurnRequest request;
    request.turn_id = turn_id;
    request.session_id = sid;
    request.source = "desktop";
    request.stream_id = "stream-" + turn_id;
    request.message.role = session::MessageRole::User;
    request.message.content = "please summarise the conversation so far";
    request.message.source = "desktop";
    request.ui_surface = session::ChatUiSurface::MainChat;
    request.client_request_id = "client-" + turn_id;
    request.request_fingerprint = "0123456789abcdef0123456789abcdef";
    request.admission_stop_fence = fence;
    request.stream_run = session::StreamRunRequest{
        .run_id = "run-" + turn_id, .stream_id = "stream-" + turn_id, .provider_shape = "openai"};

    const long commits_before = commits;
    const auto start = Clock::now();
    session::persist_user_turn(*db, request);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    timed_commits += commits - commits_before;

    session::finish_chat_turn(*db, turn_id, session::ChatTurnStatus::Completed, std::nullopt, std::nullopt);
    auto w = db->lock_writer();
    w.db().exec("UPDATE chat_stream_runs SET status = 'committed' WHERE status = 'running'");
  }
  {
    auto w = db->lock_writer();
    sqlite3_commit_hook(w.db().getHandle(), nullptr, nullptr);
  }

  fmt::print("persist_user_turn, session of {} messages, {} rounds (desktop turn with stream run):\n", messages,
             rounds);
  fmt::print("  p50 {:.3f} ms   p90 {:.3f} ms   p99 {:.3f} ms   max {:.3f} ms\n", percentile(millis, 0.5),
             percentile(millis, 0.9), percentile(millis, 0.99), percentile(millis, 1.0));
  fmt::print("  commits per call {:.2f}\n", static_cast<double>(timed_commits) / rounds);
  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
