// ov/core/agent/provider_failover.hpp: running one provider call under retries and auth
// profile rotation.
//
//   RetryPolicy policy{.base_delay_ms = 1000, .max_delay_ms = 10000, .transient_retries = 1,
//                      .unclassified_retries = 1, .rotate_auth_profiles = true};
//   Reply r = execute_with_failover(provider, session_id, policy,
//       [&](const std::optional<AuthProfile>& profile) { return call(profile); });
//
// The attempt throws ProviderCallError to say what kind of failure it met (any other
// exception is an unclassified failure). The executor retries transient failures (rate
// limit, overload, time-out) and unclassified ones within the policy's counts with
// exponential back-off capped at max_delay_ms, honours a server's minimum wait when the
// remaining wait budget allows it, moves to the next auth profile on rate-limit, overload,
// auth and billing failures (never for Codex), and gives up with FailoverError.
//
// Thread safety: runs on the calling thread; waits can be cut short by the policy's stop
// token ("cancelled by caller").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/config/provider_config.hpp"

namespace ov::core {

struct RetryPolicy {
  std::uint64_t base_delay_ms = 1000;
  std::uint64_t max_delay_ms = 10000;
  std::optional<std::stop_token> cancel;
  std::uint32_t transient_retries = 0;
  std::uint32_t unclassified_retries = 0;
  bool rotate_auth_profiles = true;
};

// A failed provider attempt whose kind is known (thrown by adapters and attempts).
class ProviderCallError : public ov::Error {
 public:
  ProviderCallError(FailureKind kind, const std::string& message, std::optional<std::uint64_t> retry_after_ms = {})
      : ov::Error(message), kind_(kind), retry_after_ms_(retry_after_ms) {}
  FailureKind kind() const noexcept { return kind_; }
  // The server's minimum wait before a retry, when it named one.
  std::optional<std::uint64_t> retry_after_ms() const noexcept { return retry_after_ms_; }

 private:
  FailureKind kind_;
  std::optional<std::uint64_t> retry_after_ms_;
};

// The executor gave up. what() is one of: "no auth profile available", "cancelled by
// caller", "context overflow → needs compaction", "exhausted (<kind>): <error>", "Provider
// retry deferred: server requires at least N ms; remaining wait budget is M ms. <error>", or
// the last attempt's error. kind() is the last failure's kind (Unknown when unclassified).
class FailoverError : public ov::Error {
 public:
  // How the executor ended. Only Exhausted carries a failure kind the classifier trusts as
  // the last reason; the others say what the caller must do instead.
  enum class Variant : std::uint8_t { NeedsCompaction, Exhausted, SwitchModel, NoProfileAvailable, Cancelled };

  FailoverError(FailureKind kind, const std::string& message, Variant variant = Variant::Exhausted)
      : ov::Error(message), kind_(kind), variant_(variant) {}
  FailureKind kind() const noexcept { return kind_; }
  Variant variant() const noexcept { return variant_; }

 private:
  FailureKind kind_;
  Variant variant_;
};

// "Provider retry deferred: server requires at least {wait} ms; remaining wait budget is
// {budget} ms. {error}": a provider demanded a longer wait than the retries may still spend.
std::string retry_deferred_message(std::uint64_t wait_ms, std::uint64_t budget_ms, std::string_view error);

// The kind of a failure an attempt threw: the kind of failover::classify_provider_failure
// (failover/failure_classification.hpp), whose full result also carries overflow evidence.
// (A name of its own: an unqualified call with a provider error would otherwise find both.)
FailureKind classify_provider_failure_kind(const std::exception& error);

// Runs `attempt` (with the profile of the attempt; none when the provider has only its own
// key) until it succeeds or the executor gives up. Throws FailoverError.
void execute_with_failover_erased(const ProviderConfig& provider, std::optional<std::string_view> session_id,
                                  const RetryPolicy& policy,
                                  const std::function<void(const std::optional<AuthProfile>&)>& attempt);

template <class Attempt>
auto execute_with_failover(const ProviderConfig& provider, std::optional<std::string_view> session_id,
                           const RetryPolicy& policy, Attempt&& attempt) {
  using Result = std::invoke_result_t<Attempt&, const std::optional<AuthProfile>&>;
  std::optional<Result> result;
  execute_with_failover_erased(provider, session_id, policy,
                               [&](const std::optional<AuthProfile>& profile) { result.emplace(attempt(profile)); });
  return std::move(*result);
}

}  // namespace ov::core
