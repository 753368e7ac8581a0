// Names and groups of provider-call failure kinds.

#include "ov/core/agent/failure_kind.hpp"

#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"

namespace ov::core {
namespace {

constexpr std::array<std::string_view, kAllFailureKinds.size()> kFailureKindNames = {
    "provider_blocked", "request_contract", "retry_deferred", "evaluation_budget",
    "rate_limit",       "overloaded",       "timeout",        "auth",
    "billing",          "model_not_found",  "context_overflow", "current_tool_group_overflow",
    "dispatch_unknown", "unknown",
};

template <typename Json>
void failure_kind_from_json(const Json& in, FailureKind& kind) {
  if (!in.is_string()) {
    throw ov::json::JsonError(fmt::format("failure kind must be a string, got {}", in.type_name()), std::nullopt);
  }
  const auto& text = in.template get_ref<const std::string&>();
  const auto parsed = parse_failure_kind(text);
  if (!parsed) {
    throw ov::json::JsonError(fmt::format("unknown failure kind `{}`", text), std::nullopt);
  }
  kind = *parsed;
}

}  // namespace

std::string_view failure_kind_name(FailureKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kFailureKindNames.size() ? kFailureKindNames[index] : "unknown";
}

std::optional<FailureKind> parse_failure_kind(std::string_view name) {
  for (std::size_t i = 0; i < kFailureKindNames.size(); ++i) {
    if (kFailureKindNames[i] == name) {
      return kAllFailureKinds[i];
    }
  }
  return std::nullopt;
}

std::optional<FailureKind> failure_kind_from_byte(std::uint8_t value) {
  if (value >= kAllFailureKinds.size()) {
    return std::nullopt;
  }
  return kAllFailureKinds[value];
}

bool is_transient_failure(FailureKind kind) {
  return kind == FailureKind::RateLimit || kind == FailureKind::Overloaded || kind == FailureKind::Timeout;
}

bool failure_rotates_auth_profile(FailureKind kind) {
  return kind == FailureKind::RateLimit || kind == FailureKind::Overloaded || kind == FailureKind::Auth ||
         kind == FailureKind::Billing;
}

void to_json(nlohmann::json& out, FailureKind kind) { out = std::string(failure_kind_name(kind)); }
void to_json(nlohmann::ordered_json& out, FailureKind kind) { out = std::string(failure_kind_name(kind)); }
void from_json(const nlohmann::json& in, FailureKind& kind) { failure_kind_from_json(in, kind); }
void from_json(const nlohmann::ordered_json& in, FailureKind& kind) { failure_kind_from_json(in, kind); }

}  // namespace ov::core
