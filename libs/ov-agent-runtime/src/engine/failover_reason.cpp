#include "ov/agent_runtime/engine/failover_reason.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/core/failover/provider_api_error.hpp"

namespace ov::agent_runtime::engine {
namespace {

constexpr std::array<std::string_view, 14> kFailoverDisplayNames = {
    "ProviderBlocked", "RequestContract", "RetryDeferred", "EvaluationBudget", "RateLimit",
    "Overloaded",      "Timeout",         "Auth",          "Billing",          "ModelNotFound",
    "ContextOverflow", "CurrentToolGroupOverflow", "DispatchUnknown", "Unknown"};

bool failover_reason_in(FailoverReason reason, std::uint32_t mask) {
  const auto value = static_cast<std::uint32_t>(reason);
  return value < 32 && ((mask >> value) & 1u) != 0;
}

constexpr std::array<std::string_view, 5> kCountSourceDebugNames = {
    "ProviderPreflight", "LocalTokenizer", "CalibratedTokenizer", "CalibratedHeuristic", "Heuristic"};

std::string failover_debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

}  // namespace

std::string_view failover_reason_display_name(FailoverReason reason) {
  const auto value = static_cast<std::size_t>(reason);
  return value < kFailoverDisplayNames.size() ? kFailoverDisplayNames[value] : std::string_view("Unknown");
}

std::string_view failover_reason_wire_name(FailoverReason reason) { return core::failure_kind_name(reason); }

nlohmann::json failover_reason_json(std::optional<FailoverReason> reason) {
  return reason ? nlohmann::json(std::string(failover_reason_wire_name(*reason))) : nlohmann::json();
}

bool reason_stops_chain(FailoverReason reason) { return failover_reason_in(reason, kChainStopMask); }
bool reason_allows_rotation(FailoverReason reason) { return failover_reason_in(reason, kProfileRotationMask); }

std::uint32_t retry_limit_for(FailoverReason reason, const core::RetryPolicy& policy) {
  switch (reason) {
    case FailoverReason::RateLimit:
    case FailoverReason::Overloaded:
    case FailoverReason::Timeout:
      return policy.transient_retries;
    case FailoverReason::Unknown:
      return policy.unclassified_retries;
    default:
      return 0;
  }
}

core::RetryPolicy default_model_retry_policy() {
  return core::RetryPolicy{.base_delay_ms = 1000,
                           .max_delay_ms = 10000,
                           .transient_retries = 3,
                           .unclassified_retries = 2,
                           .rotate_auth_profiles = true};
}

std::string overflow_evidence_debug(const OverflowEvidence& evidence) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, core::failover::LocalPreflightEvidence>) {
          return fmt::format("LocalPreflight {{ input_tokens: {}, max_input_tokens: {}, source: {}, capacity_proof: {} }}",
                             e.input_tokens, e.max_input_tokens,
                             kCountSourceDebugNames[std::min<std::size_t>(static_cast<std::size_t>(e.source), 4)],
                             e.capacity_proof ? "Some(..)" : "None");
        } else if constexpr (std::is_same_v<E, core::failover::StructuredProviderEvidence>) {
          return fmt::format(
              "StructuredProvider {{ provider: {:?}, status: {}, code: {}, error_type: {}, message_pattern: {} }}",
              e.provider, e.status ? fmt::format("Some({})", *e.status) : std::string("None"),
              failover_debug_optional(e.code), failover_debug_optional(e.error_type),
              failover_debug_optional(e.message_pattern));
        } else {
          return fmt::format("TextHint {{ pattern: {:?} }}", e.pattern);
        }
      },
      evidence);
}

bool is_text_hint(const OverflowEvidence& evidence) {
  return std::holds_alternative<core::failover::TextHintEvidence>(evidence);
}

AttemptFailure classify_attempt_failure(const std::exception& error) {
  const core::failover::ProviderFailureClassification c = core::failover::classify_provider_failure(error);
  AttemptFailure out;
  out.reason = c.kind;
  out.evidence = c.evidence;
  out.error = error.what();
  std::optional<std::uint64_t> wait;
  if (const auto* api = ov::find_in_chain<core::ProviderApiError>(error)) wait = api->fields().retry_after_ms;
  if (!wait) {
    if (const auto* call = ov::find_in_chain<core::ProviderCallError>(error)) wait = call->retry_after_ms();
  }
  if (wait && *wait > 0) out.min_retry_wait_ms = wait;
  return out;
}

}  // namespace ov::agent_runtime::engine
