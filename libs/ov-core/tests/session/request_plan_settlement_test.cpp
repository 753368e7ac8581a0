#include "ov/core/session/request_plan_settlement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "request_payload_fixture.hpp"
#include "stream_journal_fixture.hpp"

namespace ov::core::session::testing {
namespace {

using Settlement = MainRequestPlanSettlement;

class RequestPlanSettlementTest : public JournalTest {
 protected:
  // Settles in one transaction on the writer, as a commit does; returns the error text ("" on
  // success) and sets `changes` to the rows the call changed.
  std::string settle(const Settlement& settlement, std::uint32_t selected = 1,
                     std::optional<std::string> run_id = std::string("run-1")) {
    auto w = db->lock_writer();
    const int before = w.db().getTotalChanges();
    std::optional<std::string_view> run_view;
    if (run_id) run_view = *run_id;
    std::string error = error_of([&] {
      ov::sqlite::in_transaction(
          w.db(), [&] { settle_main_request_plans(w.db(), session, run_view, selected, settlement, "now"); },
          ov::sqlite::TransactionMode::Immediate);
    });
    changes = w.db().getTotalChanges() - before;
    return error;
  }

  // "state/outcome" of a plan.
  std::string plan_state(const std::string& id) {
    return text("SELECT state || '/' || COALESCE(terminal_outcome, '-') FROM request_projection_plans "
                "WHERE request_plan_id = '" + id + "'");
  }
  // "owner epoch object": the plan's payload owner state, its epoch state and its payload
  // object as state/retention/reason.
  std::string holdings(const std::string& id) {
    return text("SELECT owner_state FROM request_payload_owners WHERE owner_id = '" + id + "'") + " " +
           text("SELECT state FROM context_projection_epochs WHERE owner_request_plan_id = '" + id + "'") + " " +
           text("SELECT object_state || '/' || retention_state || '/' || COALESCE(scrub_reason, '-') "
                "FROM request_payload_objects WHERE owner_id = '" + id + "'");
  }
  std::string everything() {
    return dump("request_projection_plans") + dump("request_payload_owners") + dump("request_payload_objects") +
           dump("context_projection_epochs");
  }

