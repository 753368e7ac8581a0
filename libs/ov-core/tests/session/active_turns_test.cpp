#include "ov/core/session/active_turns.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/config/config_store.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/runtime/init_runtime.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/core/session/turns.hpp"
#include "ov/testing/child_process.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

using ov::core::ChatSource;
using ov::testing::error_of;

// The registry is process-wide: each test uses session ids of its own.
std::string unique_session(const char* name) {
  static std::atomic<int> n{0};
  return std::string("active-turns-") + name + "-" + std::to_string(++n);
}

std::uint8_t stop_state_of(const std::string& sid) { return active_turn_of(sid)->stop_state->load(); }

TEST(ActiveTurns, CancelReportsWhatItFoundAndMovesTheStopStateOnce) {
  const std::string sid = unique_session("cancel");
  EXPECT_EQ(cancel_active_turn(sid, std::nullopt).status, CancelActiveTurnStatus::NotFound);

  std::stop_source cancellation;
  ActiveTurnGuard guard = register_active_turn(sid, "turn-1", ChatSource::Cron, cancellation);
  EXPECT_EQ(error_of([&] { register_active_turn(sid, "turn-2", ChatSource::Desktop); }),
            "active_stream: session " + sid + " already has an active cron chat turn");

  EXPECT_EQ(cancel_active_turn(sid, "turn-0").status, CancelActiveTurnStatus::Mismatch);
  EXPECT_FALSE(active_turn_of(sid)->cancel_requested->load());
  EXPECT_EQ(stop_state_of(sid), kTurnStopStateRunning);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const CancelActiveTurnOutcome out = cancel_active_turn(sid, i == 0 ? std::optional<std::string_view>("turn-1") : std::nullopt);
    ASSERT_EQ(out.status, CancelActiveTurnStatus::Cancelled);
    ASSERT_TRUE(out.cancelled.has_value());
    EXPECT_EQ(out.cancelled->session_id, sid);
    EXPECT_EQ(out.cancelled->turn_id, "turn-1");
    EXPECT_EQ(out.cancelled->source, ChatSource::Cron);
    EXPECT_TRUE(out.cancelled->cancel_requested->load());
    EXPECT_EQ(stop_state_of(sid), kTurnStopStateStopRequested);
    // The clone signals the turn's own handle.
    out.cancelled->cancellation.request_stop();
    EXPECT_TRUE(cancellation.stop_requested());
  }
  // A turn that lost to a Stop cannot start to commit; its entry stays until it ends.
  EXPECT_FALSE(mark_active_turn_finishing(guard, "turn-1"));
  EXPECT_TRUE(active_turn_of(sid).has_value());
  // A stop state another writer already moved stays as it is.
  active_turn_of(sid)->stop_state->store(2);
  cancel_active_turn(sid, std::nullopt);
  EXPECT_EQ(stop_state_of(sid), 2);
}

TEST(ActiveTurns, AFinishingTurnIsNoLongerCancelled) {
  const std::string sid = unique_session("finishing");
  ActiveTurnGuard guard = register_active_turn(sid, "turn-1", ChatSource::Desktop);
  EXPECT_FALSE(mark_active_turn_finishing(guard, "turn-2"));
  EXPECT_TRUE(mark_active_turn_finishing(guard, "turn-1"));
  EXPECT_EQ(cancel_active_turn(sid, std::nullopt).status, CancelActiveTurnStatus::Finishing);
  EXPECT_FALSE(active_turn_of(sid)->cancel_requested->load());
  EXPECT_EQ(stop_state_of(sid), kTurnStopStateRunning);
}

TEST(ActiveTurns, TheInsertionWindowClosesOnlyForItsTurn) {
  const std::string sid = unique_session("window");
  ActiveTurnGuard guard = register_active_turn(sid, "turn-1", ChatSource::Channel);
  EXPECT_EQ(active_turn_of(sid)->insert_open, 1);
  close_turn_insertion_window(sid, "turn-0");
  EXPECT_EQ(active_turn_of(sid)->insert_open, 1);
  close_turn_insertion_window(sid, "turn-1");
  EXPECT_EQ(active_turn_of(sid)->insert_open, 0);
  close_turn_insertion_window(unique_session("nobody"), "turn-1");  // nothing to close
}

