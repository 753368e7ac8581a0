#include "ov/core/session/compaction_recovery.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

constexpr const char* kBindFailure =
    "capacity-projection Tier 3 requirement could not bind to committed request plan";

// The stored row of a session, as text, so that a test can compare what was kept.
struct Row {
  std::string kind;
  int exhausted = 0;
  int in_progress = 0;
  std::optional<std::string> plan;
  std::optional<std::int64_t> generation;
  std::string required_at;
  std::optional<std::string> last_attempt_at;
  std::string reason;
};

class CompactionRecoveryTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  std::string session = create_session(*db, "ov-main").id;

  void require(std::string_view id, CompactionRecoveryChange change) {
    auto w = db->lock_writer();
    ov::sqlite::in_transaction(w.db(), [&] { set_compaction_recovery_requirement(w.db(), id, change); });
  }

  void require_capacity(std::string_view id, std::string_view plan, std::int64_t generation) {
    auto w = db->lock_writer();
    ov::sqlite::in_transaction(w.db(), [&] { require_capacity_projection_tier3(w.db(), id, plan, generation); });
  }

  // Adds a request plan of `owner` in `state`, projected from the session's current versions,
  // and advances its request sequence the way the request payload store does.
  void add_plan(std::string_view owner, std::string_view plan, std::string_view state = "context_committed") {
    auto w = db->lock_writer();
    SQLite::Statement insert(w.db(), R"sql(
INSERT INTO request_projection_plans (
  request_plan_id, session_id, branch_id, run_id, attempt_no, request_role, request_sequence,
  expected_canonical_generation, expected_context_revision, cache_identity_hash, provider_id,
  model_id, request_shape, writer_version, renderer_version, policy_fingerprint, counter_profile,
  payload_availability, projection_bytes, final_capacity_count_json, prepared_body_fingerprint,
  prepared_body_bytes, endpoint_kind, content_type, state, created_at, updated_at)
SELECT ?2, s.id, 'main', 'run-1', 0, 'side_query', v.last_request_sequence,
  v.canonical_generation, s.context_revision, 'cache', 'provider', 'model', 'chat', 1, 1,
  'policy', 'counter', 'unavailable', 10, '{}', '0123456789abcdef0123456789abcdef', 10,
  'chat_completions', 'application/json', ?3, 't', 't'
FROM sessions s JOIN session_projection_versions v ON v.session_id = s.id WHERE s.id = ?1
)sql");
    insert.bind(1, std::string(owner));
    insert.bind(2, std::string(plan));
    insert.bind(3, std::string(state));
    ASSERT_EQ(insert.exec(), 1);
    SQLite::Statement bump(w.db(),
                           "UPDATE session_projection_versions SET last_request_sequence = last_request_sequence + 1 "
                           "WHERE session_id = ?1");
    bump.bind(1, std::string(owner));
    bump.exec();
  }

  std::optional<Row> row(std::string_view id) {
    auto w = db->lock_writer();
    SQLite::Statement q(w.db(), R"sql(
SELECT requirement_kind, automatic_attempt_exhausted, automatic_attempt_in_progress,
  source_request_plan_id, source_canonical_generation, required_at, last_automatic_attempt_at, reason
FROM session_context_compaction_recovery WHERE session_id = ?1
)sql");
    q.bind(1, std::string(id));
    if (!q.executeStep()) return std::nullopt;
    Row r;
    r.kind = q.getColumn(0).getString();
    r.exhausted = q.getColumn(1).getInt();
    r.in_progress = q.getColumn(2).getInt();
    if (!q.getColumn(3).isNull()) r.plan = q.getColumn(3).getString();
    if (!q.getColumn(4).isNull()) r.generation = q.getColumn(4).getInt64();
    r.required_at = q.getColumn(5).getString();
    if (!q.getColumn(6).isNull()) r.last_attempt_at = q.getColumn(6).getString();
    r.reason = q.getColumn(7).getString();
    return r;
  }

  // Marks the stored times so that a test can tell a kept value from a renewed one.
  void stamp_times(std::string_view id) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(),
                         "UPDATE session_context_compaction_recovery SET required_at = 'old-required', "
                         "last_automatic_attempt_at = CASE WHEN last_automatic_attempt_at IS NULL THEN NULL "
                         "ELSE 'old-attempt' END WHERE session_id = ?1");
    st.bind(1, std::string(id));
    st.exec();
  }

  void make_incognito(std::string_view id) {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), "UPDATE sessions SET incognito = 1 WHERE id = ?1");
    st.bind(1, std::string(id));
    st.exec();
  }
};

