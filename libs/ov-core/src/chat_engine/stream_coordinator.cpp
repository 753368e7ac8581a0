// The stream coordinator of a turn: its creation and registry, the event path and the
// provider attempts. The durability writer that drains the queues is durability_writer.cpp.
#include "ov/core/chat_engine/stream_coordinator.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/chat_engine/durability_writer.hpp"
#include "ov/core/chat_engine/stream_events.hpp"
#include "ov/core/session/request_plan_settlement.hpp"
#include "ov/core/session/assistant_commit.hpp"
#include "ov/core/session/record_checks.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/session/stream_spool.hpp"
#include "ov/core/session/turns.hpp"

namespace ov::core::chat_engine {

namespace {

// Event types that ask the writer for an early cycle, as they appear in compact event text.
constexpr std::array<std::string_view, 8> kCoordinatorWakeMarkers = {
    R"("type":"tool_call")",          R"("type":"tool_result")",   R"("type":"round_limit_reached")",
    R"("type":"context_compacted")",  R"("type":"model_retry")",   R"("type":"model_chain_retry")",
    R"("type":"model_fallback")",     R"("type":"profile_rotation")"};

std::uint64_t coordinator_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool coordinator_is_coverage(const nlohmann::json& value) {
  return value.is_string() && (value == "complete" || value == "partial" || value == "missing");
}

// A count that fits in a signed 64-bit value; fractions and larger numbers do not.
std::optional<std::int64_t> coordinator_usage_count(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Replaces each field of `usage` whose member in the "usage" event is present and of the
// right kind; others keep their value.
void coordinator_apply_usage(StreamUsage& usage, const nlohmann::json& event) {
  if (auto it = event.find("input_coverage"); it != event.end() && coordinator_is_coverage(*it))
    usage.input_coverage = it->get<std::string>();
  if (auto it = event.find("output_coverage"); it != event.end() && coordinator_is_coverage(*it))
    usage.output_coverage = it->get<std::string>();
  const std::pair<const char*, std::optional<std::int64_t>*> counts[] = {
      {"input_tokens", &usage.input_tokens},
      {"output_tokens", &usage.output_tokens},
      {"last_input_tokens", &usage.last_input_tokens},
      {"context_input_tokens", &usage.context_input_tokens},
      {"fresh_input_tokens", &usage.fresh_input_tokens},
      {"last_context_input_tokens", &usage.last_context_input_tokens},
      {"last_fresh_input_tokens", &usage.last_fresh_input_tokens},
      {"ttft_ms", &usage.ttft_ms},
      {"cache_creation_input_tokens", &usage.cache_creation_input_tokens},
      {"cache_read_input_tokens", &usage.cache_read_input_tokens},
      {"last_cache_creation_input_tokens", &usage.last_cache_creation_input_tokens},
      {"last_cache_read_input_tokens", &usage.last_cache_read_input_tokens},
  };
  for (const auto& [key, field] : counts) {
    auto it = event.find(key);
    if (it == event.end()) continue;
    if (auto value = coordinator_usage_count(*it)) *field = value;
  }
  if (auto it = event.find("model"); it != event.end() && it->is_string()) usage.model = it->get<std::string>();
  if (auto it = event.find("token_accounting_observations"); it != event.end() && it->is_array()) {
    const bool valid = std::all_of(it->begin(), it->end(), [](const nlohmann::json& o) { return o.is_object(); });
    if (valid) {
      usage.token_accounting_observations.clear();
      for (const auto& o : *it) usage.token_accounting_observations.push_back(o.dump());
    }
  }
}

void coordinator_check_bounded(std::string_view name, std::string_view value, std::size_t limit) {
  const bool blank = value.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
  if (blank) throw ov::Error(fmt::format("{} must not be empty", name));
  if (value.size() > limit) throw ov::Error(fmt::format("{} exceeds {} bytes", name, limit));
}

constexpr std::size_t kCoordinatorIdentifierBytes = 512;
constexpr std::size_t kCoordinatorReasonBytes = 4096;

// The rows of one superseded attempt, rolled back in one transaction (see supersede_attempt).
std::int64_t coordinator_supersede_in_store(SQLite::Database& db, const std::string& run_id, std::uint32_t attempt,
                                            std::int64_t expected_revision,
                                            const std::optional<std::string>& base_context,
                                            const std::optional<std::string>& error) {
  const std::string now = session::session_timestamp_now();
  const std::string reason = "provider_attempt_superseded";
  std::string session_id;
  {
    SQLite::Statement st(db, "SELECT session_id FROM chat_stream_runs WHERE run_id = ?1 AND status = 'running'");
    st.bind(1, run_id);
    if (!st.executeStep()) throw ov::Error("Query returned no rows");
    session_id = st.getColumn(0).getString();
  }
  coordinator_check_bounded("session_id", session_id, kCoordinatorIdentifierBytes);
  coordinator_check_bounded("run_id", run_id, kCoordinatorIdentifierBytes);
  coordinator_check_bounded("supersede_reason", reason, kCoordinatorReasonBytes);
  const auto attempt_no = static_cast<std::int64_t>(attempt);
  {
    SQLite::Statement st(db,
                         "SELECT COUNT(*) FROM request_projection_plans WHERE session_id = ?1 AND run_id = ?2 "
                         "AND attempt_no = ?3 AND state IN ('dispatching', 'response_started', 'send_unknown')");
    st.bind(1, session_id);
    st.bind(2, run_id);
    st.bind(3, attempt_no);
    st.executeStep();
    if (st.getColumn(0).getInt64() > 0)
      throw ov::Error(fmt::format("cannot supersede stream attempt {}: a Provider request may have been sent", attempt));
  }
  // The plans that this supersession ends, before their state changes.
  std::vector<std::string> superseded;
  {
    SQLite::Statement st(db,
                         "SELECT request_plan_id FROM request_projection_plans WHERE session_id = ?1 AND run_id = ?2 "
                         "AND attempt_no = ?3 AND state IN ('prepared', 'context_committed')");
    st.bind(1, session_id);
    st.bind(2, run_id);
    st.bind(3, attempt_no);
    while (st.executeStep()) superseded.push_back(st.getColumn(0).getString());
  }
  {
    SQLite::Statement st(db,
                         "UPDATE request_projection_plans SET state = 'superseded', terminal_outcome = ?4, "
                         "updated_at = ?5 WHERE session_id = ?1 AND run_id = ?2 AND attempt_no = ?3 "
                         "AND state IN ('prepared', 'context_committed')");
    st.bind(1, session_id);
    st.bind(2, run_id);
    st.bind(3, attempt_no);
    st.bind(4, reason);
    st.bind(5, now);
    st.exec();
  }
  for (const std::string& plan : superseded) {
    session::revoke_request_local_epochs(db, session_id, plan);
    SQLite::Statement recovery(db,
                               "DELETE FROM session_context_compaction_recovery WHERE session_id = ?1 "
                               "AND requirement_kind = 'capacity_projection' AND automatic_attempt_in_progress = 0 "
                               "AND source_request_plan_id = ?2");
    recovery.bind(1, session_id);
    recovery.bind(2, plan);
    recovery.exec();
  }
  {
    SQLite::Statement st(db,
                         "UPDATE chat_stream_attempts SET status = 'superseded', ended_at = ?3, error = ?4 "
                         "WHERE run_id = ?1 AND attempt_no = ?2 AND status = 'running'");
    st.bind(1, run_id);
    st.bind(2, attempt_no);
    st.bind(3, now);
    ov::sqlite::bind_optional(st, 4, error);
    const int changed = st.exec();
    if (changed != 1) throw ov::Error(fmt::format("supersede attempt affected {} rows", changed));
  }
  {
    SQLite::Statement st(db, "DELETE FROM messages WHERE persistence_run_id = ?1");
    st.bind(1, run_id);
    st.exec();
  }
  {
    SQLite::Statement st(db,
                         "UPDATE sessions SET context_json = ?1, context_revision = context_revision + 1, "
                         "context_run_id = ?2, updated_at = ?3 WHERE id = ?4 AND context_revision = ?5");
    ov::sqlite::bind_optional(st, 1, base_context);
    st.bind(2, run_id);
    st.bind(3, now);
    st.bind(4, session_id);
    st.bind(5, expected_revision);
    if (st.exec() != 1) throw ov::Error("context revision conflict while superseding run " + run_id);
  }
  {
    SQLite::Statement st(db,
                         "UPDATE chat_stream_runs SET checkpoint_seq = durable_seq WHERE run_id = ?1 "
                         "AND status = 'running'");
    st.bind(1, run_id);
    const int changed = st.exec();
    if (changed != 1) throw ov::Error(fmt::format("supersede run checkpoint update affected {} rows", changed));
  }
  return expected_revision == std::numeric_limits<std::int64_t>::max() ? expected_revision : expected_revision + 1;
}

}  // namespace

// ---- creation ----

StreamCoordinator::StreamCoordinator(StreamCoordinatorParams params)
    : CoordinatedStream(std::move(params.session_id), std::move(params.run_id), params.source,
                        std::move(params.stream_id), std::move(params.turn_id), std::move(params.event_sink)),
      durable_(params.durable),
      session_db_(std::move(params.session_db)),
      persistence_failed_(params.persistence_failed ? std::move(params.persistence_failed)
                                                    : std::make_shared<std::atomic<bool>>(false)),
      accepted_seq_(params.accepted_seq),
      durable_seq_(params.durable_seq),
      context_revision_(params.context_revision),
      base_context_(std::move(params.base_context)),
      request_plans_(durable_ ? session_db_ : nullptr, session_id()) {}

StreamCoordinator::~StreamCoordinator() = default;

std::shared_ptr<StreamCoordinator> StreamCoordinator::from_admission(StreamCoordinatorParams params) {
  session::check_identifier("session_id", params.session_id);
  if (params.durable && !params.session_db) throw ov::Error("durable stream coordinator requires a session database");
  std::shared_ptr<StreamCoordinator> coordinator(new StreamCoordinator(std::move(params)));

  const bool claimed = register_coordinator(coordinator);
  if (!claimed) {
    if (coordinator->durable_)
      coordinator->end_run_as_failed("concurrent_stream", "another durability coordinator is already active");
    throw ov::Error("another durability coordinator is already active for session " + coordinator->session_id());
  }

  // A foreground turn begins only once requests an earlier run left "send_unknown" are
  // settled, so the user's retry is a new request rather than a second copy of an old one.
  if (coordinator->durable_ && chat_source_flags(coordinator->source()).foreground) {
    std::uint64_t resolved = 0;
    try {
      resolved = ov::run_blocking("ov_core::chat_engine::converge_ambiguous_requests", [&] {
        return session::converge_ambiguous_requests_for_manual_retry(*coordinator->session_db_,
                                                                     coordinator->session_id(), coordinator->run_id());
      });
    } catch (const std::exception&) {
      unregister_coordinator(coordinator->session_id(), coordinator->run_id());
      try {
        coordinator->end_run_as_failed("manual_retry_resolution_failed", "ambiguous request WAL convergence failed");
      } catch (const std::exception&) {
        // The convergence error is the one the caller needs.
      }
      std::throw_with_nested(ov::Error("cannot begin foreground turn until ambiguous prior request state converges"));
    }
    if (resolved > 0) {
      OV_LOG_INFO("provider", "manual_retry_as_new", "foreground run {} resolved {} ambiguous prior request plan(s)",
                  coordinator->run_id(), resolved);
    }
  }

  try {
    ensure_durability_writer_started();
  } catch (const std::exception&) {
    unregister_coordinator(coordinator->session_id(), coordinator->run_id());
    if (coordinator->durable_) {
      try {
        coordinator->end_run_as_failed("writer_start_failed", "global durability writer could not start");
      } catch (const std::exception&) {
        // The writer's error is the one the caller needs; the run stays for start-up recovery.
      }
    }
    throw;
  }
  if (coordinator->durable_) DurabilityWriter::track(coordinator);
  return coordinator;
}

void StreamCoordinator::end_run_as_failed(const std::string& reason, const std::string& error) const {
  ov::run_blocking("ov_core::chat_engine::durability::fail_stream_run",
                   [&] { session::fail_stream_run(*session_db_, run_id(), reason, error); });
}

// ---- request plans: their store work runs on the blocking pool ----

session::RequestPlanMirror StreamCoordinator::prepare_request_plan(session::PreparedRequestPlan prepared) {
  return ov::run_blocking("ov_core::chat_engine::prepare_request_plan",
                          [&] { return request_plans_.prepare_request_plan(std::move(prepared), attempt_no()); });
}

void StreamCoordinator::claim_request_dispatch(std::string_view request_plan_id,
                                               const session::RequestDispatchClaim& claim) {
  ov::run_blocking("ov_core::chat_engine::claim_request_dispatch",
                   [&] { request_plans_.claim_request_dispatch(request_plan_id, claim); });
}

void StreamCoordinator::mark_request_response_started(std::string_view request_plan_id,
                                                      const session::RequestResponseStart& start) {
  ov::run_blocking("ov_core::chat_engine::mark_request_response_started",
                   [&] { request_plans_.mark_request_response_started(request_plan_id, start); });
}

void StreamCoordinator::mark_request_send_unknown(std::string_view request_plan_id,
                                                  std::optional<std::string_view> reason) {
  ov::run_blocking("ov_core::chat_engine::mark_request_send_unknown",
                   [&] { request_plans_.mark_request_send_unknown(request_plan_id, reason); });
}

void StreamCoordinator::mark_request_terminal(std::string_view request_plan_id,
                                              session::RequestTerminalOutcome outcome) {
  ov::run_blocking("ov_core::chat_engine::mark_request_terminal",
                   [&] { request_plans_.mark_request_terminal(request_plan_id, outcome); });
}

void StreamCoordinator::supersede_request_plan(std::string_view request_plan_id) {
  ov::run_blocking("ov_core::chat_engine::supersede_request_plan",
                   [&] { request_plans_.supersede_request_plan(request_plan_id); });
}

// ---- the event path ----

std::uint64_t StreamCoordinator::record_stream_event(std::string_view event) {
  if (closed()) throw ov::Error("stream durability sink is closed");
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(event);
  } catch (const nlohmann::json::exception& e) {
    throw ov::Error(std::string("invalid stream event: ") + e.what());
  }

