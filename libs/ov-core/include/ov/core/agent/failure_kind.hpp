// ov/core/agent/failure_kind.hpp: the stable kinds of a failed provider call.
//
// The failover executor classifies every failed model call into one FailureKind; retry,
// auth-profile rotation, turn-failure records and evaluation records carry it. The
// numbers are the stored values and the names the serialized form, so neither may change:
// add new kinds at the end only.
//
//   failure_kind_name(FailureKind::RateLimit) == "rate_limit"
//   parse_failure_kind("context_overflow") == FailureKind::ContextOverflow
//   nlohmann::json(FailureKind::Auth).dump() == "\"auth\""
//
// Thread safety: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// Kinds of a failed provider call, one byte each, in stored order.
enum class FailureKind : std::uint8_t {
  ProviderBlocked = 0,
  RequestContract = 1,
  RetryDeferred = 2,
  EvaluationBudget = 3,
  RateLimit = 4,
  Overloaded = 5,
  Timeout = 6,
  Auth = 7,
  Billing = 8,
  ModelNotFound = 9,
  ContextOverflow = 10,
  CurrentToolGroupOverflow = 11,
  DispatchUnknown = 12,
  Unknown = 13,
};

// The provider adapters classify their failures into the same kinds: one enum.
using ProviderFailureKind = FailureKind;

// Every kind, in stored order.
inline constexpr std::array<FailureKind, 14> kAllFailureKinds = {
    FailureKind::ProviderBlocked,  FailureKind::RequestContract,
    FailureKind::RetryDeferred,    FailureKind::EvaluationBudget,
    FailureKind::RateLimit,        FailureKind::Overloaded,
    FailureKind::Timeout,          FailureKind::Auth,
    FailureKind::Billing,          FailureKind::ModelNotFound,
    FailureKind::ContextOverflow,  FailureKind::CurrentToolGroupOverflow,
    FailureKind::DispatchUnknown,  FailureKind::Unknown,
};

// The serialized name: "provider_blocked", "request_contract", "retry_deferred",
// "evaluation_budget", "rate_limit", "overloaded", "timeout", "auth", "billing",
// "model_not_found", "context_overflow", "current_tool_group_overflow", "dispatch_unknown",
// "unknown". A value outside the enum (read from a corrupt byte) gives "unknown".
std::string_view failure_kind_name(FailureKind kind);

// The kind of a serialized name (exact, case-sensitive); nothing for any other text.
std::optional<FailureKind> parse_failure_kind(std::string_view name);

// The kind of a stored byte; nothing for a byte past the last kind.
std::optional<FailureKind> failure_kind_from_byte(std::uint8_t value);

// Transient failures (rate limit, overload, time-out): the same request may succeed when
// sent again after a wait.
bool is_transient_failure(FailureKind kind);

// Failures that another auth profile of the same provider may not have (rate limit,
// overload, auth, billing): the executor moves to the next profile on these.
bool failure_rotates_auth_profile(FailureKind kind);

// JSON form: the name as a string. Reading refuses anything but one of the fourteen names
// with ov::json::JsonError "unknown failure kind `X`".
void to_json(nlohmann::json& out, FailureKind kind);
void to_json(nlohmann::ordered_json& out, FailureKind kind);
void from_json(const nlohmann::json& in, FailureKind& kind);
void from_json(const nlohmann::ordered_json& in, FailureKind& kind);

}  // namespace ov::core