TEST_F(CompactionRecoveryTest, EmergencyRequirementIsRecordedPendingAndRenewedOverAnyEarlierState) {
  require(session, CompactionRecoveryChange::Keep);
  EXPECT_FALSE(row(session));

  require(session, CompactionRecoveryChange::RequireEmergencyOverflow);
  EXPECT_EQ(load_tier3_recovery_state(*db, session),
            (Tier3Requirement{Tier3RequirementKind::EmergencyOverflow, Tier3RecoveryState::Pending}));
  auto first = row(session);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, "history_pressure_after_tier4");
  EXPECT_FALSE(first->plan);
  EXPECT_FALSE(first->generation);
  EXPECT_FALSE(first->last_attempt_at);

  // An exhausted attempt of a capacity requirement: a new overflow replaces it entirely.
  require(session, CompactionRecoveryChange::Clear);
  add_plan(session, "plan-a");
  require_capacity(session, "plan-a", 3);
  ASSERT_TRUE(claim_tier3_automatic_attempt(*db, session));
  ASSERT_TRUE(exhaust_tier3_automatic_attempt(*db, session));
  stamp_times(session);
  require(session, CompactionRecoveryChange::RequireEmergencyOverflow);
  auto renewed = row(session);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->kind, "emergency_overflow");
  EXPECT_EQ(renewed->exhausted, 0);
  EXPECT_EQ(renewed->in_progress, 0);
  EXPECT_FALSE(renewed->plan);
  EXPECT_FALSE(renewed->generation);
  EXPECT_NE(renewed->required_at, "old-required");
  EXPECT_FALSE(renewed->last_attempt_at);
  EXPECT_EQ(tier3_recovery_status(*db, session), Tier3RecoveryState::Pending);

  require(session, CompactionRecoveryChange::Clear);
  EXPECT_FALSE(row(session));
  EXPECT_EQ(load_tier3_recovery_state(*db, session), std::nullopt);
  EXPECT_EQ(tier3_recovery_status(*db, session), std::nullopt);
}

TEST_F(CompactionRecoveryTest, RequirementRollsBackWithTheCallersTransaction) {
  auto w = db->lock_writer();
  EXPECT_THROW(ov::sqlite::in_transaction(w.db(),
                                          [&] {
                                            set_compaction_recovery_requirement(
                                                w.db(), session, CompactionRecoveryChange::RequireEmergencyOverflow);
                                            throw ov::Error("the context write failed");
                                          }),
               ov::Error);
  SQLite::Statement q(w.db(), "SELECT COUNT(*) FROM session_context_compaction_recovery");
  q.executeStep();
  EXPECT_EQ(q.getColumn(0).getInt(), 0);
}

TEST_F(CompactionRecoveryTest, IncognitoAndMissingSessionsNeverGetARequirement) {
  // The plan is committed while the session is plain: an incognito session cannot take one.
  const std::string incognito = create_session(*db, "ov-main").id;
  add_plan(incognito, "plan-i");
  make_incognito(incognito);

  EXPECT_NO_THROW(require(incognito, CompactionRecoveryChange::RequireEmergencyOverflow));
  EXPECT_NO_THROW(require("no-such-session", CompactionRecoveryChange::RequireEmergencyOverflow));
  EXPECT_THAT([&] { require_capacity(incognito, "plan-i", 1); }, ThrowsMessage<ov::Error>(HasSubstr(kBindFailure)));
  EXPECT_FALSE(row(incognito));
  EXPECT_FALSE(row("no-such-session"));
  EXPECT_EQ(tier3_recovery_status(*db, incognito), std::nullopt);
  EXPECT_FALSE(claim_tier3_automatic_attempt(*db, incognito));

  // A session that became incognito after its requirement was recorded reads as having none,
  // and its attempt cannot be claimed.
  require(session, CompactionRecoveryChange::RequireEmergencyOverflow);
  make_incognito(session);
  EXPECT_TRUE(row(session));
  EXPECT_EQ(load_tier3_recovery_state(*db, session), std::nullopt);
  EXPECT_FALSE(claim_tier3_automatic_attempt(*db, session));
}