  BlockKind kind = BlockKind::None;
  bool tool_activity = false;
  if (parsed.is_object()) {
    auto type_it = parsed.find("type");
    if (type_it != parsed.end() && type_it->is_string()) {
      const auto& type = type_it->get_ref<const std::string&>();
      if (type == "usage") {
        std::lock_guard lock(usage_mutex_);
        coordinator_apply_usage(latest_usage_, parsed);
      } else if (type == "thinking_delta") {
        saw_thinking_.store(true);
        kind = BlockKind::Thinking;
      } else if (type == "text_delta") {
        saw_text_.store(true);
        kind = BlockKind::Text;
      } else if (type == "tool_call" || type == "tool_result") {
        tool_activity = true;
        saw_tool_activity_.store(true);
        auto safe = parsed.find("replay_safe");
        if (safe == parsed.end() || !safe->is_boolean() || !safe->get<bool>())
          saw_unreplayable_tool_activity_.store(true);
      }
    }
  }

  std::unique_lock lock(journal_mutex_);
  for (;;) {
    if (journal_.failure) throw ov::Error("persistence unavailable: " + *journal_.failure);
    const auto age = journal_.oldest_pending_at ? std::chrono::steady_clock::now() - *journal_.oldest_pending_at
                                                : std::chrono::steady_clock::duration::zero();
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(age);
    if (journal_.pending_bytes >= kHardLimitBytes || whole_seconds >= kHardLimitAge) {
      const auto lag_ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
      const std::string message = fmt::format("durable stream lag exceeded hard limit (bytes={}, lag_ms={})",
                                              journal_.pending_bytes, lag_ms);
      set_failure_locked(message);
      lock.unlock();
      persistence_failed_->store(true);
      progress_.notify_all();
      throw ov::Error(message);
    }
    if (journal_.pending_bytes >= kSoftLimitBytes || whole_seconds >= kSoftLimitAge) {
      wake_durability_writer();
      progress_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    break;
  }
  if (durable_ && journal_.attempt_no == 0) throw ov::Error("stream attempt has not begun");

  const std::uint64_t seq = coordinator_saturating_add(accepted_seq_.load(), 1);
  std::string journal_text = decorate_stream_event(event, seq, stream_id(), turn_id());
  const std::uint64_t size = journal_text.size();

  if (!durable_) {
    // Nothing waits for a writer: the event counts as durable at once.
    journal_.delivered.push_back({journal_text, seq});
    accepted_seq_.store(seq);
    if (kind != BlockKind::None) journal_.block_kind = kind;
    if (tool_activity) journal_.block_kind = BlockKind::None;
    lock.unlock();
    durable_seq_.store(seq);
    deliver_stream_event(journal_text, seq);
    progress_.notify_all();
    return seq;
  }

  if (journal_.pending.empty() && journal_.pending_bytes == 0) journal_.oldest_pending_at = std::chrono::steady_clock::now();
  journal_.pending.push_back({std::move(journal_text), seq, size, kind});
  journal_.pending_bytes = coordinator_saturating_add(journal_.pending_bytes, size);
  accepted_seq_.store(seq);

  bool block_switch = false;
  if (kind != BlockKind::None) {
    block_switch = journal_.block_kind != BlockKind::None && journal_.block_kind != kind;
    journal_.block_kind = kind;
  }
  if (tool_activity) journal_.block_kind = BlockKind::None;

  bool wake = journal_.pending_bytes >= kWakeBytes || block_switch;
  if (!wake) {
    wake = std::any_of(kCoordinatorWakeMarkers.begin(), kCoordinatorWakeMarkers.end(),
                       [&](std::string_view marker) { return event.find(marker) != std::string_view::npos; });
  }
  lock.unlock();
  if (wake) wake_durability_writer();
  return seq;
}

void StreamCoordinator::deliver_stream_event(const std::string& journal, std::uint64_t seq) {
  deliver_coordinated_event(*this, journal, seq);
}

void StreamCoordinator::wake_durability_writer() { chat_engine::wake_durability_writer(); }

std::optional<CoordinatedStream::Sequence> StreamCoordinator::sequence_snapshot() const {
  return Sequence{run_id(), accepted_seq_.load(), durable_seq_.load()};
}

std::uint64_t StreamCoordinator::flush(std::uint8_t /*reason*/) {
  const std::uint64_t target = accepted_seq_.load();
  if (durable_seq_.load() >= target) return target;
  wake_durability_writer();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lock(journal_mutex_);
  for (;;) {
    if (journal_.failure) throw ov::Error("persistence unavailable: " + *journal_.failure);
    const std::uint64_t durable = durable_seq_.load();
    if (durable >= target) return durable;
    if (std::chrono::steady_clock::now() >= deadline) break;
    progress_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
  lock.unlock();
  mark_persistence_unavailable("durability flush timed out");
  throw ov::Error("durability flush timed out");
}

bool StreamCoordinator::set_failure_locked(const std::string& reason) {
  if (journal_.failure) return false;
  journal_.failure = reason;
  journal_.persistence_status = "persistence_unavailable";
  return true;
}

void StreamCoordinator::mark_persistence_unavailable(const std::string& reason) {
  bool first = false;
  {
    std::lock_guard lock(journal_mutex_);
    first = set_failure_locked(reason);
  }
  persistence_failed_->store(true);
  progress_.notify_all();
  if (first) {
    OV_LOG_ERROR(ov::logging::LogExtras{.session_id = session_id()}, "chat", "stream_durability",
                 "run {} stopped because neither SQLite nor spool was durable: {}", run_id(), reason);
  }
}

// ---- attempts ----

std::uint32_t StreamCoordinator::begin_attempt(const std::optional<std::string>& provider_id,
                                               const std::optional<std::string>& model_id,
                                               const std::optional<std::string>& provider_shape) {
  const std::uint32_t prev = attempt_no_.load();
  if (prev != 0) supersede_attempt(std::nullopt);
  const std::uint32_t n = prev == std::numeric_limits<std::uint32_t>::max() ? prev : prev + 1;
  if (durable_) {
    ov::run_blocking("ov_core::chat_engine::durability::begin_attempt", [&] {
      session::insert_stream_attempt(*session_db_, run_id(), n, provider_id, model_id, provider_shape);
    });
  }
  attempt_no_.store(n);
  {
    std::lock_guard lock(provider_shape_mutex_);
    provider_shape_ = provider_shape;
  }
  {
    std::lock_guard lock(journal_mutex_);
    journal_.attempt_no = n;
    journal_.next_block_no = 1;
    journal_.delivered.clear();
    journal_.block_kind = BlockKind::None;
  }
  {
    std::lock_guard lock(usage_mutex_);
    latest_usage_ = StreamUsage{};
  }
  saw_thinking_.store(false);
  saw_text_.store(false);
  if (prev != 0)
    record_stream_event(fmt::format(R"({{"attempt_no":{},"reset_superseded":true,"type":"stream_attempt_started"}})", n));
  return n;
}

void StreamCoordinator::supersede_attempt(const std::optional<std::string>& error) {
  flush(kFlushBeforeSupersede);
  const std::uint32_t n = attempt_no_.load();
  if (durable_) {
    reconcile_spool_to_sqlite();
    std::optional<std::string> base_context;
    {
      std::lock_guard lock(base_context_mutex_);
      base_context = base_context_;
    }
    const std::int64_t expected = context_revision_.load();
    const std::int64_t revision = ov::run_blocking("ov_core::chat_engine::durability::supersede_attempt", [&] {
      auto writer = session_db_->lock_writer();
      std::int64_t result = 0;
      ov::sqlite::in_transaction(
          writer.db(),
          [&] { result = coordinator_supersede_in_store(writer.db(), run_id(), n, expected, base_context, error); },
          ov::sqlite::TransactionMode::Immediate);
      return result;
    });
    context_revision_.store(revision);
  }
  std::lock_guard lock(journal_mutex_);
  journal_.delivered.clear();
}

// ---- spool import, commit, close ----

void StreamCoordinator::reconcile_spool_to_sqlite() {
  if (!durable_) return;
  std::uint64_t appends_seen = 0;
  {
    std::lock_guard lock(journal_mutex_);
    if (!journal_.spool_active) return;
    appends_seen = journal_.spool_appends;
  }
  // The import moves the file aside before it reads, so a frame the writer appends meanwhile
  // starts a new file, which stays pending for the next import.
  ov::run_blocking("ov_core::chat_engine::durability::reconcile_spool_to_sqlite",
                   [&] { session::import_stream_spool(*session_db_, run_id()); });
  std::lock_guard lock(journal_mutex_);
  if (journal_.spool_appends == appends_seen) journal_.spool_active = false;
}

void StreamCoordinator::mark_committed(std::uint64_t committed_seq) {
  {
    std::lock_guard lock(journal_mutex_);
    journal_.persistence_status = "committed";
  }
  committed_seq_.store(committed_seq);
  close_coordinator(*this, "completed");
}

// ---- readers ----

StreamIdentity StreamCoordinator::identity_snapshot() const {
  StreamIdentity out;
  {
    std::lock_guard lock(journal_mutex_);
    out.persistence_status = journal_.persistence_status;
    out.delivered = journal_.delivered;
  }
  out.session_id = session_id();
  out.run_id = run_id();
  out.stream_id = stream_id();
  out.turn_id = turn_id();
  out.accepted_seq = accepted_seq_.load();
  out.durable_seq = durable_seq_.load();
  out.committed_seq = committed_seq_.load();
  return out;
}

std::optional<std::string> StreamCoordinator::provider_shape() const {
  std::lock_guard lock(provider_shape_mutex_);
  return provider_shape_;
}

StreamUsage StreamCoordinator::latest_usage() const {
  std::lock_guard lock(usage_mutex_);
  return latest_usage_;
}

std::optional<std::string> StreamCoordinator::failure() const {
  std::lock_guard lock(journal_mutex_);
  return journal_.failure;
}

bool StreamCoordinator::spool_active() const {
  std::lock_guard lock(journal_mutex_);
  return journal_.spool_active;
}

std::uint64_t StreamCoordinator::pending_bytes() const {
  std::lock_guard lock(journal_mutex_);
  return journal_.pending_bytes;
}

}  // namespace ov::core::chat_engine
