// The durable transitions of request plans and the per-turn plan ledger, on a real sessions.db.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ov/core/session/request_plans.hpp"
#include "ov/testing/error_of.hpp"
#include "request_payload_fixture.hpp"

namespace ov::core::session::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class PlanTransitionTest : public RequestPayloadTest {
 protected:
  // The plan "plan-1" of run-1 with a stored body, context committed; returns its payload id.
  std::string committed_plan(const std::string& role = "main_continuation") {
    const std::string payload = store_payload("plan-1");
    const PersistedRequestPlan stored = persist_prepared_request_plan(*db, prepared("plan-1", "run-1", role, payload));
    EXPECT_EQ(stored.plan.state, "context_committed");
    return payload;
  }
};

TEST_F(PlanTransitionTest, ARequestThatWasAnsweredEndsTerminalAndReleasesItsBody) {
  const std::string payload = committed_plan();
  claim_request_dispatch(*db, session, "plan-1", claim_for());
  mark_request_response_started(*db, session, "plan-1",
                                {.provider_request_id = "req-9", .response_provider_attempt = 2, .response_status = 200});
  EXPECT_EQ(mark_request_terminal(*db, session, "plan-1", RequestTerminalOutcome::Success),
            std::optional(PayloadReleaseResult::Released));

  auto w = db->lock_writer();
  const std::optional<RequestPlanRecord> plan = load_request_plan(w.db(), "plan-1");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->state, "terminal");
  EXPECT_EQ(plan->terminal_outcome, "success");
  EXPECT_EQ(plan->request_attempt_id, "attempt-1");
  EXPECT_EQ(plan->provider_request_id, "req-9");
  EXPECT_EQ(plan->response_provider_attempt, 2);
  EXPECT_EQ(plan->response_status, 200);
  EXPECT_TRUE(plan->dispatch_started_at.has_value());
  SQLite::Statement object(w.db(), "SELECT object_state || '/' || scrub_reason FROM request_payload_objects");
  ASSERT_TRUE(object.executeStep());
  EXPECT_EQ(object.getColumn(0).getString(), "scrub_pending/request_terminal");
}

TEST_F(PlanTransitionTest, RefusedTransitionsChangeNothing) {
  const std::string payload = committed_plan();
  RequestDispatchClaim other_type = claim_for();
  other_type.content_type = "Application/json";
  RequestDispatchClaim bad_fingerprint = claim_for();
  bad_fingerprint.prepared_body_fingerprint = "xyz";
  RequestDispatchClaim other_size = claim_for();
  other_size.prepared_body_bytes += 1;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
    std::string setup = {};
    std::string undo = {};
  };
  const Case before_claim[] = {
      {"content type differing by case", [&] { claim_request_dispatch(*db, session, "plan-1", other_type); },
       "request dispatch claim lost its state/version/body CAS"},
      {"other body size", [&] { claim_request_dispatch(*db, session, "plan-1", other_size); },
       "request dispatch claim lost its state/version/body CAS"},
      {"malformed fingerprint", [&] { claim_request_dispatch(*db, session, "plan-1", bad_fingerprint); },
       "prepared_body_fingerprint must be a 32-128 character hexadecimal keyed fingerprint"},
      {"context moved on", [&] { claim_request_dispatch(*db, session, "plan-1", claim_for()); },
       "request dispatch claim lost its state/version/body CAS",
       "UPDATE sessions SET context_revision = 1", "UPDATE sessions SET context_revision = 0"},
      {"response before the claim",
       [&] { mark_request_response_started(*db, session, "plan-1", {.response_provider_attempt = 1, .response_status = 200}); },
       "request response-start transition lost its dispatch CAS"},
      {"send-unknown before the claim", [&] { mark_request_send_unknown(*db, session, "plan-1", std::nullopt); },
       "request send-unknown transition lost its dispatch CAS"},
      {"terminal before the claim",
       [&] { mark_request_terminal(*db, session, "plan-1", RequestTerminalOutcome::ProviderRejected); },
       "request terminal transition requires response-start proof"},
      {"pre-send cancellation",
       [&] { mark_request_terminal(*db, session, "plan-1", RequestTerminalOutcome::CancelledBeforeSend); },
       "pre-send cancellation must supersede the unsent request plan"},
      {"empty send-unknown reason", [&] { mark_request_send_unknown(*db, session, "plan-1", ""); },
       "send_unknown_reason cannot be empty"},
  };
  for (const Case& c : before_claim) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) exec(c.setup);
    const std::string before = everything();
    EXPECT_EQ(error_of(c.call), c.error);
    EXPECT_EQ(everything(), before);
    if (!c.undo.empty()) exec(c.undo);
  }

  claim_request_dispatch(*db, session, "plan-1", claim_for());
  const Case after_claim[] = {
      {"status 99", [&] { mark_request_response_started(*db, session, "plan-1", {.response_status = 99}); },
       "response status must be an HTTP status code"},
      {"status 600", [&] { mark_request_response_started(*db, session, "plan-1", {.response_status = 600}); },
       "response status must be an HTTP status code"},
      {"empty provider request id",
       [&] { mark_request_response_started(*db, session, "plan-1", {.provider_request_id = "", .response_status = 200}); },
       "provider_request_id cannot be empty"},
      {"supersede after the claim", [&] { supersede_request_plan(*db, session, "plan-1"); },
       "request plan is not provably unsent"},
      {"a second claim", [&] { claim_request_dispatch(*db, session, "plan-1", claim_for("attempt-2")); },
       "request dispatch claim lost its state/version/body CAS"},
  };
  for (const Case& c : after_claim) {
    SCOPED_TRACE(c.name);
    const std::string before = everything();
    EXPECT_EQ(error_of(c.call), c.error);
    EXPECT_EQ(everything(), before);
  }
  EXPECT_EQ(object_of(payload), "live/stored/committed/retained/-");
}