TEST_F(CompactionRecoveryTest, CapacityRequirementBindsOnlyToACommittedPlanOfTheSession) {
  const std::string other = create_session(*db, "ov-main").id;
  add_plan(other, "plan-other");
  add_plan(session, "plan-prepared", "prepared");
  add_plan(session, "plan-ok");
  const struct {
    const char* name;
    const char* plan;
  } refused[] = {
      {"unknown plan", "plan-missing"},
      {"plan of another session", "plan-other"},
      {"plan not yet committed", "plan-prepared"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { require_capacity(session, c.plan, 1); }, ThrowsMessage<ov::Error>(HasSubstr(kBindFailure)));
    EXPECT_FALSE(row(session));
  }

  require_capacity(session, "plan-ok", 1);
  auto bound = row(session);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->kind, "capacity_projection");
  EXPECT_EQ(bound->plan, "plan-ok");
  EXPECT_EQ(bound->generation, 1);
  EXPECT_EQ(tier3_recovery_status(*db, session), Tier3RecoveryState::Pending);

  // A refused binding leaves an existing requirement as it was.
  EXPECT_THROW(require_capacity(session, "plan-other", 2), ov::Error);
  EXPECT_EQ(row(session)->plan, "plan-ok");
  EXPECT_EQ(row(session)->generation, 1);
}

TEST_F(CompactionRecoveryTest, CapacityNeverDowngradesAnEmergencyRequirement) {
  require(session, CompactionRecoveryChange::RequireEmergencyOverflow);
  ASSERT_TRUE(claim_tier3_automatic_attempt(*db, session));
  stamp_times(session);
  add_plan(session, "plan-a");
  require_capacity(session, "plan-a", 4);

  auto kept = row(session);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, "emergency_overflow");
  EXPECT_EQ(kept->in_progress, 1);
  EXPECT_EQ(kept->exhausted, 0);
  EXPECT_FALSE(kept->plan);
  EXPECT_FALSE(kept->generation);
  EXPECT_EQ(kept->required_at, "old-required");
  EXPECT_EQ(kept->last_attempt_at, "old-attempt");
  EXPECT_EQ(load_tier3_recovery_state(*db, session),
            (Tier3Requirement{Tier3RequirementKind::EmergencyOverflow, Tier3RecoveryState::InProgress}));
}

TEST_F(CompactionRecoveryTest, CapacityOfTheSameGenerationKeepsTheAttemptAndAnotherGenerationResetsIt) {
  add_plan(session, "plan-7a");
  require_capacity(session, "plan-7a", 7);
  ASSERT_TRUE(claim_tier3_automatic_attempt(*db, session));
  ASSERT_TRUE(exhaust_tier3_automatic_attempt(*db, session));
  stamp_times(session);

  add_plan(session, "plan-7b");
  require_capacity(session, "plan-7b", 7);
  auto same = row(session);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->kind, "capacity_projection");
  EXPECT_EQ(same->exhausted, 1);
  EXPECT_EQ(same->in_progress, 0);
  EXPECT_EQ(same->plan, "plan-7a");
  EXPECT_EQ(same->generation, 7);
  EXPECT_EQ(same->required_at, "old-required");
  EXPECT_EQ(same->last_attempt_at, "old-attempt");
  EXPECT_EQ(tier3_recovery_status(*db, session), Tier3RecoveryState::Exhausted);
  EXPECT_FALSE(claim_tier3_automatic_attempt(*db, session)) << "an exhausted attempt is not retried";

  add_plan(session, "plan-8");
  require_capacity(session, "plan-8", 8);
  auto next = row(session);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "capacity_projection");
  EXPECT_EQ(next->exhausted, 0);
  EXPECT_EQ(next->in_progress, 0);
  EXPECT_EQ(next->plan, "plan-8");
  EXPECT_EQ(next->generation, 8);
  EXPECT_NE(next->required_at, "old-required");
  EXPECT_FALSE(next->last_attempt_at);
  EXPECT_TRUE(claim_tier3_automatic_attempt(*db, session));
}