TEST(ActiveTurns, AGuardReleasesItsOwnSlotAtMostOnce) {
  const std::string sid = unique_session("release");
  {
    ActiveTurnGuard guard = register_active_turn(sid, "turn-1", ChatSource::Http);
    EXPECT_FALSE(release_active_turn_guard(guard, "turn-2"));  // does not match: entry kept, guard spent
    EXPECT_TRUE(active_turn_of(sid).has_value());
    EXPECT_TRUE(guard.released());
    EXPECT_FALSE(release_active_turn_guard_any(guard));
    EXPECT_TRUE(active_turn_of(sid).has_value());
  }
  // The spent guard's drop left the entry too.
  ASSERT_TRUE(active_turn_of(sid).has_value());
  EXPECT_TRUE(active_turn_matches(sid, "turn-1"));

  {
    ActiveTurnGuard guard = register_active_turn(sid, "turn-2", ChatSource::Http);
    EXPECT_TRUE(release_active_turn_guard(guard, "turn-2"));
    EXPECT_FALSE(release_active_turn_guard(guard, "turn-2"));
  }
  {
    ActiveTurnGuard moved = [&] { return register_active_turn(sid, "turn-3", ChatSource::Http); }();
    ActiveTurnGuard owner = std::move(moved);
    EXPECT_TRUE(active_turn_of(sid).has_value());
  }
  EXPECT_FALSE(active_turn_of(sid).has_value()) << "dropping the guard frees the slot";
}

TEST(ActiveTurns, AnOldGuardNeverFreesANewerTurnsSlot) {
  const std::string sid = unique_session("stale");
  std::optional<ActiveTurnGuard> old_guard(register_active_turn(sid, "turn-1", ChatSource::Desktop));
  // The chat engine ends the turn by id, and the session starts another before the first
  // turn's task lets go of its guard.
  ASSERT_TRUE(active_turn_matches(sid, "turn-1"));
  ActiveTurnGuard newer = register_active_turn(sid, "turn-2", ChatSource::Desktop);
  EXPECT_FALSE(mark_active_turn_finishing(*old_guard, "turn-2"));
  old_guard.reset();  // releases "any" entry of the guard
  ASSERT_TRUE(active_turn_of(sid).has_value());
  EXPECT_EQ(active_turn_of(sid)->turn_id, "turn-2");
}

TEST(ActiveTurns, MatchingRemovalAnnouncesTheReleasedTurn) {
  init_event_bus();
  auto events = event_bus()->subscribe();
  const std::string sid = unique_session("matches");
  ActiveTurnGuard guard = register_active_turn(sid, "turn-1", ChatSource::Channel);
  EXPECT_FALSE(active_turn_matches(sid, "turn-0"));
  EXPECT_TRUE(active_turn_matches(sid, "turn-1"));
  EXPECT_FALSE(release_active_turn_guard_any(guard));
  // The plain release removes the entry of its own turn only, and announces nothing.
  ActiveTurnGuard second = register_active_turn(sid, "turn-2", ChatSource::Channel);
  EXPECT_FALSE(release_active_turn(sid, "turn-1"));
  EXPECT_TRUE(active_turn_of(sid).has_value());
  EXPECT_TRUE(release_active_turn(sid, "turn-2"));
  EXPECT_FALSE(active_turn_of(sid).has_value());
  std::vector<std::string> seen;
  while (auto e = events->try_receive()) {
    if (e->topic == kTurnQueueChangedEvent) seen.push_back(e->payload->dump());
  }
  EXPECT_EQ(seen, std::vector<std::string>{R"({"operation":"turn_released","requestId":null,"sessionId":")" + sid +
                                           R"("})"});
}