  int changes = 0;
};

TEST_F(RequestPlanSettlementTest, ASuccessfulTurnEndsItsPlanOnceAndReleasesWhatItOwned) {
  insert_plan("p-1", "response_started");
  insert_plan_holdings("p-1");

  EXPECT_EQ(settle(Settlement{Settlement::Succeeded{1, "p-1"}}), "");
  EXPECT_EQ(plan_state("p-1"), "terminal/success");
  EXPECT_EQ(text("SELECT updated_at FROM request_projection_plans"), "now");
  EXPECT_EQ(holdings("p-1"), "active revoked scrub_pending/release_pending/request_terminal");

  // A repeated commit finds the plan settled and writes nothing.
  const std::string before = everything();
  EXPECT_EQ(settle(Settlement{Settlement::Succeeded{1, "p-1"}}), "");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(everything(), before);
}

TEST_F(RequestPlanSettlementTest, ASuccessfulSettlementRefusesWhatItCannotProve) {
  insert_plan("p-dispatching", "dispatching");
  insert_plan("p-earlier", "terminal", "main_continuation", "other-branch");
  insert_plan("p-started", "response_started", "main_continuation", "third-branch", 2);
  insert_plan_holdings("p-started");
  struct Case {
    const char* name;
    Settlement settlement;
    std::uint32_t selected;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not yet answered", {Settlement::Succeeded{1, "p-dispatching"}}, 1,
       "successful request plan requires response_started proof; found dispatching"},
      {"ended otherwise", {Settlement::Succeeded{1, "p-earlier"}}, 1,
       "successful request plan requires response_started proof; found terminal"},
      {"another attempt", {Settlement::Succeeded{2, "p-started"}}, 3,
       "successful request plan attempt 2 does not match selected attempt 3"},
      {"plan of another attempt", {Settlement::Succeeded{1, "p-started"}}, 1,
       "request plan p-started does not belong to run run-1 attempt 1"},
      {"unknown plan", {Settlement::Succeeded{1, "p-missing"}}, 1,
       "request plan p-missing does not belong to run run-1 attempt 1"},
      // Proven, but the dispatching plan of the run is still open: the whole settlement goes.
      {"a second open main plan", {Settlement::Succeeded{2, "p-started"}}, 2,
       "run run-1 has 1 additional nonterminal main request plan(s)"},
      {"no plan while one is open", {Settlement::NoPlan{}}, 1,
       "run run-1 has 2 additional nonterminal main request plan(s)"},
  };
  const std::string before = everything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settle(c.settlement, c.selected), c.error);
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(RequestPlanSettlementTest, AnInterruptedPlanEndsAsFarAsItsRequestGot) {
  struct Case {
    const char* name;
    const char* stored;
    InterruptedRequestKind kind;
    bool incomplete;
    const char* state;
    const char* holdings;
  };
  const std::vector<Case> cases = {
      {"unsent, prepared", "prepared", InterruptedRequestKind::Unsent, false, "superseded/interrupted_before_dispatch",
       "active revoked scrub_pending/release_pending/request_superseded"},
      {"unsent, committed", "context_committed", InterruptedRequestKind::Unsent, false,
       "superseded/interrupted_before_dispatch", "active revoked scrub_pending/release_pending/request_superseded"},
      // The provider may have it: the payload and the epoch stay, the owner says so.
      {"dispatch unknown", "dispatching", InterruptedRequestKind::DispatchUnknown, false,
       "send_unknown/dispatch_result_unknown", "send_unknown active live/retained/-"},
      {"response incomplete", "response_started", InterruptedRequestKind::ResponseStarted, true,
       "terminal/response_incomplete", "active revoked scrub_pending/release_pending/request_terminal"},
      {"cancelled after response", "response_started", InterruptedRequestKind::ResponseStarted, false,
       "terminal/cancelled_after_response", "active revoked scrub_pending/release_pending/request_terminal"},
      {"ambiguous", "send_unknown", InterruptedRequestKind::Ambiguous, false, "send_unknown/earlier",
       "active active live/retained/-"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a branch of its own, so that the earlier cases' plans are not in the way.
    const std::string id = "p-" + std::to_string(++n);
    insert_plan(id, c.stored, "main_continuation", "branch-" + id);
    insert_plan_holdings(id);
    const Settlement settlement{Settlement::Interrupted{1, id, c.kind, c.incomplete}};
    EXPECT_EQ(settle(settlement), "");
    EXPECT_EQ(plan_state(id), c.state);
    EXPECT_EQ(holdings(id), c.holdings);

    const std::string before = everything();
    EXPECT_EQ(settle(settlement), "");
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(everything(), before);
    // A plan left uncertain stays open: the next case must not find it.
    exec("DELETE FROM request_projection_plans WHERE request_plan_id = '" + id + "'");
  }
}

TEST_F(RequestPlanSettlementTest, AnInterruptedPlanInAnotherStateIsRefused) {
  struct Case {
    const char* name;
    const char* stored;
    InterruptedRequestKind kind;
    bool incomplete;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"unsent but dispatching", "dispatching", InterruptedRequestKind::Unsent, false,
       "interrupted request plan expected an unsent state; found dispatching"},
      {"unsent but superseded by another outcome", "superseded", InterruptedRequestKind::Unsent, false,
       "interrupted request plan expected an unsent state; found superseded"},
      {"dispatch unknown but answered", "response_started", InterruptedRequestKind::DispatchUnknown, false,
       "interrupted request plan expected dispatching; found response_started"},
      {"response started but prepared", "prepared", InterruptedRequestKind::ResponseStarted, true,
       "interrupted request plan expected response_started; found prepared"},
      {"response started but ended otherwise", "terminal", InterruptedRequestKind::ResponseStarted, false,
       "interrupted request plan expected response_started; found terminal"},
      {"ambiguous but dispatching", "dispatching", InterruptedRequestKind::Ambiguous, false,
       "ambiguous request must remain send_unknown; found dispatching"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p-" + std::to_string(++n);
    insert_plan(id, c.stored, "main_continuation", "branch-" + id);
    insert_plan_holdings(id);
    const std::string before = everything();
    EXPECT_EQ(settle(Settlement{Settlement::Interrupted{1, id, c.kind, c.incomplete}}), c.error);
    EXPECT_EQ(everything(), before);
    exec("DELETE FROM request_projection_plans WHERE request_plan_id = '" + id + "'");
  }
}

TEST_F(RequestPlanSettlementTest, APlanMovedUnderTheSettlementLosesItsStateCas) {
  insert_plan("p-1", "response_started");
  // Stands in for another path moving the plan between the read and the update.
  exec("CREATE TEMP TRIGGER hold_plan BEFORE UPDATE ON request_projection_plans BEGIN SELECT RAISE(IGNORE); END");
  const std::string before = everything();
  EXPECT_EQ(settle(Settlement{Settlement::Succeeded{1, "p-1"}}), "successful request plan transition lost its state CAS");
  EXPECT_EQ(settle(Settlement{Settlement::Interrupted{1, "p-1", InterruptedRequestKind::ResponseStarted, true}}),
            "interrupted response terminal transition lost its state CAS");
  EXPECT_EQ(everything(), before);
}

TEST_F(RequestPlanSettlementTest, CrashRecoveryConvergesEveryOpenPlanOfTheRun) {
  insert_plan("p-prepared", "prepared", "side_query");
  insert_plan("p-committed", "context_committed", "tier3_summary_input");
  insert_plan("p-dispatching", "dispatching", "side_query");
  insert_plan("p-started", "response_started");
  insert_plan("p-unknown", "send_unknown", "side_query");
  for (const char* id : {"p-prepared", "p-committed", "p-dispatching", "p-started", "p-unknown"}) {
    insert_plan_holdings(id);
  }
  // A session-head epoch is the session's, not a plan's: it stays active.
  exec("INSERT INTO context_projection_epochs (epoch_id, session_id, branch_id, scope, cache_identity_hash, "
       "canonical_generation, created_at_revision, provider_request_shape, policy_fingerprint, renderer_version, "
       "counter_profile, \"trigger\", max_tier, action_digest, state, created_at) VALUES ('head', '" + session +
       "', 'main', 'session_head', 'cache', 0, 0, 'chat_completions', 'policy', 1, 'counter', 'turn_start', 0, "
       "'digest', 'active', 't')");

  EXPECT_EQ(settle(Settlement{Settlement::CrashRecovered{}}), "");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"p-prepared", "superseded/crash_recovered_unsent active revoked scrub_pending/release_pending/request_superseded"},
      {"p-committed", "superseded/crash_recovered_unsent active revoked scrub_pending/release_pending/request_superseded"},
      {"p-dispatching", "send_unknown/crash_recovery_dispatch_unknown send_unknown active live/retained/-"},
      {"p-started",
       "terminal/response_incomplete_crash_recovered active revoked scrub_pending/release_pending/request_terminal"},
      // Already uncertain before the crash: its state stays; its owner is marked like the others.
      {"p-unknown", "send_unknown/earlier send_unknown active live/retained/-"},
  };
  for (const auto& [id, state] : expected) {
    SCOPED_TRACE(id);
    EXPECT_EQ(plan_state(id) + " " + holdings(id), state);
  }
  EXPECT_EQ(text("SELECT state FROM context_projection_epochs WHERE epoch_id = 'head'"), "active");
  EXPECT_EQ(number("SELECT COUNT(*) FROM request_projection_plans WHERE state IN "
                   "('prepared', 'context_committed', 'dispatching', 'response_started')"),
            0);

