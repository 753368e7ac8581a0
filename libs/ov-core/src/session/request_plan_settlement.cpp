// The end-of-turn settlement of a run's request projection plans.
#include "ov/core/session/request_plan_settlement.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <type_traits>
#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"

namespace ov::core::session {

// Helpers of this file, in a namespace of their own: the target is built in batches of files.
namespace detail_plan_settlement {

// Which plan a guarded transition names, and what it writes.
struct PlanTransition {
  std::string_view session_id;
  std::string_view run_id;
  std::string_view request_plan_id;
  std::uint32_t attempt_no = 0;
  std::string_view to_state;
  std::string_view outcome;
  std::string_view now;
};

// The plan's expected states, as constant predicates of the guarded update.
enum class ExpectedStates { Unsent, Dispatching, ResponseStarted };

std::string_view expected_states_predicate(ExpectedStates expected) {
  switch (expected) {
    case ExpectedStates::Unsent:
      return "AND state IN ('prepared', 'context_committed')";
    case ExpectedStates::Dispatching:
      return "AND state = 'dispatching'";
    case ExpectedStates::ResponseStarted:
      return "AND state = 'response_started'";
  }
  return "AND 0";
}

// Moves one main plan to its final state when it is still in an expected one; `lost_cas` is
// the error when the row changed under the update.
void transition_main_plan(SQLite::Database& db, const PlanTransition& t, ExpectedStates expected,
                          std::string_view lost_cas) {
  SQLite::Statement update(db, fmt::format("UPDATE request_projection_plans SET state = ?1, terminal_outcome = ?2, "
                                           "updated_at = ?3 WHERE session_id = ?4 AND run_id = ?5 "
                                           "AND request_plan_id = ?6 AND attempt_no = ?7 "
                                           "AND request_role = 'main_continuation' {}",
                                           expected_states_predicate(expected)));
  update.bind(1, std::string(t.to_state));
  update.bind(2, std::string(t.outcome));
  update.bind(3, std::string(t.now));
  update.bind(4, std::string(t.session_id));
  update.bind(5, std::string(t.run_id));
  update.bind(6, std::string(t.request_plan_id));
  update.bind(7, static_cast<std::int64_t>(t.attempt_no));
  if (update.exec() != 1) throw ov::Error(std::string(lost_cas));
}

// The payload owner of a plan whose dispatch is uncertain keeps its payload under
// "send_unknown". An owner already there is left as it is, so a repeated settlement writes
// nothing.
void mark_payload_owner_send_unknown(SQLite::Database& db, std::string_view owner_id, std::string_view now) {
  SQLite::Statement update(db,
                           "UPDATE request_payload_owners SET owner_state = 'send_unknown', updated_at = ?2 "
                           "WHERE owner_id = ?1 AND owner_state = 'active'");
  update.bind(1, std::string(owner_id));
  update.bind(2, std::string(now));
  update.exec();
}

// A plan that ended gives up its request-local epochs and its stored payload.
void release_ended_plan(SQLite::Database& db, std::string_view session_id, std::string_view request_plan_id,
                        std::string_view scrub_reason, std::string_view now) {
  revoke_request_local_epochs(db, session_id, request_plan_id);
  scrub_owner_payload_objects(db, request_plan_id, scrub_reason, now);
}

void settle_succeeded(SQLite::Database& db, std::string_view session_id, std::string_view run_id,
                      std::uint32_t selected_attempt, const MainRequestPlanSettlement::Succeeded& s,
                      std::string_view now) {
  if (s.attempt_no != selected_attempt) {
    throw ov::Error(fmt::format("successful request plan attempt {} does not match selected attempt {}", s.attempt_no,
                                selected_attempt));
  }
  const MainPlanState stored = read_main_plan_state(db, session_id, run_id, s.request_plan_id, s.attempt_no);
  if (stored.state == "response_started") {
    transition_main_plan(db, {session_id, run_id, s.request_plan_id, s.attempt_no, "terminal", "success", now},
                         ExpectedStates::ResponseStarted, "successful request plan transition lost its state CAS");
    release_ended_plan(db, session_id, s.request_plan_id, "request_terminal", now);
  } else if (!(stored.state == "terminal" && stored.terminal_outcome == "success")) {
    throw ov::Error("successful request plan requires response_started proof; found " + stored.state);
  }
  ensure_no_other_live_main_plan(db, session_id, run_id, s.request_plan_id);
}

void settle_interrupted(SQLite::Database& db, std::string_view session_id, std::string_view run_id,
                        const MainRequestPlanSettlement::Interrupted& s, std::string_view now) {
  const MainPlanState stored = read_main_plan_state(db, session_id, run_id, s.request_plan_id, s.attempt_no);
  const auto already = [&](std::string_view state, std::string_view outcome) {
    return stored.state == state && stored.terminal_outcome == outcome;
  };
  switch (s.kind) {
    case InterruptedRequestKind::Unsent: {
      constexpr std::string_view kOutcome = "interrupted_before_dispatch";
      if (stored.state == "prepared" || stored.state == "context_committed") {
        transition_main_plan(db, {session_id, run_id, s.request_plan_id, s.attempt_no, "superseded", kOutcome, now},
                             ExpectedStates::Unsent, "unsent request plan transition lost its state CAS");
        release_ended_plan(db, session_id, s.request_plan_id, "request_superseded", now);
      } else if (!already("superseded", kOutcome)) {
        throw ov::Error("interrupted request plan expected an unsent state; found " + stored.state);
      }
      break;
    }
    case InterruptedRequestKind::DispatchUnknown: {
      constexpr std::string_view kOutcome = "dispatch_result_unknown";
      if (stored.state == "dispatching") {
        transition_main_plan(db, {session_id, run_id, s.request_plan_id, s.attempt_no, "send_unknown", kOutcome, now},
                             ExpectedStates::Dispatching, "dispatch-unknown transition lost its state CAS");
        // Epochs and payload stay: the request may have reached the provider.
        mark_payload_owner_send_unknown(db, s.request_plan_id, now);
      } else if (!already("send_unknown", kOutcome)) {
        throw ov::Error("interrupted request plan expected dispatching; found " + stored.state);
      }
      break;
    }
    case InterruptedRequestKind::ResponseStarted: {
      const std::string_view outcome = s.incomplete ? "response_incomplete" : "cancelled_after_response";
      if (stored.state == "response_started") {
        transition_main_plan(db, {session_id, run_id, s.request_plan_id, s.attempt_no, "terminal", outcome, now},
                             ExpectedStates::ResponseStarted,
                             "interrupted response terminal transition lost its state CAS");
        release_ended_plan(db, session_id, s.request_plan_id, "request_terminal", now);
      } else if (!already("terminal", outcome)) {
        throw ov::Error("interrupted request plan expected response_started; found " + stored.state);
      }
      break;
    }
    case InterruptedRequestKind::Ambiguous:
      if (stored.state != "send_unknown" || !stored.terminal_outcome) {
        throw ov::Error("ambiguous request must remain send_unknown; found " + stored.state);
      }
      break;
  }
  ensure_no_other_live_main_plan(db, session_id, run_id, s.request_plan_id);
}

// One statement of the crash convergence, bound to (session, run, now) as ?1, ?2, ?3.
void run_crash_step(SQLite::Database& db, const char* sql, const std::string& session_id, const std::string& run_id,
                    const std::string& now) {
  SQLite::Statement st(db, sql);
  st.bind(1, session_id);
  st.bind(2, run_id);
  if (st.getBindParameterCount() >= 3) st.bind(3, now);
  st.exec();
}

void settle_crash_recovered(SQLite::Database& db, std::string_view session_id, std::string_view run_id,
                            std::string_view now) {
  const std::string session(session_id);
  const std::string run(run_id);
  const std::string at(now);
  // Every role: after a crash no plan of the run has anybody left to finish it.
  static constexpr const char* kSteps[] = {
      "UPDATE request_projection_plans SET state = 'superseded', terminal_outcome = 'crash_recovered_unsent', "
      "updated_at = ?3 WHERE session_id = ?1 AND run_id = ?2 AND state IN ('prepared', 'context_committed')",
      "UPDATE request_projection_plans SET state = 'send_unknown', "
      "terminal_outcome = 'crash_recovery_dispatch_unknown', updated_at = ?3 "
      "WHERE session_id = ?1 AND run_id = ?2 AND state = 'dispatching'",
      "UPDATE request_projection_plans SET state = 'terminal', "
      "terminal_outcome = 'response_incomplete_crash_recovered', updated_at = ?3 "
      "WHERE session_id = ?1 AND run_id = ?2 AND state = 'response_started'",
      "UPDATE request_payload_objects SET object_state = 'scrub_pending', "
      "retention_state = CASE WHEN retention_state = 'retained' THEN 'release_pending' ELSE retention_state END, "
      "scrub_reason = CASE (SELECT p.state FROM request_projection_plans p "
      "WHERE p.request_plan_id = request_payload_objects.owner_id) "
      "WHEN 'superseded' THEN 'request_superseded' ELSE 'request_terminal' END, updated_at = ?3 "
      "WHERE object_state = 'live' AND owner_id IN (SELECT request_plan_id FROM request_projection_plans "
      "WHERE session_id = ?1 AND run_id = ?2 AND state IN ('terminal', 'superseded'))",
      "UPDATE request_payload_owners SET owner_state = 'send_unknown', updated_at = ?3 "
      "WHERE owner_state = 'active' AND owner_id IN (SELECT request_plan_id FROM request_projection_plans "
      "WHERE session_id = ?1 AND run_id = ?2 AND state = 'send_unknown')",
      "UPDATE context_projection_epochs SET state = 'revoked' "
      "WHERE session_id = ?1 AND scope = 'request_local' AND state = 'active' "
      "AND owner_request_plan_id IN (SELECT request_plan_id FROM request_projection_plans "
      "WHERE session_id = ?1 AND run_id = ?2 AND state IN ('terminal', 'superseded'))",
  };
  for (const char* sql : kSteps) run_crash_step(db, sql, session, run, at);

  SQLite::Statement left(db,
                         "SELECT COUNT(*) FROM request_projection_plans WHERE session_id = ?1 AND run_id = ?2 "
                         "AND state IN ('prepared', 'context_committed', 'dispatching', 'response_started')");
  left.bind(1, session);
  left.bind(2, run);
  left.executeStep();
  if (const std::int64_t n = left.getColumn(0).getInt64(); n > 0) {
    throw ov::Error(fmt::format("startup recovery left {} request plan(s) unconverged for run {}", n, run));
  }
}

}  // namespace detail_plan_settlement

void settle_main_request_plans(SQLite::Database& db, std::string_view session_id,
                               std::optional<std::string_view> run_id, std::uint32_t selected_attempt,
                               const MainRequestPlanSettlement& settlement, std::string_view now) {
  if (!run_id) {
    if (std::holds_alternative<MainRequestPlanSettlement::NoPlan>(settlement.value)) return;
    throw ov::Error("nonpersistent turn cannot commit a persistent request plan");
  }
  using namespace detail_plan_settlement;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, MainRequestPlanSettlement::NoPlan>) {
          ensure_no_other_live_main_plan(db, session_id, *run_id, std::nullopt);
        } else if constexpr (std::is_same_v<T, MainRequestPlanSettlement::Succeeded>) {
          settle_succeeded(db, session_id, *run_id, selected_attempt, s, now);
        } else if constexpr (std::is_same_v<T, MainRequestPlanSettlement::Interrupted>) {
          settle_interrupted(db, session_id, *run_id, s, now);
        } else {
          settle_crash_recovered(db, session_id, *run_id, now);
        }
      },
      settlement.value);
}

