// A session with a running chat turn, its stream run and a durable stream coordinator that has
// begun its first provider attempt, for the tests of the end of a turn.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chat_engine/coordinator_test_support.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/chat_engine/stream_seq.hpp"
#include "session/stream_journal_fixture.hpp"

namespace ov::agent_runtime::engine::testing {

class TurnEndTest : public core::session::testing::JournalTest {
 protected:
  core::chat_engine::testing::DeliveredTexts delivered;
  std::shared_ptr<core::chat_engine::StreamCoordinator> coordinator;
  // The turn and run the coordinator streams for; open_next_turn moves to new ones.
  std::string current_turn = turn;
  std::string current_run = run;
  int opened = 1;

  void SetUp() override {
    JournalTest::SetUp();
    // The coordinator opens the run's attempts itself.
    exec("DELETE FROM chat_stream_attempts");
    exec("UPDATE chat_turns SET user_message_id = NULL");
    coordinator = core::chat_engine::StreamCoordinator::from_admission({.session_id = session,
                                                                        .run_id = run,
                                                                        .stream_id = "stream-" + run,
                                                                        .turn_id = turn,
                                                                        .source = core::ChatSource::Desktop,
                                                                        .session_db = db,
                                                                        .event_sink = delivered.sink()});
    ASSERT_EQ(coordinator->begin_attempt("p", "m", "openai_chat"), 1u);
  }
  // Closes the coordinator and opens a further running turn of the session with its own run and
  // a coordinator in its first attempt.
  void open_next_turn() {
    if (coordinator) core::chat_engine::close_coordinator(*coordinator, "interrupted");
    ++opened;
    current_turn = "turn-" + std::to_string(opened);
    current_run = "run-" + std::to_string(opened);
    exec("INSERT INTO chat_turns (id, session_id, source, status, started_at, updated_at) VALUES ('" + current_turn +
         "', '" + session + "', 'desktop', 'running', 't', 't')");
    start_run(current_run, current_turn);
    coordinator = core::chat_engine::StreamCoordinator::from_admission({.session_id = session,
                                                                        .run_id = current_run,
                                                                        .stream_id = "stream-" + current_run,
                                                                        .turn_id = current_turn,
                                                                        .source = core::ChatSource::Desktop,
                                                                        .session_db = db,
                                                                        .event_sink = delivered.sink()});
    ASSERT_EQ(coordinator->begin_attempt("p", "m", "openai_chat"), 1u);
  }

  void TearDown() override {
    if (coordinator) core::chat_engine::close_coordinator(*coordinator, "interrupted");
  }

  void stream_text(const std::string& text) {
    coordinator->record_stream_event(R"({"content":")" + text + R"(","type":"text_delta"})");
  }

  std::string session_context() { return text("SELECT context_json FROM sessions WHERE id = '" + session + "'"); }
  std::string turn_state() {
    return text("SELECT status || ':' || COALESCE(interrupt_reason, '-') || ':' || COALESCE(error, '-') FROM chat_turns "
                "WHERE id = '" + current_turn + "'");
  }
  std::string run_status() { return text("SELECT status FROM chat_stream_runs WHERE run_id = '" + current_run + "'"); }
  std::string assistant_messages() {
    return text("SELECT group_concat(content, '|') FROM (SELECT content FROM messages WHERE role = 'assistant' "
                "AND persistence_run_id = '" + current_run + "' ORDER BY id)");
  }
};

}  // namespace ov::agent_runtime::engine::testing
