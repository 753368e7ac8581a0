#include "ov/core/agent/provider_failover.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/agent/recovery_wait.hpp"
#include "ov/core/failover/failure_classification.hpp"

namespace ov::core {
namespace {

// Waits `delay_ms`; false when the caller's stop token ended the wait.
bool failover_wait(std::uint64_t delay_ms, const std::optional<std::stop_token>& cancel) {
  if (!cancel) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token token = *cancel;
  cv.wait_for(lock, token, std::chrono::milliseconds(delay_ms), [] { return false; });
  return !token.stop_requested();
}

std::uint64_t failover_backoff_ms(const RetryPolicy& policy, std::uint32_t retry_number) {
  return retry_backoff_base(retry_number == 0 ? 0 : retry_number - 1, policy.base_delay_ms, policy.max_delay_ms);
}

}  // namespace

std::string retry_deferred_message(std::uint64_t wait_ms, std::uint64_t budget_ms, std::string_view error) {
  return fmt::format("Provider retry deferred: server requires at least {} ms; remaining wait budget is {} ms. {}",
                     wait_ms, budget_ms, error);
}

FailureKind classify_provider_failure_kind(const std::exception& error) {
  return failover::classify_provider_failure(error).kind;
}

void execute_with_failover_erased(const ProviderConfig& provider, std::optional<std::string_view> session_id,
                                  const RetryPolicy& policy,
                                  const std::function<void(const std::optional<AuthProfile>&)>& attempt) {
  (void)session_id;
  std::vector<std::optional<AuthProfile>> profiles;
  if (provider.auth_profiles.empty()) {
    profiles.emplace_back(std::nullopt);  // the provider's own key
  } else {
    for (const AuthProfile& p : provider.auth_profiles) {
      if (p.enabled) profiles.emplace_back(p);
    }
    if (profiles.empty()) {
      throw FailoverError(FailureKind::Auth, "no auth profile available", FailoverError::Variant::NoProfileAvailable);
    }
  }
  const bool may_rotate = policy.rotate_auth_profiles && provider.api_type != ApiType::Codex && profiles.size() > 1;

  std::size_t index = 0;
  std::uint32_t transient_used = 0;
  std::uint32_t unclassified_used = 0;
  std::size_t rotations_without_wait = 0;
  std::uint64_t waited_ms = 0;
  std::uint32_t retries = 0;
  for (;;) {
    if (policy.cancel && policy.cancel->stop_requested()) {
      throw FailoverError(FailureKind::Unknown, "cancelled by caller", FailoverError::Variant::Cancelled);
    }
    FailureKind kind = FailureKind::Unknown;
    std::string error;
    std::optional<std::uint64_t> retry_after;
    try {
      attempt(profiles[index]);
      return;
    } catch (const ov::rt::Cancelled&) {
      throw;  // the caller abandoned the call: nothing to retry
    } catch (const std::exception& e) {
      kind = classify_provider_failure_kind(e);
      error = e.what();
      if (const auto* call = ov::find_in_chain<ProviderCallError>(e)) retry_after = call->retry_after_ms();
    }

    if (kind == FailureKind::ContextOverflow) {
      throw FailoverError(kind, "context overflow → needs compaction", FailoverError::Variant::NeedsCompaction);
    }
    const bool rotate = may_rotate && failure_rotates_auth_profile(kind);
    std::uint32_t class_limit = 0;
    if (is_transient_failure(kind)) {
      if (transient_used >= policy.transient_retries) {
        throw FailoverError(kind, fmt::format("exhausted ({}): {}", failure_kind_name(kind), error));
      }
      ++transient_used;
      class_limit = policy.transient_retries;
    } else if (kind == FailureKind::Unknown) {
      if (unclassified_used >= policy.unclassified_retries) throw FailoverError(kind, error);
      ++unclassified_used;
      class_limit = policy.unclassified_retries;
    } else if (rotate) {
      // Auth and billing: another profile may hold a working credential; no wait helps.
      if (rotations_without_wait + 1 >= profiles.size()) {
        throw FailoverError(kind, fmt::format("exhausted ({}): {}", failure_kind_name(kind), error));
      }
      ++rotations_without_wait;
      index = (index + 1) % profiles.size();
      continue;
    } else {
      throw FailoverError(kind, error);
    }
    if (rotate) index = (index + 1) % profiles.size();

    ++retries;
    std::uint64_t delay = failover_backoff_ms(policy, retries);
    const std::uint64_t allowance = static_cast<std::uint64_t>(class_limit) * policy.max_delay_ms;
    const std::uint64_t budget = allowance > waited_ms ? allowance - waited_ms : 0;
    if (retry_after) {
      if (*retry_after > budget) {
        OV_LOG_WARN("provider", "retry_deferred", "Provider {} minimum retry wait exceeds remaining recovery budget",
                    provider.id);
        throw FailoverError(FailureKind::RetryDeferred, retry_deferred_message(*retry_after, budget, error));
      }
      delay = std::max(delay, *retry_after);
    }
    if (!failover_wait(delay, policy.cancel)) {
      throw FailoverError(FailureKind::Unknown, "cancelled by caller", FailoverError::Variant::Cancelled);
    }
    waited_ms += delay;
  }
}

}  // namespace ov::core