TEST_F(PlanTransitionTest, StatusesAtTheEdgesOfHttpAreAccepted) {
  for (const std::uint16_t status : {std::uint16_t{100}, std::uint16_t{599}}) {
    SCOPED_TRACE(status);
    exec("DELETE FROM request_payload_objects; DELETE FROM request_payload_reservations; "
         "DELETE FROM request_payload_owners; DELETE FROM request_projection_plans");
    committed_plan();
    claim_request_dispatch(*db, session, "plan-1", claim_for());
    mark_request_response_started(*db, session, "plan-1", {.response_provider_attempt = 0, .response_status = status});
    EXPECT_EQ(text("SELECT response_status || '/' || COALESCE(provider_request_id, 'none') FROM request_projection_plans"),
              std::to_string(status) + "/none");
  }
}

TEST_F(PlanTransitionTest, AnUncertainSendHoldsItsBodyAndCannotEndTerminal) {
  const std::string payload = committed_plan();
  claim_request_dispatch(*db, session, "plan-1", claim_for());
  mark_request_send_unknown(*db, session, "plan-1", std::nullopt);
  EXPECT_EQ(plan_state("plan-1"), "send_unknown/transport_interrupted_before_response_proof");
  EXPECT_EQ(owner_of("plan-1"), "send_unknown");
  EXPECT_EQ(object_of(payload), "live/stored/committed/retained/-");

  const std::string before = everything();
  EXPECT_EQ(error_of([&] { mark_request_terminal(*db, session, "plan-1", RequestTerminalOutcome::Success); }),
            "request terminal transition requires response-start proof");
  EXPECT_EQ(everything(), before);
  // The branch's next main request waits for a manual retry.
  EXPECT_EQ(error_of([&] { persist_prepared_request_plan(*db, prepared("plan-2")); }),
            "another main request plan is still active");
  EXPECT_EQ(everything(), before);
}

