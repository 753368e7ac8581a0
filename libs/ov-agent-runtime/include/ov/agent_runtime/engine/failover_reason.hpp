// ov/agent_runtime/engine/failover_reason.hpp: why a model attempt failed, what that allows
// (retries, an auth-profile rotation, the next chain entry) and the evidence of a context
// overflow, as the model chain and its attempts decide on them.
//
//   FailoverReason r = FailoverReason::RateLimit;
//   failover_reason_display_name(r) == "RateLimit";   // in log lines
//   failover_reason_wire_name(r) == "rate_limit";      // in stream events
//   reason_allows_rotation(r) && !reason_stops_chain(r)
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/agent/provider_failover.hpp"
#include "ov/core/failover/failure_classification.hpp"

namespace ov::agent_runtime::engine {

// The failure kinds of the core are the reasons, value for value; "no reason" is an empty
// optional (the stored value 14).
using FailoverReason = core::FailureKind;
inline constexpr std::uint8_t kNoFailoverReasonValue = 14;

// The reasons that end the chain at once (provider blocked, request contract, retry deferred,
// evaluation budget, current tool group overflow, dispatch unknown) and those that allow an
// auth-profile rotation (rate limit, overloaded, auth, billing), as bit masks over the value.
inline constexpr std::uint32_t kChainStopMask = 0x180F;
inline constexpr std::uint32_t kProfileRotationMask = 0x1B0;

// "ProviderBlocked", "RequestContract", ..., "Unknown".
std::string_view failover_reason_display_name(FailoverReason reason);
// "provider_blocked", ..., "unknown" (core::failure_kind_name).
std::string_view failover_reason_wire_name(FailoverReason reason);
// The wire name, or JSON null for no reason.
nlohmann::json failover_reason_json(std::optional<FailoverReason> reason);

bool reason_stops_chain(FailoverReason reason);
bool reason_allows_rotation(FailoverReason reason);

// The retries one auth profile gets for `reason`: the policy's transient count for rate
// limit, overloaded and timeout, its unclassified count for unknown, 0 for every other.
std::uint32_t retry_limit_for(FailoverReason reason, const core::RetryPolicy& policy);

// The retry policy of every model attempt: 1000 ms base, 10000 ms cap, three transient
// retries, two unknown ones, rotation on.
core::RetryPolicy default_model_retry_policy();

// The proof that a request overflowed the model window (the classifier's evidence).
using OverflowEvidence = core::failover::ContextOverflowEvidence;

// The evidence in its debug form: the variant's name and its fields in braces, e.g.
// `TextHint { pattern: "context window" }`.
std::string overflow_evidence_debug(const OverflowEvidence& evidence);
bool is_text_hint(const OverflowEvidence& evidence);

// What a failed attempt's error says: its reason, the overflow evidence and the minimum wait
// the provider demanded before a retry (a wait of 0 counts as none).
struct AttemptFailure {
  FailoverReason reason = FailoverReason::Unknown;
  std::optional<OverflowEvidence> evidence;
  std::optional<std::uint64_t> min_retry_wait_ms;
  std::string error;  // the error's text
};
AttemptFailure classify_attempt_failure(const std::exception& error);

}  // namespace ov::agent_runtime::engine
