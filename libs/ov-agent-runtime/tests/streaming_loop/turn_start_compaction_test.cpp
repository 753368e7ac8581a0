#include "ov/agent_runtime/streaming_loop/turn_start_compaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/agent/agent_events.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/provider_failover.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using namespace std::chrono_literals;
using ov::core::AssistantAgent;
using ov::core::CompactionOutcome;
using ov::core::CompactionRunKind;
using ov::core::ContextCompactionRequest;
using ov::core::session::CompactionRecoveryChange;
using ov::core::session::SessionDB;
using ov::core::session::Tier3RecoveryState;
using ov::core::session::Tier3RequirementKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Installs a compaction runner for one test and restores the empty slot afterwards.
class ScopedCompactionRunner {
 public:
  explicit ScopedCompactionRunner(ov::core::ContextCompactionRunner runner)
      : previous_(ov::core::set_context_compaction_runner(std::move(runner))) {}
  ~ScopedCompactionRunner() { ov::core::set_context_compaction_runner(std::move(previous_)); }

 private:
  ov::core::ContextCompactionRunner previous_;
};

class TurnStartCompactionTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  std::string session = ov::core::session::create_session(*db, "ov-main").id;

  std::mutex events_m;
  std::vector<std::string> events;  // guarded by events_m
  ov::core::AgentEventEmitter route{
      .session_id = session,
      .turn_id = std::nullopt,
      .gate = {},
      .output_pending = nullptr,
      .accept = [this](std::string_view, std::optional<std::string_view>, std::string_view event) {
        std::lock_guard lock(events_m);
        events.emplace_back(event);
        return true;
      }};

  std::shared_ptr<AssistantAgent> agent_of(const std::string& session_id) {
    ov::core::ProviderConfig provider;
    provider.id = "prov";
    provider.name = "Provider";
    provider.api_type = ov::core::ApiType::OpenaiChat;
    provider.base_url = "http://127.0.0.1:9/v1";
    provider.api_key = "key";
    auto agent = AssistantAgent::new_from_provider(provider, "m");
    agent->bind_session(db, "ov-main", session_id);
    return agent;
  }

  void require(const std::string& session_id) {
    auto writer = db->lock_writer();
    ov::sqlite::in_transaction(writer.db(), [&] {
      ov::core::session::set_compaction_recovery_requirement(writer.db(), session_id,
                                                             CompactionRecoveryChange::RequireEmergencyOverflow);
    });
  }

  std::optional<Tier3RecoveryState> state() { return ov::core::session::tier3_recovery_status(*db, session); }

  std::vector<std::string> failed_events() {
    std::lock_guard lock(events_m);
    std::vector<std::string> out;
    for (const std::string& e : events) {
      if (e.find("\"phase\":\"failed\"") != std::string::npos) out.push_back(e);
    }
    return out;
  }

  TurnStartInputs inputs(bool continuation = false) {
    TurnStartInputs in;
    in.user_message_in_history = continuation;
    in.compaction.system_prompt = "system";
    in.events = &route;
    return in;
  }
};

// The loop's handling of the gate's answer, as a caller sees it: the error chain of the
// failed-closed error, or nothing.
std::vector<std::string> settle_error_chain(AssistantAgent& agent, TurnStartCompaction& start) {
  try {
    (void)settle_turn_start_outcome(agent, start, [] {});
  } catch (const std::exception& e) {
    return ov::error_chain(e);
  }
  return {};
}