TEST_F(PlanTransitionTest, ASupersededPlanDropsItsRecoveryRequirementUnlessItsAttemptRuns) {
  for (const bool attempt_running : {false, true}) {
    SCOPED_TRACE(attempt_running ? "attempt running" : "no attempt");
    exec("DELETE FROM session_context_compaction_recovery; DELETE FROM request_payload_objects; "
         "DELETE FROM request_payload_reservations; DELETE FROM request_payload_owners; "
         "DELETE FROM request_projection_plans");
    const std::string payload = store_payload("plan-1");
    PreparedRequestPlan p = prepared("plan-1", "run-1", "main_continuation", payload);
    p.compaction_recovery = true;
    persist_prepared_request_plan(*db, p);
    ASSERT_EQ(number("SELECT COUNT(*) FROM session_context_compaction_recovery"), 1);
    if (attempt_running) exec("UPDATE session_context_compaction_recovery SET automatic_attempt_in_progress = 1");

    EXPECT_EQ(supersede_request_plan(*db, session, "plan-1"), std::optional(PayloadReleaseResult::Released));
    EXPECT_EQ(plan_state("plan-1"), "superseded/superseded_before_dispatch");
    EXPECT_EQ(object_of(payload), "scrub_pending/stored/committed/release_pending/request_superseded");
    EXPECT_EQ(number("SELECT COUNT(*) FROM session_context_compaction_recovery"), attempt_running ? 1 : 0);
  }
}

TEST_F(PlanTransitionTest, DecodingStopsAtTheFirstColumnOutOfRange) {
  committed_plan();
  struct Case {
    std::string column;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"response_status", "70000", "projection column 39 is not a valid u16: integer outside u16 range in projection column"},
      {"attempt_no", "-1", "projection column 4 is not a valid u32: integer outside u32 range in projection column"},
      {"writer_version", "4294967296",
       "projection column 15 is not a valid u32: integer outside u32 range in projection column"},
      {"prepared_body_bytes", "-1",
       "projection column 29 is not a valid u64: negative integer in unsigned projection column"},
      {"state", "'done'", "projection column 32 is not a valid RequestProjectionPlanState: "
                          "invalid RequestProjectionPlanState: done"},
      {"request_role", "'Main_Continuation'", "projection column 5 is not a valid RequestProjectionRole: "
                                               "invalid RequestProjectionRole: Main_Continuation"},
      {"payload_availability", "'gone'", "projection column 24 is not a valid ExactPayloadAvailability: "
                                         "invalid ExactPayloadAvailability: gone"},
  };
  auto w = db->lock_writer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // The stored row with one column replaced, as a broken database would return it.
    std::string columns = kRequestPlanColumns;
    const std::string needle = c.column + ",";
    const std::size_t at = (", " + columns + ",").find(" " + needle);
    ASSERT_NE(at, std::string::npos);
    columns.replace(at - 1, c.column.size(), c.value);  // `at` counts the ", " put in front
    SQLite::Statement row(w.db(), "SELECT " + columns + " FROM request_projection_plans");
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(ov::testing::error_of([&] { decode_request_projection_plan_row(row); }), c.error);
  }
  SQLite::Statement row(w.db(), std::string("SELECT ") + kRequestPlanColumns + " FROM request_projection_plans");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(decode_request_projection_plan_row(row).state, "context_committed");
}

TEST_F(PlanTransitionTest, TheContextFenceNeedsAFreshPreparedPlanOfTheCurrentVersion) {
  auto w = db->lock_writer();
  RequestPlanRecord plan = prepared("plan-1").plan;
  insert_prepared_request_plan(w.db(), plan);
  w.db().exec("UPDATE sessions SET context_revision = 4 WHERE id = '" + session + "'");
  EXPECT_EQ(ov::testing::error_of([&] { commit_request_plan_context(w.db(), session, "plan-1"); }),
            "request context fence is stale: expected RequestProjectionVersion { context_revision: 0, "
            "canonical_generation: 0 }, current RequestProjectionVersion { context_revision: 4, "
            "canonical_generation: 0 }");
  w.db().exec("UPDATE sessions SET context_revision = 0 WHERE id = '" + session + "'");
  commit_request_plan_context(w.db(), session, "plan-1");
  EXPECT_EQ(ov::testing::error_of([&] { commit_request_plan_context(w.db(), session, "plan-1"); }),
            "new request plan lost its prepared state");
}