// A Stop and the end of a turn race on real threads, with the turn's row in a real
// sessions.db: exactly one of them wins, and the row tells which.
TEST(ActiveTurns, StopAndFinishRaceToOneOutcome) {
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  constexpr int kRounds = 60;
  int stops_won = 0, finishes_won = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string sid = create_session(*db, "ov-main").id;
    const std::string turn_id = "turn-" + std::to_string(round);
    insert_chat_turn(*db, turn_id, sid, "desktop", std::nullopt);
    ActiveTurnGuard guard = register_active_turn(sid, turn_id, ChatSource::Desktop);
    std::barrier start(3);
    CancelActiveTurnOutcome stop;
    bool finishing = false;
    std::string admission_error;
    {
      std::jthread turn([&] {
        start.arrive_and_wait();
        finishing = mark_active_turn_finishing(guard, turn_id);
        finish_chat_turn(*db, turn_id, finishing ? ChatTurnStatus::Completed : ChatTurnStatus::Interrupted,
                         finishing ? std::nullopt : std::optional(TurnInterruptReason::RuntimeCancel), std::nullopt);
        release_active_turn_guard(guard, turn_id);
      });
      std::jthread stopper([&] {
        start.arrive_and_wait();
        stop = cancel_active_turn(sid, std::nullopt);
        if (stop.status == CancelActiveTurnStatus::Cancelled) {
          mark_chat_turn_cancelling(*db, turn_id, TurnInterruptReason::UserStop);
        }
      });
      std::jthread admission([&] {
        start.arrive_and_wait();
        admission_error = ov::testing::error_of([&] { insert_chat_turn(*db, turn_id + "-next", sid, "http", std::nullopt); });
      });
    }
    const ChatTurn turn = *get_chat_turn(*db, turn_id);
    if (stop.status == CancelActiveTurnStatus::Cancelled) {
      ++stops_won;
      EXPECT_FALSE(finishing);
      EXPECT_EQ(turn.status, ChatTurnStatus::Interrupted);
      EXPECT_TRUE(turn.interrupt_reason == TurnInterruptReason::UserStop ||
                  turn.interrupt_reason == TurnInterruptReason::RuntimeCancel);
    } else {
      ++finishes_won;
      EXPECT_TRUE(finishing);
      EXPECT_TRUE(stop.status == CancelActiveTurnStatus::Finishing || stop.status == CancelActiveTurnStatus::NotFound);
      EXPECT_EQ(turn.status, ChatTurnStatus::Completed);
      EXPECT_EQ(turn.interrupt_reason, std::nullopt);
    }
    // The racing admission got in only after the turn was settled.
    if (admission_error.empty()) {
      EXPECT_LE(*turn.ended_at, get_chat_turn(*db, turn_id + "-next")->started_at);
    } else {
      EXPECT_EQ(admission_error, "Session '" + sid + "' already has an active desktop turn (" + turn_id + ")");
    }
    EXPECT_FALSE(active_turn_of(sid).has_value());
  }
  EXPECT_EQ(stops_won + finishes_won, kRounds);
}

// The process's own sessions.db, opened by init_runtime in a child process (start-up runs once
// per process): a steered message of a turn falls back after the reply through the
// process-wide form, and the registry refuses further steering.
TEST(ActiveTurns, TheReplyEndsSteeringOnTheProcessDatabase) {
  ov::testing::TempDataDir data;
  const std::filesystem::path report = data / "report.txt";
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    try {
      detail::reset_config_state_for_testing();
      ov::core::init_runtime("test");
      std::shared_ptr<SessionDB> db = session_db();
      const std::string sid = create_session(*db, "ov-main").id;
      NewQueuedTurnUserMessage m;
      m.request_id = "c-1";
      m.session_id = sid;
      m.message = "one more thing";
      m.source = QueuedMessageSource::Channel;
      m.channel_origin = ov::json::Value{{"channel", "im"}};
      enqueue_turn_user_message(*db, m);
      insert_chat_turn(*db, "turn-1", sid, "channel", std::nullopt);
      ActiveTurnGuard guard = register_active_turn(sid, "turn-1", ChatSource::Channel);
      std::ofstream out(report);
      out << force_insert_queued_channel_message(*db, sid, "turn-1", "c-1").accepted << "\n";
      fall_back_force_inserts_after_reply(sid, "turn-1");
      out << to_string(load_queued_turn_user_message(*db, sid, "c-1")->status) << "\n";
      out << force_insert_queued_channel_message(*db, sid, "turn-1", "c-1").reason.value_or("-") << "\n";
      out << mark_active_turn_finishing(guard, "turn-1") << "\n";
      out << finish_chat_turn(*db, "turn-1", ChatTurnStatus::Completed, std::nullopt, std::nullopt) << "\n";
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
      code = 98;
    }
    ::_exit(code);
  }
  const std::optional<int> status = ov::testing::wait_child_for(child, std::chrono::minutes(1));
  ASSERT_TRUE(status.has_value()) << "the child did not end within a minute";
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::ifstream in(report);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "fallback_after_reply", "active turn is finishing", "1", "1"}));
}