TEST_F(CompactionRecoveryTest, AutomaticAttemptIsClaimedOnceAndOnlyARunningAttemptIsExhausted) {
  EXPECT_FALSE(claim_tier3_automatic_attempt(*db, session)) << "no requirement";
  EXPECT_FALSE(exhaust_tier3_automatic_attempt(*db, session)) << "no requirement";

  require(session, CompactionRecoveryChange::RequireEmergencyOverflow);
  EXPECT_FALSE(exhaust_tier3_automatic_attempt(*db, session)) << "pending, not running";
  EXPECT_EQ(tier3_recovery_status(*db, session), Tier3RecoveryState::Pending);

  EXPECT_TRUE(claim_tier3_automatic_attempt(*db, session));
  EXPECT_TRUE(row(session)->last_attempt_at);
  EXPECT_EQ(tier3_recovery_status(*db, session), Tier3RecoveryState::InProgress);
  EXPECT_FALSE(claim_tier3_automatic_attempt(*db, session)) << "already in progress";

  EXPECT_TRUE(exhaust_tier3_automatic_attempt(*db, session));
  EXPECT_EQ(tier3_recovery_status(*db, session), Tier3RecoveryState::Exhausted);
  EXPECT_FALSE(exhaust_tier3_automatic_attempt(*db, session)) << "already exhausted";
  EXPECT_FALSE(claim_tier3_automatic_attempt(*db, session)) << "exhausted until a new requirement";

  require(session, CompactionRecoveryChange::RequireEmergencyOverflow);
  EXPECT_TRUE(claim_tier3_automatic_attempt(*db, session));
}

TEST_F(CompactionRecoveryTest, RacingClaimsGetExactlyOneWinner) {
  require(session, CompactionRecoveryChange::RequireEmergencyOverflow);
  std::atomic<int> winners{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (claim_tier3_automatic_attempt(*db, session)) ++winners;
    });
  }
  threads.clear();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(CompactionRecoveryTest, InterruptedAttemptsAreSettledAsExhaustedAndOthersAreLeftAlone) {
  const std::string running = session;
  const std::string pending = create_session(*db, "ov-main").id;
  const std::string exhausted = create_session(*db, "ov-main").id;
  for (const std::string& id : {running, pending, exhausted}) {
    require(id, CompactionRecoveryChange::RequireEmergencyOverflow);
  }
  ASSERT_TRUE(claim_tier3_automatic_attempt(*db, running));
  ASSERT_TRUE(claim_tier3_automatic_attempt(*db, exhausted));
  ASSERT_TRUE(exhaust_tier3_automatic_attempt(*db, exhausted));

  EXPECT_EQ(exhaust_interrupted_tier3_attempts(*db), std::vector<std::string>{running});
  EXPECT_EQ(tier3_recovery_status(*db, running), Tier3RecoveryState::Exhausted);
  EXPECT_EQ(tier3_recovery_status(*db, pending), Tier3RecoveryState::Pending);
  EXPECT_EQ(tier3_recovery_status(*db, exhausted), Tier3RecoveryState::Exhausted);
  EXPECT_TRUE(exhaust_interrupted_tier3_attempts(*db).empty()) << "nothing left in progress";
  // The requirement itself stays: the session's next turn compacts unclaimed.
  EXPECT_EQ(load_tier3_recovery_state(*db, running)->kind, Tier3RequirementKind::EmergencyOverflow);
}

TEST(IncognitoTier3RegistryTest, ClaimAndExhaustFollowTheAttemptStates) {
  IncognitoTier3Registry registry;
  EXPECT_FALSE(registry.claim("s")) << "no entry";
  EXPECT_FALSE(registry.exhaust("s")) << "no entry";
  registry.require("s", Tier3RequirementKind::CapacityProjection);
  EXPECT_EQ(registry.find("s"),
            (Tier3Requirement{Tier3RequirementKind::CapacityProjection, Tier3RecoveryState::Pending}));
  EXPECT_FALSE(registry.exhaust("s")) << "pending, not claimed";
  EXPECT_TRUE(registry.claim("s"));
  EXPECT_FALSE(registry.claim("s")) << "claimed once";
  EXPECT_TRUE(registry.exhaust("s"));
  EXPECT_EQ(registry.find("s")->state, Tier3RecoveryState::Exhausted);
  EXPECT_FALSE(registry.claim("s")) << "exhausted";
  registry.remove("s");
  EXPECT_FALSE(registry.find("s").has_value());
}

TEST(IncognitoTier3RegistryTest, RacingClaimsGetExactlyOneWinner) {
  IncognitoTier3Registry registry;
  registry.require("s", Tier3RequirementKind::EmergencyOverflow);
  std::atomic<int> winners{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (registry.claim("s")) ++winners;
    });
  }
  threads.clear();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace ov::core::session