TEST_F(TurnStartCompactionTest, WithoutARequirementTheCompactionRunsUnclaimed) {
  std::vector<std::optional<Tier3RequirementKind>> claims;
  ScopedCompactionRunner runner([&](AssistantAgent&, const ContextCompactionRequest& request) {
    claims.push_back(request.tier3_claim);
    return CompactionOutcome{};
  });
  auto agent = agent_of(session);
  TurnStartCompaction start = turn_start_compaction(*agent, inputs());
  EXPECT_FALSE(start.outcome.error.has_value());
  EXPECT_FALSE(start.claim.holds_claim());
  EXPECT_THAT(claims, ElementsAre(std::nullopt));
  EXPECT_EQ(state(), std::nullopt) << "the recovery table is never touched";
  EXPECT_EQ(settle_turn_start_outcome(*agent, start, [] {}).projection_mode, RequestProjectionMode::KeepPrefix);

  // An agent bound to no session has no requirement either, whatever the store holds.
  require(session);
  ov::core::ProviderConfig provider;
  provider.id = "prov";
  provider.api_type = ov::core::ApiType::OpenaiChat;
  auto unbound = AssistantAgent::new_from_provider(provider, "m");
  TurnStartCompaction detached = turn_start_compaction(*unbound, inputs());
  EXPECT_FALSE(detached.outcome.error.has_value());
  EXPECT_THAT(claims, ElementsAre(std::nullopt, std::nullopt));
  EXPECT_EQ(state(), Tier3RecoveryState::Pending);
}

TEST_F(TurnStartCompactionTest, TwoTurnsRacingForOneAttemptGetOneClaimAndOneRefusal) {
  require(session);
  // The claiming turn's compaction waits until the other turn has its answer, so both turns
  // are in the gate at the same time.
  std::promise<void> loser_done;
  std::shared_future<void> loser_done_f = loser_done.get_future().share();
  std::atomic<int> compactions{0};
  ScopedCompactionRunner runner([&](AssistantAgent&, const ContextCompactionRequest& request) {
    ++compactions;
    EXPECT_EQ(request.tier3_claim, Tier3RequirementKind::EmergencyOverflow);
    EXPECT_EQ(loser_done_f.wait_for(10s), std::future_status::ready);
    CompactionOutcome out;
    out.kind = CompactionRunKind::NotPerformed;
    out.error = ov::core::CompactionError{"summary failed", std::nullopt};
    return out;
  });

  auto run_turn = [&] {
    auto agent = agent_of(session);
    TurnStartCompaction start = turn_start_compaction(*agent, inputs());
    std::vector<std::string> chain = settle_error_chain(*agent, start);
    if (!start.claim.holds_claim() && start.outcome.error && start.outcome.error->text != "summary failed") {
      loser_done.set_value();
    }
    return chain;
  };
  auto first = std::async(std::launch::async, run_turn);
  auto second = std::async(std::launch::async, run_turn);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  std::vector<std::vector<std::string>> chains{first.get(), second.get()};

  EXPECT_EQ(compactions.load(), 1) << "the refused turn must not get as far as its compaction";
  // The loser read the requirement either before the winner's claim (and lost the claim) or
  // after it (and found the attempt in progress); both refuse before any request.
  const auto refused = [](const std::vector<std::string>& chain) {
    return chain.size() == 2 && chain[0] == kCompactionRecoveryFailedClosed &&
           (chain[1] == kTier3AlreadyClaimedRefusal || chain[1] == kTier3InProgressRefusal);
  };
  const std::vector<std::string> claimed{std::string(kCompactionRecoveryFailedClosed), "summary failed"};
  EXPECT_TRUE((refused(chains[0]) && chains[1] == claimed) || (refused(chains[1]) && chains[0] == claimed))
      << ::testing::PrintToString(chains);
  EXPECT_EQ(state(), Tier3RecoveryState::Exhausted) << "the claimed attempt failed and is spent";
}