  const std::string before = everything();
  EXPECT_EQ(settle(Settlement{Settlement::CrashRecovered{}}), "");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(everything(), before);
}

TEST_F(RequestPlanSettlementTest, ATurnWithoutARunMayOnlyEndWithoutAPlan) {
  insert_plan("p-1", "response_started");
  EXPECT_EQ(settle(Settlement{Settlement::NoPlan{}}, 1, std::nullopt), "");
  const std::string before = everything();
  for (const Settlement& settlement : {Settlement{Settlement::Succeeded{1, "p-1"}}, Settlement{Settlement::CrashRecovered{}},
                                       Settlement{Settlement::Interrupted{1, "p-1", InterruptedRequestKind::Unsent, false}}}) {
    EXPECT_EQ(settle(settlement, 1, std::nullopt), "nonpersistent turn cannot commit a persistent request plan");
  }
  EXPECT_EQ(everything(), before);
}

}  // namespace
}  // namespace ov::core::session::testing

namespace ov::core::session::testing {
namespace {

class ManualRetryTest : public RequestPayloadTest {
 protected:
  std::string converge() {
    return error_of([&] { moved = converge_ambiguous_requests_for_manual_retry(*db, session, run); });
  }
  std::uint64_t moved = 0;
};

TEST_F(ManualRetryTest, WithoutAmbiguousRequestsNothingChanges) {
  persist_prepared_request_plan(*db, prepared("open", "run-0", "side_query"));
  const std::string before = everything();
  EXPECT_EQ(converge(), "");
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(everything(), before);
}

TEST_F(ManualRetryTest, AForegroundTurnConvergesEarlierAmbiguousRequestsBeforeItStarts) {
  send_unknown_plan("p-old", "run-0", false);
  // A cron turn is not foreground: the earlier request stays ambiguous.
  auto cron = chat_engine::StreamCoordinator::from_admission(
      {.session_id = session, .run_id = run, .source = ChatSource::Cron, .session_db = db});
  EXPECT_EQ(plan_state("p-old"), "send_unknown/transport_interrupted_before_response_proof");
  chat_engine::close_coordinator(*cron, "completed");
  cron.reset();

  auto desktop = chat_engine::StreamCoordinator::from_admission(
      {.session_id = session, .run_id = run, .source = ChatSource::Desktop, .session_db = db});
  EXPECT_EQ(plan_state("p-old"), "terminal/manual_retry_as_new");
  chat_engine::close_coordinator(*desktop, "completed");
}

TEST_F(ManualRetryTest, TheCoordinatorRecordsItsRequestPlansForTheCurrentAttempt) {
  exec("DELETE FROM chat_stream_attempts WHERE run_id = '" + run + "'");  // the coordinator begins its own
  auto coordinator = chat_engine::StreamCoordinator::from_admission(
      {.session_id = session, .run_id = run, .source = ChatSource::Desktop, .session_db = db});
  EXPECT_EQ(error_of([&] { coordinator->prepare_request_plan(prepared("p-1", run)); }),
            "cannot prepare a Provider request before the stream attempt begins");
  ASSERT_EQ(coordinator->begin_attempt("prov", "model", "openai_chat"), 1u);

  const RequestPlanMirror mirror = coordinator->prepare_request_plan(prepared("p-1", run));
  EXPECT_EQ(mirror.attempt_no, 1u);
  EXPECT_EQ(plan_state("p-1"), "context_committed/-");
  coordinator->claim_request_dispatch("p-1", claim_for());
  EXPECT_EQ(plan_state("p-1"), "dispatching/-");
  coordinator->mark_request_response_started("p-1", {.response_provider_attempt = 1, .response_status = 200});
  coordinator->mark_request_terminal("p-1", RequestTerminalOutcome::Success);
  EXPECT_EQ(plan_state("p-1"), "terminal/success");
  chat_engine::close_coordinator(*coordinator, "completed");
}

TEST_F(ManualRetryTest, LiveAndLostBodiesConvergeAndEveryAmbiguousPlanEnds) {
  const std::string live = send_unknown_plan("p-live", "run-0", true, "b1");
  const std::string lost = send_unknown_plan("p-lost", "run-0", true, "b2");
  exec("UPDATE request_payload_objects SET object_state = 'lost', availability = 'lost', quota_state = 'released', "
       "retention_state = 'released' WHERE payload_id = '" + lost + "'");
  send_unknown_plan("p-bare", "run-0", false, "b3");  // no stored body: not counted, still ended
  exec("INSERT INTO context_projection_epochs (epoch_id, session_id, branch_id, scope, owner_request_plan_id, "
       "cache_identity_hash, canonical_generation, created_at_revision, provider_request_shape, policy_fingerprint, "
       "renderer_version, counter_profile, \"trigger\", max_tier, action_digest, state, created_at) VALUES ('ep-live', '" +
       session + "', 'b1', 'request_local', 'p-live', 'cache', 0, 0, 'chat_completions', 'policy', 1, 'counter', "
       "'turn_start', 0, 'digest', 'active', 't')");
  // A send-unknown plan of the new run itself is not a prior request.
  send_unknown_plan("p-own", "run-1", true, "b4");
  ASSERT_EQ(owner_of("p-live"), "send_unknown");

  EXPECT_EQ(converge(), "");
  EXPECT_EQ(moved, 3u);
  EXPECT_EQ(object_of(live), "scrub_pending/stored/committed/release_pending/send_unknown_resolved");
  EXPECT_EQ(owner_of("p-live"), "active");
  EXPECT_EQ(reservation_of(live), "committed");
  EXPECT_EQ(object_of(lost), "scrubbed/unavailable/released/released/send_unknown_resolved");
  EXPECT_EQ(owner_of("p-lost"), "released");
  EXPECT_EQ(reservation_of(lost), "released");
  for (const char* id : {"p-live", "p-lost", "p-bare"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(plan_state(id), "terminal/manual_retry_as_new");
  }
  EXPECT_EQ(text("SELECT state FROM context_projection_epochs WHERE epoch_id = 'ep-live'"), "revoked");
  EXPECT_EQ(plan_state("p-own"), "send_unknown/transport_interrupted_before_response_proof");
  EXPECT_EQ(owner_of("p-own"), "send_unknown");

  // Converging again finds nothing left.
  const std::string after = everything();
  EXPECT_EQ(converge(), "");
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(everything(), after);
}

TEST_F(ManualRetryTest, OnlyALiveForegroundRunOfTheSessionMayConverge) {
  send_unknown_plan("p-1", "run-0");
  struct Case {
    const char* name;
    std::string setup;
    std::string undo;
    std::string session_id;
    std::string run_id;
    std::string error;
  };
  const std::string desktop = "UPDATE chat_stream_runs SET source = 'desktop', status = 'running'";
  const Case cases[] = {
      {"cron run", "UPDATE chat_stream_runs SET source = 'cron'", desktop, session, "run-1",
       "manual retry requires fresh foreground user intent"},
      {"subagent run", "UPDATE chat_stream_runs SET source = 'subagent'", desktop, session, "run-1",
       "manual retry requires fresh foreground user intent"},
      {"eval run", "UPDATE chat_stream_runs SET source = 'eval'", desktop, session, "run-1",
       "manual retry requires fresh foreground user intent"},
      {"ended run", "UPDATE chat_stream_runs SET status = 'failed'", desktop, session, "run-1",
       "manual retry requires a live run for the same session"},
      {"unknown run", "", "", session, "run-9", "manual retry requires a live run for the same session"},
      {"blank session", "", "", "  ", "run-1", "session_id cannot be empty"},
      {"long run id", "", "", session, std::string(513, 'r'), "new_run_id exceeds 512 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) exec(c.setup);
    const std::string before = everything();
    EXPECT_EQ(error_of([&] { converge_ambiguous_requests_for_manual_retry(*db, c.session_id, c.run_id); }), c.error);
    EXPECT_EQ(everything(), before);
    if (!c.undo.empty()) exec(c.undo);
  }
  // The channel and the other surfaces a person types into may.
  exec("UPDATE chat_stream_runs SET source = 'channel'");
  EXPECT_EQ(converge(), "");
  EXPECT_EQ(moved, 1u);
}

TEST_F(ManualRetryTest, ABodyAlreadyQueuedForScrubbingIsInconsistent) {
  const std::string payload = send_unknown_plan("p-1", "run-0");
  exec("UPDATE request_payload_objects SET object_state = 'scrub_pending', retention_state = 'release_pending'");
  const std::string before = everything();
  EXPECT_EQ(converge(), "stored send-unknown payload ownership is inconsistent; refusing manual retry");
  EXPECT_EQ(everything(), before);
}

TEST_F(ManualRetryTest, AReleasedOwnerOfALiveBodyIsInconsistent) {
  send_unknown_plan("p-1", "run-0");
  exec("UPDATE request_payload_owners SET owner_state = 'active'");
  exec("UPDATE request_payload_owners SET owner_state = 'released'");
  const std::string before = everything();
  EXPECT_EQ(converge(), "stored send-unknown payload ownership is inconsistent; refusing manual retry");
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(plan_state("p-1"), "send_unknown/transport_interrupted_before_response_proof");
}

}  // namespace
}  // namespace ov::core::session::testing