TEST(ActiveTurns, AClaimCarriesItsIdentityAndIsRefusedWhileTheStopGateIsHeld) {
  const std::string sid = unique_session("claim");
  {
    SessionStopGateGuard gate = acquire_session_stop_gate(sid);
    SessionStopGateGuard second = acquire_session_stop_gate(sid);
    EXPECT_TRUE(session_stop_gate_held(sid));
    EXPECT_EQ(error_of([&] { claim_active_turn(sid, ActiveTurnClaim{.source = ChatSource::Http, .turn_id = "t"}); }),
              "active_stream: session " + sid + " already has an active http chat turn");
    gate.release();
    EXPECT_TRUE(session_stop_gate_held(sid)) << "one holder is still there";
  }
  EXPECT_FALSE(session_stop_gate_held(sid));

  ActiveTurnGuard guard = claim_active_turn(
      sid, ActiveTurnClaim{.source = ChatSource::Channel, .owner_id = "worker-1", .turn_id = "turn-1"});
  EXPECT_EQ(guard.claim_id().size(), 36u);
  const ActiveTurnEntry entry = *active_turn_of(sid);
  EXPECT_EQ(entry.claim_id, guard.claim_id());
  EXPECT_EQ(entry.owner_id, "worker-1");
  EXPECT_EQ(entry.stop_state->load(), kTurnStopStateClaimed);
  EXPECT_EQ(error_of([&] { claim_active_turn(sid, ActiveTurnClaim{.source = ChatSource::Desktop}); }),
            "active_stream: session " + sid + " already has an active channel chat turn");

  // The snapshot shares the cancel flag and nothing else.
  EXPECT_FALSE(set_active_turn_stream_id(sid, "turn-0", "stream-0"));
  EXPECT_TRUE(set_active_turn_stream_id(sid, "turn-1", "stream-1"));
  const ActiveTurnHandle handle = *active_turn_handle_of(sid);
  EXPECT_EQ(handle.turn_id, "turn-1");
  EXPECT_EQ(handle.stream_id, "stream-1");
  EXPECT_EQ(handle.kind, ChatSource::Channel);
  set_active_turn_stream_id(sid, "turn-1", "stream-2");
  EXPECT_EQ(handle.stream_id, "stream-1");
  cancel_active_turn(sid, std::nullopt);
  EXPECT_TRUE(handle.cancel_requested->load()) << "a snapshot taken before a cancel sees it";

  // An owner that was already told to stop claims a slot that starts stopped.
  const std::string stopped = unique_session("claim-stopped");
  auto flag = std::make_shared<std::atomic<bool>>(true);
  ActiveTurnGuard stopped_guard =
      claim_active_turn(stopped, ActiveTurnClaim{.turn_id = "turn-1", .cancel_requested = flag});
  EXPECT_EQ(stop_state_of(stopped), kTurnStopStateStopRequested);
  EXPECT_FALSE(begin_prompt_persistence(stopped, "turn-1"));
}

TEST(ActiveTurns, PromptPersistenceAndStopSettleTheStateWordOnce) {
  struct Case {
    const char* name;
    bool stop_first;
    std::optional<bool> persisted;  // how persistence ended, when it began
    std::uint8_t final_state;
  };
  const Case cases[] = {
      {"persisted, then a Stop", false, true, kTurnStopStatePersisted},
      {"persistence failed", false, false, kTurnStopStateStopRequested},
      {"a Stop first", true, std::nullopt, kTurnStopStateStopRequested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = unique_session("persist");
    ActiveTurnGuard guard = claim_active_turn(sid, ActiveTurnClaim{.turn_id = "turn-1"});
    EXPECT_FALSE(begin_prompt_persistence(sid, "turn-0")) << "another turn's persistence";
    if (c.stop_first) cancel_active_turn(sid, std::nullopt);
    const bool began = begin_prompt_persistence(sid, "turn-1");
    EXPECT_EQ(began, !c.stop_first);
    if (began) {
      EXPECT_EQ(stop_state_of(sid), kTurnStopStatePersisting);
      cancel_active_turn(sid, std::nullopt);
      EXPECT_EQ(stop_state_of(sid), kTurnStopStatePersisting) << "a cancel leaves a word past 0 alone";
      finish_prompt_persistence(sid, "turn-1", *c.persisted);
      cancel_active_turn(sid, std::nullopt);
    }
    EXPECT_EQ(stop_state_of(sid), c.final_state);
    EXPECT_FALSE(begin_prompt_persistence(sid, "turn-1")) << "persistence begins once";
    finish_prompt_persistence(sid, "turn-1", true);
    EXPECT_GE(stop_state_of(sid), c.final_state) << "the word never goes back";
  }
}

TEST(ActiveTurns, OnlyOneOfPersistenceAndStopWinsARace) {
  for (int round = 0; round < 200; ++round) {
    const std::string sid = unique_session("race");
    ActiveTurnGuard guard = claim_active_turn(sid, ActiveTurnClaim{.turn_id = "turn-1"});
    std::atomic<bool> go{false};
    bool persisted = false;
    std::thread admission([&] {
      while (!go) {
      }
      persisted = begin_prompt_persistence(sid, "turn-1");
    });
    go = true;
    cancel_active_turn(sid, std::nullopt);
    admission.join();
    ASSERT_EQ(stop_state_of(sid), persisted ? kTurnStopStatePersisting : kTurnStopStateStopRequested);
  }
}

}  // namespace
}  // namespace ov::core::session
