// The end-of-turn settlement of a run's request projection plans.
#include "ov/core/session/request_plan_settlement.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/record_checks.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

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

namespace detail_manual_retry {

// The ambiguous plans with a stored body: "send_unknown" plans of the session's other runs.
// Statements bind the session as ?1, the new run as ?2 and, when they write, now as ?3.
#define OV_AMBIGUOUS_STORED(p)                                                                           \
  p ".session_id = ?1 AND " p ".run_id != ?2 AND " p ".state = 'send_unknown' AND " p \
  ".payload_availability = 'stored'"
// The reservation and the object that the plan names, owned by the plan.
#define OV_RESERVATION_OF_PLAN \
  "r.reservation_id = p.exact_payload_reservation_id AND r.owner_id = p.request_plan_id AND r.payload_id = p.exact_payload_id"
#define OV_OBJECT_OF_PLAN                                                                                     \
  "x.payload_id = p.exact_payload_id AND x.owner_id = p.request_plan_id AND "                                 \
  "x.reservation_id = p.exact_payload_reservation_id AND x.storage_kind = p.exact_payload_storage_kind AND " \
  "x.plaintext_bytes = p.exact_payload_stored_bytes AND x.keyed_digest = p.exact_payload_keyed_digest"
#define OV_NO_OTHER_OBJECT                                            \
  "NOT EXISTS (SELECT 1 FROM request_payload_objects y WHERE y.owner_id = p.request_plan_id " \
  "AND y.payload_id != p.exact_payload_id)"

constexpr const char* kCountAmbiguousStored =
    "SELECT COUNT(*) FROM request_projection_plans p WHERE " OV_AMBIGUOUS_STORED("p");

constexpr const char* kCountIntactLive =
    "SELECT COUNT(*) FROM request_projection_plans p WHERE " OV_AMBIGUOUS_STORED("p")
    " AND EXISTS (SELECT 1 FROM request_payload_owners o WHERE o.owner_id = p.request_plan_id "
    "AND o.session_id = p.session_id AND o.owner_state = 'send_unknown')"
    " AND EXISTS (SELECT 1 FROM request_payload_reservations r WHERE " OV_RESERVATION_OF_PLAN
    " AND r.quota_state = 'committed')"
    " AND EXISTS (SELECT 1 FROM request_payload_objects x WHERE " OV_OBJECT_OF_PLAN
    " AND x.availability = 'stored' AND x.object_state = 'live' AND x.quota_state = 'committed' "
    "AND x.retention_state = 'retained')"
    " AND " OV_NO_OTHER_OBJECT;

constexpr const char* kCountAlreadyGone =
    "SELECT COUNT(*) FROM request_projection_plans p WHERE " OV_AMBIGUOUS_STORED("p")
    " AND EXISTS (SELECT 1 FROM request_payload_owners o WHERE o.owner_id = p.request_plan_id "
    "AND o.session_id = p.session_id AND o.owner_state IN ('send_unknown', 'active', 'released'))"
    " AND EXISTS (SELECT 1 FROM request_payload_reservations r WHERE " OV_RESERVATION_OF_PLAN ")"
    " AND EXISTS (SELECT 1 FROM request_payload_objects x WHERE " OV_OBJECT_OF_PLAN
    " AND x.quota_state = 'released' AND x.retention_state = 'released' AND ("
    "(x.object_state = 'lost' AND x.availability = 'lost') OR "
    "(x.object_state = 'scrubbed' AND x.availability = 'unavailable')))"
    " AND " OV_NO_OTHER_OBJECT;

constexpr const char* kQueueLiveForScrub =
    "UPDATE request_payload_objects SET object_state = 'scrub_pending', retention_state = 'release_pending', "
    "scrub_reason = 'send_unknown_resolved', updated_at = ?3 "
    "WHERE object_state = 'live' AND retention_state = 'retained' AND EXISTS ("
    "SELECT 1 FROM request_projection_plans p WHERE " OV_AMBIGUOUS_STORED("p")
    " AND p.exact_payload_id = request_payload_objects.payload_id "
    "AND p.request_plan_id = request_payload_objects.owner_id)";

constexpr const char* kFinishGone =
    "UPDATE request_payload_objects SET availability = 'unavailable', object_state = 'scrubbed', "
    "quota_state = 'released', retention_state = 'released', nonce = NULL, inline_ciphertext = NULL, "
    "managed_blob_name = NULL, ciphertext_bytes = 0, scrub_reason = 'send_unknown_resolved', updated_at = ?3 "
    "WHERE object_state IN ('lost', 'scrubbed') AND EXISTS ("
    "SELECT 1 FROM request_projection_plans p WHERE " OV_AMBIGUOUS_STORED("p")
    " AND p.exact_payload_id = request_payload_objects.payload_id "
    "AND p.request_plan_id = request_payload_objects.owner_id)";

constexpr const char* kReleaseReservations =
    "UPDATE request_payload_reservations SET quota_state = 'released', updated_at = ?3 "
    "WHERE quota_state != 'released' AND EXISTS ("
    "SELECT 1 FROM request_projection_plans p JOIN request_payload_objects x "
    "ON x.payload_id = p.exact_payload_id AND x.owner_id = p.request_plan_id "
    "WHERE " OV_AMBIGUOUS_STORED("p")
    " AND p.exact_payload_reservation_id = request_payload_reservations.reservation_id "
    "AND x.object_state = 'scrubbed')";

constexpr const char* kOwnersBackToActive =
    "UPDATE request_payload_owners SET owner_state = 'active', updated_at = ?3 "
    "WHERE owner_state = 'send_unknown' AND EXISTS ("
    "SELECT 1 FROM request_projection_plans p WHERE " OV_AMBIGUOUS_STORED("p")
    " AND p.request_plan_id = request_payload_owners.owner_id)";

constexpr const char* kReleaseEmptyOwners =
    "UPDATE request_payload_owners SET owner_state = 'released', updated_at = ?3 "
    "WHERE owner_state = 'active' AND EXISTS ("
    "SELECT 1 FROM request_projection_plans p JOIN request_payload_objects x "
    "ON x.payload_id = p.exact_payload_id AND x.owner_id = p.request_plan_id "
    "WHERE " OV_AMBIGUOUS_STORED("p")
    " AND p.request_plan_id = request_payload_owners.owner_id AND x.object_state = 'scrubbed') "
    "AND NOT EXISTS (SELECT 1 FROM request_payload_objects y WHERE y.owner_id = request_payload_owners.owner_id "
    "AND y.object_state NOT IN ('scrubbed', 'lost'))";

constexpr const char* kCountConverged =
    "SELECT COUNT(*) FROM request_projection_plans p "
    "JOIN request_payload_objects x ON " OV_OBJECT_OF_PLAN
    " JOIN request_payload_owners o ON o.owner_id = p.request_plan_id "
    "JOIN request_payload_reservations r ON " OV_RESERVATION_OF_PLAN
    " WHERE " OV_AMBIGUOUS_STORED("p")
    " AND ((x.object_state = 'scrub_pending' AND x.retention_state = 'release_pending' "
    "AND o.owner_state = 'active' AND r.quota_state = 'committed') OR "
    "(x.object_state = 'scrubbed' AND x.availability = 'unavailable' AND x.quota_state = 'released' "
    "AND x.retention_state = 'released' AND x.nonce IS NULL AND x.inline_ciphertext IS NULL "
    "AND x.managed_blob_name IS NULL AND x.ciphertext_bytes = 0 AND o.owner_state = 'released' "
    "AND r.quota_state = 'released'))";

constexpr const char* kRevokeAmbiguousEpochs =
    "UPDATE context_projection_epochs SET state = 'revoked' WHERE session_id = ?1 AND scope = 'request_local' "
    "AND state = 'active' AND owner_request_plan_id IN (SELECT request_plan_id FROM request_projection_plans "
    "WHERE session_id = ?1 AND run_id != ?2 AND state = 'send_unknown')";

constexpr const char* kEndAmbiguousPlans =
    "UPDATE request_projection_plans SET state = 'terminal', terminal_outcome = 'manual_retry_as_new', "
    "updated_at = ?3 WHERE session_id = ?1 AND run_id != ?2 AND state = 'send_unknown'";

#undef OV_AMBIGUOUS_STORED
#undef OV_RESERVATION_OF_PLAN
#undef OV_OBJECT_OF_PLAN
#undef OV_NO_OTHER_OBJECT

// Sources of turns that a person started: only they may resolve an ambiguous request.
constexpr std::array<std::string_view, 4> kForegroundSources{"desktop", "http", "channel", "acp"};

// Binds session, run and (when the statement has a third parameter) now.
SQLite::Statement retry_statement(SQLite::Database& db, const char* sql, const std::string& session,
                                  const std::string& run, const std::string& now) {
  SQLite::Statement st(db, sql);
  st.bind(1, session);
  st.bind(2, run);
  if (st.getBindParameterCount() >= 3) st.bind(3, now);
  return st;
}

std::int64_t retry_count(SQLite::Database& db, const char* sql, const std::string& session, const std::string& run) {
  SQLite::Statement st = retry_statement(db, sql, session, run, {});
  st.executeStep();
  return st.getColumn(0).getInt64();
}

std::int64_t retry_exec(SQLite::Database& db, const char* sql, const std::string& session, const std::string& run,
                        const std::string& now) {
  SQLite::Statement st = retry_statement(db, sql, session, run, now);
  return st.exec();
}

}  // namespace detail_manual_retry

