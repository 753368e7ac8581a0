#include "ov/agent_runtime/engine/model_attempt.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ov/base/log.hpp"
#include "ov/core/agent/auth_profile_state.hpp"
#include "ov/core/agent/recovery_wait.hpp"

namespace ov::agent_runtime::engine {
namespace {

using Outcome = ModelAttemptOutcome;

Outcome attempt_outcome(Outcome::Kind kind, FailoverReason reason = FailoverReason::Unknown, std::string error = {}) {
  return Outcome{.kind = kind, .reason = reason, .error = std::move(error), .evidence = std::nullopt};
}

std::uint64_t attempt_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t attempt_saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

bool attempt_waits_on(FailoverReason reason) {
  return reason == FailoverReason::RateLimit || reason == FailoverReason::Overloaded ||
         reason == FailoverReason::Timeout || reason == FailoverReason::Unknown;
}

// The pass's thread and what it left.
struct PassWorker {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;                  // guarded by m
  std::optional<PassReply> reply;     // guarded by m
  std::exception_ptr error;           // guarded by m
};

// How a watched pass ended: its reply, its error, or dropped on cancellation.
struct WatchedPass {
  std::optional<PassReply> reply;
  std::exception_ptr error;
  bool dropped = false;
};

WatchedPass run_watched_pass(const ModelAttemptInput& input, const AttemptPass& pass) {
  auto worker = std::make_shared<PassWorker>();
  // The thread owns copies of everything it uses, so that a dropped pass can outlive this call.
  std::thread([worker, run = input.run_pass, pass]() mutable {
    std::optional<PassReply> reply;
    std::exception_ptr error;
    try {
      reply = run(pass);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(worker->m);
    worker->reply = std::move(reply);
    worker->error = error;
    worker->done = true;
    worker->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(worker->m);
  while (!worker->done) {
    if (input.cancel && input.cancel->load()) {
      if (pass.drop_permission->load()) return WatchedPass{.dropped = true};
      if (!worker->done_cv.wait_for(lock, input.timing.cancel_grace, [&] { return worker->done; })) {
        OV_LOG_WARN("chat", "cancel", "Force-dropping session {} model/tool loop after {}ms cancellation grace",
                    input.session_id, input.timing.cancel_grace.count());
        return WatchedPass{.dropped = true};
      }
      break;
    }
    worker->done_cv.wait_for(lock, input.timing.cancel_poll, [&] { return worker->done; });
  }
  return WatchedPass{.reply = std::move(worker->reply), .error = worker->error};
}

bool attempt_gate_open(const ModelAttemptInput& input) {
  return !input.notifiers.retry_gate || input.notifiers.retry_gate();
}

}  // namespace

ModelAttemptResult run_model_attempt(const ModelAttemptInput& input) {
  const ChainEntry& entry = input.entry;
  const core::ProviderConfig& provider = entry.provider;
  const core::RetryPolicy& policy = input.policy;
  const bool codex = provider.api_type == core::ApiType::Codex;
  const bool rotation_enabled = policy.rotate_auth_profiles && !codex;
  const auto cancelled = [&] { return input.cancel && input.cancel->load(); };

  // 1. The profile of the first pass.
  std::optional<core::AuthProfile> current = core::select_auth_profile(provider, input.session_id);
  if (!codex && !current && !core::effective_auth_profiles(provider).empty()) {
    return attempt_outcome(Outcome::Kind::NoAuthProfile, FailoverReason::Auth,
                           fmt::format("No auth profile available for {}::{}", entry.provider_id, entry.model_id));
  }
  std::vector<std::string> tried;
  if (current) tried.push_back(current->id);
  std::uint32_t retry_count = 0;
  std::uint64_t total_waited = 0;
  std::uint32_t pass_no = 0;

  for (;;) {
    // 2. The attempt head.
    if (cancelled()) return attempt_outcome(Outcome::Kind::Cancelled);
    AttemptPass pass{.pass_no = ++pass_no, .profile = current,
                     .drop_permission = std::make_shared<std::atomic<bool>>(true)};
    WatchedPass ran = run_watched_pass(input, pass);
    if (ran.dropped) return attempt_outcome(Outcome::Kind::Cancelled);
    if (ran.reply) {
      // A loop that stopped for the cancellation has no complete reply to commit.
      if (cancelled() && (ran.reply->result.summary.cancelled || input.skip_pre_final_barrier)) {
        return attempt_outcome(Outcome::Kind::Cancelled);
      }
      if (current) {
        core::mark_auth_profile_good(provider, current->id);
        core::remember_good_auth_profile(provider, input.session_id, current->id);
      }
      return std::move(*ran.reply);
    }
    if (cancelled()) return attempt_outcome(Outcome::Kind::Cancelled);

    AttemptFailure failure;
    try {
      std::rethrow_exception(ran.error);
    } catch (const std::exception& e) {
      failure = classify_attempt_failure(e);
    } catch (...) {
      failure.reason = FailoverReason::Unknown;
      failure.error = "unknown failure";
    }
    FailoverReason reason = failure.reason;
    if (failure.evidence && is_text_hint(*failure.evidence)) {
      OV_LOG_INFO("provider", "context_overflow_hint", "Ignoring low-confidence context-overflow hint for provider {}: {}",
                  entry.provider_id, overflow_evidence_debug(*failure.evidence));
      failure.evidence.reset();
    }
    if (reason == FailoverReason::ContextOverflow) {
      if (failure.evidence) {
        Outcome out = attempt_outcome(Outcome::Kind::Overflow, reason, failure.error);
        out.evidence = std::move(failure.evidence);
        return out;
      }
      reason = FailoverReason::Unknown;
    }
    if (reason_stops_chain(reason)) return attempt_outcome(Outcome::Kind::GiveUp, reason, failure.error);

    const std::uint32_t limit = retry_limit_for(reason, policy);
    if (attempt_waits_on(reason) && failure.min_retry_wait_ms) {
      const std::uint64_t allowance = attempt_saturating_mul(limit, policy.max_delay_ms);
      const std::uint64_t budget = allowance > total_waited ? allowance - total_waited : 0;
      if (*failure.min_retry_wait_ms > budget || retry_count >= limit) {
        OV_LOG_WARN("provider", "retry_deferred", "Provider {} minimum retry wait exceeds remaining recovery budget",
                    entry.provider_id);
        return attempt_outcome(Outcome::Kind::GiveUp, FailoverReason::RetryDeferred,
                               core::retry_deferred_message(*failure.min_retry_wait_ms, budget, failure.error));
      }
    }

    if (retry_count < limit) {
      if (!attempt_gate_open(input)) return attempt_outcome(Outcome::Kind::GiveUp, reason, failure.error);
      std::uint64_t delay = core::retry_backoff_delay(retry_count, policy.base_delay_ms, policy.max_delay_ms);
      if (failure.min_retry_wait_ms) delay = std::max(delay, *failure.min_retry_wait_ms);
      const core::RecoveryWait wait = core::register_recovery_wait();
      if (input.notifiers.on_retry) input.notifiers.on_retry(wait.id(), delay, retry_count + 1, limit, reason);
      const auto started = std::chrono::steady_clock::now();
      std::uint64_t waited = delay;
      switch (core::wait_for_recovery(std::chrono::milliseconds(delay), wait.control(), input.cancel.get())) {
        case core::RecoveryWaitResult::Slept:
          break;
        case core::RecoveryWaitResult::RetryNow:
          if (failure.min_retry_wait_ms) {
            // The provider's own minimum still holds; only a Stop cuts it short.
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            const auto rest = std::chrono::milliseconds(*failure.min_retry_wait_ms) - elapsed;
            if (rest.count() > 0 && !core::sleep_unless_cancelled(rest, input.cancel.get())) {
              return attempt_outcome(Outcome::Kind::Cancelled);
            }
            waited = *failure.min_retry_wait_ms;
          } else {
            waited = 0;
          }
          break;
        case core::RecoveryWaitResult::SwitchModel:
          return attempt_outcome(Outcome::Kind::ManualSwitch, reason, failure.error);
        case core::RecoveryWaitResult::Cancelled:
          return attempt_outcome(Outcome::Kind::Cancelled);
      }
      total_waited = attempt_saturating_add(total_waited, waited);
      ++retry_count;
      continue;
    }

    if (rotation_enabled && reason_allows_rotation(reason)) {
      if (!attempt_gate_open(input)) return attempt_outcome(Outcome::Kind::GiveUp, reason, failure.error);
      if (current) core::mark_auth_profile_failed(provider, current->id, reason);
      std::optional<core::AuthProfile> next = core::next_auth_profile(provider, tried);
      if (!next) return attempt_outcome(Outcome::Kind::GiveUp, reason, failure.error);
      if (current && input.notifiers.on_rotation) input.notifiers.on_rotation(current, *next, reason);
      tried.push_back(next->id);
      current = std::move(next);
      retry_count = 0;
      continue;
    }
    return attempt_outcome(Outcome::Kind::GiveUp, reason, failure.error);
  }
}

}  // namespace ov::agent_runtime::engine
