#include "ov/agent_runtime/engine/failed_turn.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "ov/agent_runtime/engine/turn_follow_ups.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/base/text.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/runtime/stream_recovery.hpp"
#include "ov/core/session/interrupted_commit.hpp"
#include "ov/core/session/request_plan_settlement.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/stream_journal.hpp"

namespace ov::agent_runtime::engine {

namespace {

using core::FailureKind;
using core::session::ChatTurnStatus;
using core::session::TurnInterruptReason;

constexpr std::string_view kCancelledByCaller = "chat cancelled by caller";

TurnInterruptReason failed_turn_reason_of(FailureKind reason) {
  switch (reason) {
    case FailureKind::ProviderBlocked: return TurnInterruptReason::ProviderBlocked;
    case FailureKind::RequestContract: return TurnInterruptReason::RequestContract;
    case FailureKind::RetryDeferred: return TurnInterruptReason::RetryDeferred;
    case FailureKind::CurrentToolGroupOverflow: return TurnInterruptReason::CurrentToolGroupOverflow;
    case FailureKind::DispatchUnknown: return TurnInterruptReason::DispatchUnknown;
    default: return TurnInterruptReason::ProviderFailed;
  }
}

bool failed_turn_reason_blocks(FailureKind reason) {
  switch (reason) {
    case FailureKind::ProviderBlocked:
    case FailureKind::RequestContract:
    case FailureKind::RetryDeferred:
    case FailureKind::EvaluationBudget:
    case FailureKind::CurrentToolGroupOverflow:
    case FailureKind::DispatchUnknown:
      return true;
    default:
      return false;
  }
}

std::string failed_turn_describe(const std::exception& e) { return e.what(); }

// The context a failed attempt starts from: its newest trusted checkpoint up to `through`,
// or else the session's stored context; with the session's revision either way.
struct FailedTurnBase {
  std::optional<std::string> checkpoint_json;
  std::optional<std::string> session_json;
  std::int64_t revision = 0;
};

FailedTurnBase failed_turn_load_base(core::session::SessionDB& db, const std::string& session_id,
                                     const std::optional<std::string>& run_id, std::uint32_t attempt_no,
                                     std::uint64_t through) {
  FailedTurnBase base;
  auto reader = db.acquire_reader();
  SQLite::Database& conn = reader.db();
  SQLite::Statement session(conn, "SELECT context_json, context_revision FROM sessions WHERE id = ?1");
  session.bind(1, session_id);
  if (!session.executeStep()) throw ov::Error("session " + session_id + " no longer exists");
  if (!session.getColumn(0).isNull()) base.session_json = session.getColumn(0).getString();
  base.revision = session.getColumn(1).getInt64();
  if (run_id && attempt_no > 0) {
    SQLite::Statement checkpoint(conn,
                                 "SELECT context_json FROM chat_stream_context_checkpoints "
                                 "WHERE run_id = ?1 AND attempt_no = ?2 AND through_seq <= ?3 "
                                 "ORDER BY through_seq DESC LIMIT 1");
    checkpoint.bind(1, *run_id);
    checkpoint.bind(2, static_cast<std::int64_t>(attempt_no));
    checkpoint.bind(3, static_cast<std::int64_t>(std::min<std::uint64_t>(through, std::numeric_limits<std::int64_t>::max())));
    if (checkpoint.executeStep()) base.checkpoint_json = checkpoint.getColumn(0).getString();
  }
  return base;
}

nlohmann::json failed_turn_parse_context(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::array();
  nlohmann::json parsed = nlohmann::json::parse(*text);
  if (parsed.is_null()) return nlohmann::json::array();
  // A context that is not a list of messages is left for repair rather than replaced: storing
  // a new list over it would erase the conversation the model sees.
  if (!parsed.is_array()) throw ov::Error("stored session context is not a list of messages");
  for (const auto& m : parsed) {
    if (!m.is_object()) throw ov::Error("stored session context is not a list of messages");
  }
  return parsed;
}

// The context to store after a failed attempt. A checkpoint of the attempt was written after
// the turn's user message entered the conversation, so it holds that message already; only a
// context read from the session lacks it.
std::string failed_turn_context(const FailedTurnBase& base, const std::string& user_message,
                                const std::optional<std::string>& partial) {
  const bool from_checkpoint = base.checkpoint_json.has_value();
  nlohmann::json context = failed_turn_parse_context(from_checkpoint ? base.checkpoint_json : base.session_json);
  if (!from_checkpoint) context.push_back({{"role", "user"}, {"content", user_message}});
  if (partial) context.push_back({{"role", "assistant"}, {"content", *partial}});
  return context.dump();
}

// How the attempt's open main request plan ends, read from the store.
core::session::MainRequestPlanSettlement failed_turn_plan_settlement(core::session::SessionDB& db,
                                                                     const std::string& session_id,
                                                                     const std::string& run_id,
                                                                     std::uint32_t attempt_no,
                                                                     const std::optional<std::string>& plan_hint,
                                                                     bool cancelled) {
  using core::session::InterruptedRequestKind;
  using core::session::MainRequestPlanSettlement;
  auto reader = db.acquire_reader();
  SQLite::Statement st(reader.db(),
                       "SELECT request_plan_id, state FROM request_projection_plans WHERE session_id = ?1 "
                       "AND run_id = ?2 AND attempt_no = ?3 AND request_role = 'main_continuation' "
                       "AND (?4 IS NULL OR request_plan_id = ?4) AND state NOT IN ('terminal', 'superseded') "
                       "ORDER BY request_sequence DESC LIMIT 1");
  st.bind(1, session_id);
  st.bind(2, run_id);
  st.bind(3, static_cast<std::int64_t>(attempt_no));
  if (plan_hint) {
    st.bind(4, *plan_hint);
  } else {
    st.bind(4);
  }
  if (!st.executeStep()) return MainRequestPlanSettlement{};
  MainRequestPlanSettlement::Interrupted interrupted;
  interrupted.attempt_no = attempt_no;
  interrupted.request_plan_id = st.getColumn(0).getString();
  const std::string state = st.getColumn(1).getString();
  if (state == "dispatching") {
    interrupted.kind = InterruptedRequestKind::DispatchUnknown;
  } else if (state == "response_started") {
    interrupted.kind = InterruptedRequestKind::ResponseStarted;
    interrupted.incomplete = !cancelled;
  } else if (state == "send_unknown") {
    interrupted.kind = InterruptedRequestKind::Ambiguous;
  } else {
    interrupted.kind = InterruptedRequestKind::Unsent;
  }
  return MainRequestPlanSettlement{interrupted};
}

// Makes the turn's stream terminal and stores the partial reply; throws on any failure.
void failed_turn_converge(const FailedTurn& failed, const FailureRecord& record) {
  core::chat_engine::StreamCoordinator& coordinator = *failed.coordinator;
  coordinator.flush(kFlushFailedTurn);
  const bool durable = coordinator.durable();
  const std::uint32_t attempt_no = coordinator.attempt_no();
  std::optional<std::string> run_id;
  std::string partial = failed.partial_text;
  if (durable) {
    run_id = coordinator.run_id();
    coordinator.reconcile_spool_to_sqlite();
    partial = ov::run_blocking("failed_turn.partial_reply",
                               [&] { return attempt_reply_text(*failed.db, *run_id, attempt_no); });
  }
  std::optional<std::string> visible_partial;
  if (!trim_ascii_space(partial).empty()) visible_partial = partial;

  const std::uint64_t through = coordinator.durable_seq();
  const FailedTurnBase base = ov::run_blocking("failed_turn.load_context", [&] {
    return failed_turn_load_base(*failed.db, failed.session_id, run_id, attempt_no, through);
  });

  core::session::InterruptedCommit commit;
  commit.session_id = failed.session_id;
  commit.run_id = run_id;
  commit.turn_id = failed.turn_id;
  commit.context_json = failed_turn_context(base, failed.user_message, visible_partial);
  commit.expected_revision = base.revision;
  commit.through_seq = durable ? through : 0;
  commit.attempt_no = attempt_no;
  if (visible_partial) {
    commit.assistant_message = core::build_assistant_text_message(*visible_partial);
    commit.assistant_message->source = std::string(core::chat_source_name(failed.source));
  }
  commit.status = record.status;
  commit.interrupt_reason = std::string(core::session::to_string(record.interrupt_reason));
  if (record.status == ChatTurnStatus::Failed) commit.error = record.error;
  if (durable) {
    commit.request_plans = ov::run_blocking("failed_turn.plan", [&] {
      return failed_turn_plan_settlement(*failed.db, failed.session_id, *run_id, attempt_no, failed.main_plan_id,
                                         record.kind == FailureRecordKind::Cancelled);
    });
  }
  ov::run_blocking("failed_turn.commit", [&] { core::session::commit_interrupted_run(*failed.db, commit); });
  core::chat_engine::close_coordinator(coordinator, std::string(core::session::stream_status_name(record.status)));
}

}  // namespace

FailureRecord classify_chain_failure(const ChainFailure& failure, bool cancelled) {
  FailureRecord record;
  record.codex_expiry_announced = failure.codex_expiry_announced;
  if (cancelled) {
    record.kind = FailureRecordKind::Cancelled;
    record.error = std::string(kCancelledByCaller);
    record.status = ChatTurnStatus::Interrupted;
    record.interrupt_reason = TurnInterruptReason::UserStop;
    record.codex_expiry_announced = false;
  } else if (failure.overflow_stop) {
    record.kind = FailureRecordKind::OverflowStop;
    record.error = *failure.overflow_stop;
    record.interrupt_reason = TurnInterruptReason::CompactionFailed;
    record.codex_expiry_announced = false;
  } else if (!failure.no_auth_profile && failure.reason) {
    record.kind = FailureRecordKind::FailedWithReason;
    record.reason = failure.reason;
    record.error = failure.error.value_or("");
    record.interrupt_reason = failed_turn_reason_of(*failure.reason);
  } else if (!failure.no_auth_profile && failure.error) {
    record.kind = FailureRecordKind::FailedWithoutReason;
    record.error = *failure.error;
    record.interrupt_reason = TurnInterruptReason::Unknown;
    record.codex_expiry_announced = false;
  } else {
    record.kind = FailureRecordKind::NoAuthProfile;
    record.error = failure.error.value_or("");
    record.interrupt_reason = TurnInterruptReason::NoProfile;
    record.codex_expiry_announced = false;
  }
  return record;
}

TurnFailed failed_result_of(const FailureRecord& record, std::string message) {
  TurnFailed out;
  out.message = std::move(message);
  switch (record.kind) {
    case FailureRecordKind::Cancelled:
      out.failure_class = 2;
      break;
    case FailureRecordKind::NoAuthProfile:
      out.failure_class = 0;
      break;
    case FailureRecordKind::FailedWithReason:
      out.failure_class = failed_turn_reason_blocks(*record.reason) ? 1 : 0;
      out.failure_reason = record.reason;
      out.codex_expired = record.codex_expiry_announced;
      break;
    case FailureRecordKind::OverflowStop:
      out.failure_class = 3;
      out.failure_reason = FailureKind::ContextOverflow;
      break;
    case FailureRecordKind::FailedWithoutReason:
      out.failure_class = 3;
      break;
  }
  return out;
}

std::string final_error_text(const ChainFailure& failure) {
  if (failure.error && !failure.error->empty()) return *failure.error;
  return "All models in the fallback chain failed.";
}

TurnResult finalise_failed_turn(const FailedTurn& failed) {
  if (failed.settled_elsewhere) {
    const FailureRecord& record = *failed.settled_elsewhere;
    try {
      failed_turn_converge(failed, record);
    } catch (const std::exception& e) {
      const std::string message = "externally-terminal stream convergence failed: " + failed_turn_describe(e);
      const std::string run_id = failed.coordinator ? failed.coordinator->run_id() : std::string();
      OV_LOG_ERROR("chat", "stream_durability", "run {}: {}", run_id, message);
      if (failed.coordinator) {
        failed.coordinator->mark_persistence_unavailable(message);
        core::chat_engine::close_coordinator(*failed.coordinator, "persistence_unavailable");
      }
      if (failed.completion) failed.completion(TurnCompletion{.succeeded = false, .text = message});
      return TurnFailed{.message = message};
    }
    notify_browser_turn_end(failed.session_id, failed.source);
    return TurnSucceeded{.kind = record.status == ChatTurnStatus::Interrupted ? TurnOutcomeKind::Interrupted
                                                                              : TurnOutcomeKind::Other};
  }
  if (failed.commit_guard && !failed.commit_guard() && failed.cancel) failed.cancel->store(true);
  const bool cancelled = failed.cancel && failed.cancel->load();
  const FailureRecord record = classify_chain_failure(failed.failure, cancelled);
  const std::string message = record.kind == FailureRecordKind::Cancelled ? std::string(kCancelledByCaller)
                                                                          : final_error_text(failed.failure);

  try {
    failed_turn_converge(failed, record);
  } catch (const std::exception& e) {
    const std::string run_id = failed.coordinator ? failed.coordinator->run_id() : std::string();
    OV_LOG_ERROR("chat", "stream_durability", "failed to converge terminal stream {}: {}", run_id,
                 failed_turn_describe(e));
    if (failed.coordinator) {
      failed.coordinator->mark_persistence_unavailable(failed_turn_describe(e));
      core::chat_engine::close_coordinator(*failed.coordinator, "persistence_unavailable");
    }
  }

  if (failed.completion) failed.completion(TurnCompletion{.succeeded = false, .text = message});

  if (record.kind == FailureRecordKind::Cancelled && !failed.skip_pre_final_barrier) {
    notify_browser_turn_end(failed.session_id, failed.source);
    return TurnSucceeded{.kind = TurnOutcomeKind::Interrupted};
  }
  notify_browser_turn_end(failed.session_id, failed.source);
  return failed_result_of(record, message);
}

}  // namespace ov::agent_runtime::engine