TEST_F(TurnStartCompactionTest, ATurnThatLosesTheClaimAfterReadingAPendingRequirementIsRefused) {
  require(session);
  auto first = agent_of(session);
  auto second = agent_of(session);
  const auto seen_first = pending_tier3_recovery_requirement(*first);
  const auto seen_second = pending_tier3_recovery_requirement(*second);
  ASSERT_EQ(seen_first->state, Tier3RecoveryState::Pending);
  ASSERT_EQ(seen_second->state, Tier3RecoveryState::Pending);

  Tier3ClaimGuard claim = claim_tier3_recovery_attempt(*first, seen_first->kind);
  EXPECT_TRUE(claim.holds_claim());
  EXPECT_THAT([&] { (void)claim_tier3_recovery_attempt(*second, seen_second->kind); },
              ::testing::ThrowsMessage<ov::Error>(::testing::StrEq(std::string(kTier3AlreadyClaimedRefusal))));
  EXPECT_EQ(state(), Tier3RecoveryState::InProgress) << "the loser leaves the winner's claim alone";
}

TEST_F(TurnStartCompactionTest, WithoutACompactionRunTheClaimingTurnFailsClosedAndTheNextRunsUnclaimed) {
  require(session);
  auto agent = agent_of(session);
  TurnStartCompaction start = turn_start_compaction(*agent, inputs());
  EXPECT_THAT(settle_error_chain(*agent, start), ElementsAre(std::string(kCompactionRecoveryFailedClosed),
                                                             std::string(ov::core::kCompactionNotBuiltError)));
  EXPECT_EQ(state(), Tier3RecoveryState::Exhausted);
  EXPECT_THAT(failed_events(), ::testing::SizeIs(1));

  TurnStartCompaction next = turn_start_compaction(*agent_of(session), inputs());
  EXPECT_FALSE(next.outcome.error.has_value()) << "an exhausted attempt lets turns run";
  EXPECT_FALSE(next.claim.holds_claim());
}