TEST(RequestPlanTexts, EnumerationsParseExactlyAndVersionsPrintTheirFields) {
  EXPECT_EQ(parse_request_projection_plan_state("send_unknown"), RequestProjectionPlanState::SendUnknown);
  EXPECT_EQ(parse_request_projection_role("tier3_summary_input"), RequestProjectionRole::Tier3SummaryInput);
  EXPECT_EQ(parse_exact_payload_availability("lost"), ExactPayloadAvailability::Lost);
  EXPECT_EQ(ov::testing::error_of([] { parse_request_projection_plan_state("Prepared"); }),
            "invalid RequestProjectionPlanState: Prepared");
  EXPECT_EQ(to_string(RequestProjectionVersion{3, 1}),
            "RequestProjectionVersion { context_revision: 3, canonical_generation: 1 }");
}

class PlanLedgerTest : public RequestPayloadTest {};

TEST_F(PlanLedgerTest, PrepareRefusalsWriteNothing) {
  RequestPlanLedger ledger(db, session);
  ledger.prepare_request_plan(prepared("main-1"), 1);
  ledger.claim_request_dispatch("main-1", claim_for());
  ledger.mark_request_send_unknown("main-1", std::nullopt);
  struct Case {
    const char* name;
    std::function<void(PreparedRequestPlan&, std::uint32_t&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"body one byte short", [](PreparedRequestPlan& p, std::uint32_t&) { p.body.pop_back(); },
       "prepared request body length changed: planned 27, actual 26"},
      {"other body of the same size",
       [](PreparedRequestPlan& p, std::uint32_t&) { p.body = R"({"messages":[],"model":"n"})"; },
       "prepared request body fingerprint changed before staging"},
      {"before the first attempt", [](PreparedRequestPlan&, std::uint32_t& attempt) { attempt = 0; },
       "cannot prepare a Provider request before the stream attempt begins"},
      {"same id again", [](PreparedRequestPlan& p, std::uint32_t&) { p.plan.request_plan_id = "main-1"; },
       "request plan already exists: main-1"},
      {"second main plan of the attempt", [](PreparedRequestPlan&, std::uint32_t&) {},
       "another main Provider request plan is still active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedRequestPlan p = prepared("main-2");
    std::uint32_t attempt = 1;
    c.change(p, attempt);
    const std::string before = everything();
    EXPECT_EQ(error_of([&] { ledger.prepare_request_plan(p, attempt); }), c.error);
    EXPECT_EQ(everything(), before);
  }
  // An auxiliary request beside the ambiguous main one is fine and takes the next sequence.
  const RequestPlanMirror side = ledger.prepare_request_plan(prepared("side-1", "run-1", "side_query"), 1);
  EXPECT_EQ(side.request_sequence, 2);
  EXPECT_EQ(ledger.highest_request_sequence(), 2);
  EXPECT_EQ(plan_state("side-1"), "context_committed/-");
  // A main plan of a later attempt passes the ledger but not the table while the branch's
  // ambiguous main request stands.
  EXPECT_EQ(error_of([&] { ledger.prepare_request_plan(prepared("main-3"), 2); }),
            "another main request plan is still active");
}

TEST_F(PlanLedgerTest, ACallThatTheTurnDoesNotKnowLeavesTheStoredPlanAlone) {
  RequestPlanLedger owner(db, session);
  const std::string payload = store_payload("plan-1");
  owner.prepare_request_plan(prepared("plan-1", "run-1", "main_continuation", payload), 1);

  // Another turn's ledger (or a call out of order) must not move the row it cannot follow.
  RequestPlanLedger stranger(db, session);
  const std::string before = everything();
  EXPECT_EQ(error_of([&] { stranger.claim_request_dispatch("plan-1", claim_for()); }), "unknown request plan: plan-1");
  EXPECT_EQ(error_of([&] { stranger.supersede_request_plan("plan-1"); }), "unknown request plan: plan-1");
  EXPECT_EQ(error_of([&] { owner.mark_request_response_started("plan-1", {.response_status = 200}); }),
            "request response started from an invalid state");
  RequestDispatchClaim other = claim_for();
  other.endpoint_kind = "responses";
  EXPECT_EQ(error_of([&] { owner.claim_request_dispatch("plan-1", other); }),
            "request dispatch claim does not match the prepared body/state");
  EXPECT_EQ(everything(), before);

  owner.claim_request_dispatch("plan-1", claim_for());
  owner.mark_request_response_started("plan-1", {.response_provider_attempt = 1, .response_status = 200});
  owner.mark_request_terminal("plan-1", RequestTerminalOutcome::ResponseIncomplete);
  EXPECT_EQ(plan_state("plan-1"), "terminal/response_incomplete");
  EXPECT_EQ(object_of(payload), "scrub_pending/stored/committed/release_pending/request_terminal");
  EXPECT_EQ(owner.mirror("plan-1")->phase, RequestPlanPhase::Terminal);
}

TEST_F(PlanLedgerTest, AnIncognitoTurnKeepsPlansAndBodiesInMemoryOnly) {
  const std::string incognito = create_session(*db, "ov-main").id;
  exec("UPDATE sessions SET incognito = 1 WHERE id = '" + incognito + "'");
  const std::string before = everything();
  RequestPlanLedger ledger(nullptr, incognito, 64);
  auto plan_of = [&](const std::string& id, const std::string& role) {
    PreparedRequestPlan p = prepared(id, "run-1", role);
    p.plan.session_id = incognito;
    return p;
  };

  // Sent, then uncertain: the body stays held and a terminal release cannot free it.
  const RequestPlanMirror main = ledger.prepare_request_plan(plan_of("main-1", "main_continuation"), 1);
  ASSERT_TRUE(main.exact_payload_id.has_value());
  EXPECT_EQ(main.request_sequence, 1);
  ledger.claim_request_dispatch("main-1", claim_for());
  ledger.mark_request_send_unknown("main-1", std::nullopt);
  EXPECT_EQ(ledger.ephemeral_payloads().entry_held(*main.exact_payload_id), std::optional<bool>(true));

  // Answered: the body leaves memory at the end.
  const RequestPlanMirror side = ledger.prepare_request_plan(plan_of("side-1", "side_query"), 1);
  EXPECT_EQ(side.request_sequence, 2);
  ledger.claim_request_dispatch("side-1", claim_for());
  ledger.mark_request_response_started("side-1", {.response_status = 200});
  ledger.mark_request_terminal("side-1", RequestTerminalOutcome::Success);
  EXPECT_EQ(ledger.ephemeral_payloads().entry_held(*side.exact_payload_id), std::nullopt);

  // Superseded before sending: released too. Without room a plan has no body at all.
  const RequestPlanMirror unsent = ledger.prepare_request_plan(plan_of("side-2", "side_query"), 1);
  ASSERT_TRUE(unsent.exact_payload_id.has_value());
  EXPECT_FALSE(ledger.prepare_request_plan(plan_of("side-3", "side_query"), 1).exact_payload_id.has_value());
  ledger.supersede_request_plan("side-2");
  EXPECT_EQ(ledger.ephemeral_payloads().entry_count(), 1u);
  EXPECT_EQ(ledger.ephemeral_payloads().bytes_in_use(), body.size());

  // A body released behind the plan's back cannot be held: reported after the phase moved.
  const RequestPlanMirror lost = ledger.prepare_request_plan(plan_of("side-4", "side_query"), 1);
  ASSERT_TRUE(lost.exact_payload_id.has_value());
  ledger.claim_request_dispatch("side-4", claim_for());
  ledger.ephemeral_payloads().release(*lost.exact_payload_id, "side-4");
  EXPECT_EQ(error_of([&] { ledger.mark_request_send_unknown("side-4", std::nullopt); }),
            "incognito send-unknown payload hold was lost");
  EXPECT_EQ(ledger.mirror("side-4")->phase, RequestPlanPhase::SendUnknown);
  // A plan without a body has nothing to hold.
  ledger.claim_request_dispatch("side-3", claim_for());
  EXPECT_NO_THROW(ledger.mark_request_send_unknown("side-3", std::nullopt));

  EXPECT_EQ(everything(), before);
}

}  // namespace
}  // namespace ov::core::session::testing