MainPlanState read_main_plan_state(SQLite::Database& db, std::string_view session_id, std::string_view run_id,
                                   std::string_view request_plan_id, std::uint32_t attempt_no) {
  SQLite::Statement st(db,
                       "SELECT state, terminal_outcome FROM request_projection_plans WHERE session_id = ?1 "
                       "AND run_id = ?2 AND request_plan_id = ?3 AND attempt_no = ?4 "
                       "AND request_role = 'main_continuation'");
  st.bind(1, std::string(session_id));
  st.bind(2, std::string(run_id));
  st.bind(3, std::string(request_plan_id));
  st.bind(4, static_cast<std::int64_t>(attempt_no));
  if (!st.executeStep()) {
    throw ov::Error(fmt::format("request plan {} does not belong to run {} attempt {}", request_plan_id, run_id,
                                attempt_no));
  }
  return {st.getColumn(0).getString(), ov::sqlite::optional_text(st.getColumn(1))};
}

void ensure_no_other_live_main_plan(SQLite::Database& db, std::string_view session_id, std::string_view run_id,
                                    std::optional<std::string_view> request_plan_id) {
  SQLite::Statement st(db,
                       "SELECT COUNT(*) FROM request_projection_plans WHERE session_id = ?1 AND run_id = ?2 "
                       "AND request_role = 'main_continuation' AND state NOT IN ('terminal', 'superseded') "
                       "AND (?3 IS NULL OR request_plan_id != ?3)");
  st.bind(1, std::string(session_id));
  st.bind(2, std::string(run_id));
  if (request_plan_id) {
    st.bind(3, std::string(*request_plan_id));
  } else {
    st.bind(3);
  }
  st.executeStep();
  if (const std::int64_t n = st.getColumn(0).getInt64(); n > 0) {
    throw ov::Error(fmt::format("run {} has {} additional nonterminal main request plan(s)", run_id, n));
  }
}

void revoke_request_local_epochs(SQLite::Database& db, std::string_view session_id,
                                 std::string_view request_plan_id) {
  SQLite::Statement st(db,
                       "UPDATE context_projection_epochs SET state = 'revoked' WHERE session_id = ?1 "
                       "AND scope = 'request_local' AND owner_request_plan_id = ?2 AND state = 'active'");
  st.bind(1, std::string(session_id));
  st.bind(2, std::string(request_plan_id));
  st.exec();
}

void scrub_owner_payload_objects(SQLite::Database& db, std::string_view owner_id, std::string_view scrub_reason,
                                 std::string_view now) {
  // An object whose retention was already released keeps that: retention never moves back.
  SQLite::Statement st(db,
                       "UPDATE request_payload_objects SET object_state = 'scrub_pending', "
                       "retention_state = CASE WHEN retention_state = 'retained' THEN 'release_pending' "
                       "ELSE retention_state END, scrub_reason = ?2, updated_at = ?3 "
                       "WHERE owner_id = ?1 AND object_state = 'live'");
  st.bind(1, std::string(owner_id));
  st.bind(2, std::string(scrub_reason));
  st.bind(3, std::string(now));
  st.exec();
}

}  // namespace ov::core::session