std::uint64_t converge_ambiguous_requests_for_manual_retry(SessionDB& db, std::string_view session_id,
                                                           std::string_view new_run_id) {
  using namespace detail_manual_retry;
  check_bounded_text("session_id", session_id, kMaxIdentifierBytes);
  check_bounded_text("new_run_id", new_run_id, kMaxIdentifierBytes);
  const std::string session(session_id);
  const std::string run(new_run_id);
  std::int64_t moved = 0;
  auto writer = db.lock_writer();
  ov::sqlite::in_transaction(
      writer.db(),
      [&] {
        SQLite::Database& w = writer.db();
        {
          SQLite::Statement source(w,
                                   "SELECT source FROM chat_stream_runs WHERE run_id = ?1 AND session_id = ?2 "
                                   "AND status = 'running'");
          source.bind(1, run);
          source.bind(2, session);
          if (!source.executeStep()) throw ov::Error("manual retry requires a live run for the same session");
          const std::string text = source.getColumn(0).getString();
          if (std::find(kForegroundSources.begin(), kForegroundSources.end(), text) == kForegroundSources.end()) {
            throw ov::Error("manual retry requires fresh foreground user intent");
          }
        }
        const std::int64_t ambiguous = retry_count(w, kCountAmbiguousStored, session, run);
        const std::int64_t live = retry_count(w, kCountIntactLive, session, run);
        const std::int64_t gone = retry_count(w, kCountAlreadyGone, session, run);
        if (live + gone != ambiguous) {
          throw ov::Error("stored send-unknown payload ownership is inconsistent; refusing manual retry");
        }
        const std::string now = session_timestamp_now();
        if (retry_exec(w, kQueueLiveForScrub, session, run, now) != live) {
          throw ov::Error("manual retry did not claim every stored ambiguous payload");
        }
        retry_exec(w, kFinishGone, session, run, now);
        retry_exec(w, kReleaseReservations, session, run, now);
        retry_exec(w, kOwnersBackToActive, session, run, now);
        retry_exec(w, kReleaseEmptyOwners, session, run, now);
        if (retry_count(w, kCountConverged, session, run) != ambiguous) {
          throw ov::Error("manual retry did not converge every ambiguous payload hold");
        }
        retry_exec(w, kRevokeAmbiguousEpochs, session, run, now);
        moved = retry_exec(w, kEndAmbiguousPlans, session, run, now);
      },
      ov::sqlite::TransactionMode::Immediate);
  return static_cast<std::uint64_t>(moved);
}

}  // namespace ov::core::session