TEST_F(TurnStartCompactionTest, AClaimNotSettledByItsTurnIsExhaustedWhenTheTurnEnds) {
  require(session);
  CompactionOutcome applied;
  applied.summary_applied = true;
  ScopedCompactionRunner runner([&](AssistantAgent&, const ContextCompactionRequest&) { return applied; });
  auto agent = agent_of(session);
  struct Case {
    const char* name;
    std::function<void(TurnStartCompaction&)> turn;
  };
  const Case cases[] = {
      // The summary was applied but its checkpoint failed: the requirement was not cleared.
      {"checkpoint throws",
       [&](TurnStartCompaction& start) {
         EXPECT_THROW(settle_turn_start_outcome(*agent, start, [] { throw ov::Error("context revision conflict"); }),
                      ov::Error);
       }},
      // The turn is dropped (an exception, a cancellation) before it settles anything.
      {"turn abandoned", [](TurnStartCompaction&) { throw std::runtime_error("turn cancelled"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    require(session);
    try {
      TurnStartCompaction start = turn_start_compaction(*agent, inputs());
      ASSERT_TRUE(start.claim.holds_claim());
      EXPECT_EQ(state(), Tier3RecoveryState::InProgress);
      c.turn(start);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(state(), Tier3RecoveryState::Exhausted) << "an attempt left in progress locks the session for good";
    TurnStartCompaction next = turn_start_compaction(*agent_of(session), inputs());
    EXPECT_FALSE(next.outcome.error.has_value());
  }
}

TEST_F(TurnStartCompactionTest, AnAppliedSummarySettledByItsCheckpointIsNotExhausted) {
  require(session);
  CompactionOutcome applied;
  applied.summary_applied = true;
  applied.trigger = Tier3Trigger::RequiredAfterRecovery;
  applied.projection_mode = RequestProjectionMode::SummaryOnce;
  ScopedCompactionRunner runner([&](AssistantAgent&, const ContextCompactionRequest&) { return applied; });
  auto agent = agent_of(session);
  {
    auto writer = db->lock_writer();
    writer.db().exec("INSERT INTO session_tool_activation (session_id, tool_name, activated_at) VALUES ('" + session +
                     "', 'web_fetch', 't')");
  }
  std::vector<std::string> activated{"web_fetch"};
  TurnStartLabels labels;
  {
    TurnStartCompaction start = turn_start_compaction(*agent, inputs());
    labels = settle_turn_start_outcome(
        *agent, start,
        [&] {
          // The checkpoint clears the requirement with the new history.
          auto writer = db->lock_writer();
          ov::core::session::set_compaction_recovery_requirement(writer.db(), session, CompactionRecoveryChange::Clear);
        },
        &activated);
  }
  EXPECT_EQ(state(), std::nullopt);
  EXPECT_TRUE(labels.summary_applied);
  EXPECT_TRUE(labels.tools_reset);
  EXPECT_EQ(labels.trigger, Tier3Trigger::RequiredAfterRecovery);
  EXPECT_EQ(labels.projection_mode, RequestProjectionMode::SummaryOnce);
  EXPECT_THAT(activated, IsEmpty());
  EXPECT_EQ(db->lock_writer().db().execAndGet("SELECT count(*) FROM session_tool_activation").getInt(), 0);
  EXPECT_THAT(failed_events(), IsEmpty());

  // A new requirement after the turn is the next turn's to claim: the released guard did not
  // exhaust it.
  require(session);
  EXPECT_EQ(state(), Tier3RecoveryState::Pending);
}

TEST_F(TurnStartCompactionTest, AClaimedAttemptWithoutASummaryIsExhaustedWithOrWithoutTheFailedEvent) {
  struct Case {
    const char* name;
    CompactionRunKind kind;
    std::string reason;
    bool failed_event;
  };
  const Case cases[] = {
      {"summary timed out", CompactionRunKind::Performed, "summarization_timed_out", false},
      {"summary not applied", CompactionRunKind::Performed, "summarization_not_applied_sync_compaction_only", false},
      {"other performed reason", CompactionRunKind::Performed, "pruned", true},
      {"PreCompact hook blocked", CompactionRunKind::NotPerformed, "summarization_timed_out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(events_m);
      events.clear();
    }
    require(session);
    CompactionOutcome outcome;
    outcome.kind = c.kind;
    outcome.reason = c.reason;
    ScopedCompactionRunner runner([&](AssistantAgent&, const ContextCompactionRequest&) { return outcome; });
    auto agent = agent_of(session);
    TurnStartCompaction start = turn_start_compaction(*agent, inputs());
    EXPECT_FALSE(start.outcome.error.has_value());
    EXPECT_FALSE(start.claim.holds_claim());
    EXPECT_EQ(state(), Tier3RecoveryState::Exhausted);
    EXPECT_EQ(failed_events().size(), c.failed_event ? 1U : 0U);
  }
}

TEST_F(TurnStartCompactionTest, AnExhaustThatFindsNoRunningAttemptFailsTheTurn) {
  require(session);
  CompactionOutcome timed_out;
  timed_out.reason = "summarization_timed_out";
  timed_out.error = ov::core::CompactionError{"summary timed out", ov::core::FailureKind::Timeout};
  ScopedCompactionRunner runner([&](AssistantAgent&, const ContextCompactionRequest&) {
    // Something else settled the attempt while the summary ran.
    EXPECT_TRUE(ov::core::session::exhaust_tier3_automatic_attempt(*db, session));
    return timed_out;
  });
  auto agent = agent_of(session);
  TurnStartCompaction start = turn_start_compaction(*agent, inputs());
  ASSERT_TRUE(start.outcome.error.has_value());
  EXPECT_EQ(start.outcome.error->text,
            "cannot finalize failed Tier 3 recovery attempt: Tier 3 recovery attempt state conflict");
  EXPECT_EQ(start.outcome.error->kind, ov::core::FailureKind::Timeout) << "the outcome keeps its error kind";
  try {
    (void)settle_turn_start_outcome(*agent, start, [] {});
    FAIL() << "the turn must fail closed";
  } catch (const ov::Error& e) {
    EXPECT_EQ(std::string(e.what()), kCompactionRecoveryFailedClosed);
    const auto* cause = ov::find_in_chain<ov::core::ProviderCallError>(e);
    ASSERT_NE(cause, nullptr) << "a classified cause stays readable for the classifier";
    EXPECT_EQ(cause->kind(), ov::core::FailureKind::Timeout);
  }
}

TEST_F(TurnStartCompactionTest, ContinuationTurnsAndAttemptsInProgress) {
  std::atomic<int> compactions{0};
  ScopedCompactionRunner runner([&](AssistantAgent&, const ContextCompactionRequest&) {
    ++compactions;
    return CompactionOutcome{};
  });
  auto agent = agent_of(session);

  // A continuation turn with a claimable capacity requirement recovers through projection.
  const std::string plan_session = session;
  {
    auto writer = db->lock_writer();
    writer.db().exec(
        "INSERT INTO session_context_compaction_recovery (session_id, tier3_required, automatic_attempt_exhausted, "
        "automatic_attempt_in_progress, reason, requirement_kind, required_at, updated_at) VALUES ('" +
        plan_session + "', 1, 0, 0, 'history_pressure_after_tier4', 'capacity_projection', 't', 't')");
  }
  TurnStartCompaction continuation = turn_start_compaction(*agent, inputs(/*continuation=*/true));
  EXPECT_FALSE(continuation.outcome.error.has_value());
  EXPECT_EQ(continuation.outcome.projection_mode, RequestProjectionMode::CapacityRecovery);
  EXPECT_EQ(compactions.load(), 0);
  EXPECT_EQ(state(), Tier3RecoveryState::Pending) << "a continuation turn never claims";

  // With the attempt in progress every turn is refused, continuation or not.
  ASSERT_TRUE(ov::core::session::claim_tier3_automatic_attempt(*db, session));
  for (const bool cont : {false, true}) {
    SCOPED_TRACE(cont ? "continuation" : "new turn");
    TurnStartCompaction start = turn_start_compaction(*agent, inputs(cont));
    ASSERT_TRUE(start.outcome.error.has_value());
    EXPECT_EQ(start.outcome.error->text, kTier3InProgressRefusal);
  }
  EXPECT_EQ(compactions.load(), 0);
  EXPECT_EQ(state(), Tier3RecoveryState::InProgress) << "a refused turn does not touch another turn's claim";

  // Without a requirement a continuation turn keeps its prefix and runs no compaction.
  ASSERT_TRUE(ov::core::session::exhaust_tier3_automatic_attempt(*db, session));
  TurnStartCompaction plain = turn_start_compaction(*agent, inputs(true));
  EXPECT_EQ(plain.outcome.projection_mode, RequestProjectionMode::KeepPrefix);
  EXPECT_EQ(compactions.load(), 0);
}

TEST_F(TurnStartCompactionTest, IncognitoSessionsClaimThroughTheRegistry) {
  const std::string incognito = ov::core::session::create_session(*db, "ov-main").id;
  db->lock_writer().db().exec("UPDATE sessions SET incognito = 1 WHERE id = '" + incognito + "'");
  auto agent = agent_of(incognito);
  ASSERT_TRUE(agent->is_incognito());
  auto& registry = ov::core::session::IncognitoTier3Registry::shared();
  registry.require(incognito, Tier3RequirementKind::CapacityProjection);
  {
    TurnStartCompaction start = turn_start_compaction(*agent, inputs());
    ASSERT_TRUE(start.outcome.error.has_value()) << "no compaction is built to produce the summary";
    EXPECT_EQ(registry.find(incognito)->state, Tier3RecoveryState::Exhausted);
  }
  registry.require(incognito, Tier3RequirementKind::CapacityProjection);
  ASSERT_TRUE(registry.claim(incognito));
  TurnStartCompaction refused = turn_start_compaction(*agent, inputs());
  ASSERT_TRUE(refused.outcome.error.has_value());
  EXPECT_EQ(refused.outcome.error->text, kTier3InProgressRefusal);
  registry.remove(incognito);
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
