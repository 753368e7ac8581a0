// A session database with one session and helpers that open turns with a stream run and
// create their stream coordinators, for the durability tests.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/ids.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::chat_engine::testing {

// Collects the journal texts a coordinator delivers, from any thread. The writer thread may
// still deliver a coordinator's last batch after the test that made it has ended, so the sink
// shares the collected texts instead of pointing into the test's fixture.
class DeliveredTexts {
 public:
  std::shared_ptr<TurnEventSink> sink() {
    return make_turn_event_sink([state = state_](std::string_view text) {
      std::lock_guard lock(state->m);
      state->texts.emplace_back(text);
    });
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(state_->m);
    return state_->texts;
  }

 private:
  struct State {
    std::mutex m;
    std::vector<std::string> texts;  // guarded by m
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One open turn: its ids.
struct OpenTurn {
  std::string session_id;
  std::string run_id;
  std::string turn_id;
  std::string stream_id;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir / "sessions.db");
  DeliveredTexts delivered;

  std::string new_session() { return session::create_session(*db, "ov-main").id; }

  // A running chat turn of `session_id` with its stream run (UUID run id, as the spool needs).
  OpenTurn open_turn(const std::string& session_id) {
    OpenTurn t{session_id, ov::new_uuid_v4(), ov::new_uuid_v4(), ov::new_uuid_v4()};
    auto w = db->lock_writer();
    ov::sqlite::in_transaction(
        w.db(),
        [&] {
          SQLite::Statement turn(w.db(),
                                 "INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at, "
                                 "user_message_id) VALUES (?1, ?2, 'desktop', 'running', 't', 't', 1)");
          turn.bind(1, t.turn_id);
          turn.bind(2, session_id);
          turn.exec();
          session::create_stream_run(w.db(),
                                     session::StreamRunRequest{.run_id = t.run_id,
                                                               .session_id = session_id,
                                                               .stream_id = t.stream_id,
                                                               .turn_id = t.turn_id,
                                                               .provider_shape = "openai_chat"},
                                     std::nullopt);
        },
        ov::sqlite::TransactionMode::Immediate);
    return t;
  }

  // A further running stream run of `session_id` without a turn, written directly: the store
  // refuses a second active run of a session, which is what a coordinator claim backs up.
  OpenTurn extra_run(const std::string& session_id) {
    OpenTurn t{session_id, ov::new_uuid_v4(), "", ov::new_uuid_v4()};
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(),
                         "INSERT INTO chat_stream_runs (run_id, session_id, source, stream_id, status, started_at) "
                         "VALUES (?1, ?2, 'desktop', ?3, 'running', 't')");
    st.bind(1, t.run_id);
    st.bind(2, session_id);
    st.bind(3, t.stream_id);
    st.exec();
    return t;
  }

  StreamCoordinatorParams params_for(const OpenTurn& t, bool durable = true,
                                     ov::core::ChatSource source = ov::core::ChatSource::Desktop) {
    return StreamCoordinatorParams{.session_id = t.session_id,
                                   .run_id = t.run_id,
                                   .stream_id = t.stream_id,
                                   .turn_id = t.turn_id,
                                   .durable = durable,
                                   .source = source,
                                   .session_db = db,
                                   .event_sink = delivered.sink()};
  }

  std::string run_status(const std::string& run_id) {
    return session::stream_run_status(*db, run_id).value_or("<none>");
  }
};

}  // namespace ov::core::chat_engine::testing
