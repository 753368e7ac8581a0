// Overflow evidence of model-call failures.

#include "ov/core/compaction/overflow_evidence.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ov::core::compaction {
namespace {

// Walks the exception and the ones nested inside it (context lines wrap the original).
const LocalPreflightOverflow* find_typed_overflow(const std::exception& error) {
  if (const auto* typed = dynamic_cast<const LocalPreflightOverflow*>(&error)) {
    return typed;
  }
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    return find_typed_overflow(inner);
  } catch (...) {
  }
  return nullptr;
}

bool mentions_overflow(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  static constexpr std::array<std::string_view, 6> kHints = {"too large",      "context length", "context window",
                                                             "too many tokens", "maximum context", "overflow"};
  return std::any_of(kHints.begin(), kHints.end(),
                     [&](std::string_view hint) { return text.find(hint) != std::string::npos; });
}

}  // namespace

std::string_view to_string(ModelFailureClass value) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "ProviderBlocked", "RequestContract", "RetryDeferred", "EvaluationBudget",         "RateLimit",
      "Overloaded",      "Timeout",         "Auth",          "Billing",                  "ModelNotFound",
      "ContextOverflow", "CurrentToolGroupOverflow",         "DispatchUnknown",          "Unknown"};
  const auto index = static_cast<std::size_t>(value);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

std::string_view to_string(OverflowEvidence value) {
  switch (value) {
    case OverflowEvidence::None:
      return "none";
    case OverflowEvidence::TextHint:
      return "text_hint";
    case OverflowEvidence::TypedLocalPreflight:
      return "typed_local_preflight";
  }
  return "none";
}

LocalPreflightOverflow::LocalPreflightOverflow(std::uint64_t estimated_tokens, std::uint64_t max_input_tokens)
    : ov::Error(fmt::format("local preflight estimated {} input tokens, above the model's limit of {}",
                            estimated_tokens, max_input_tokens)),
      estimated_(estimated_tokens),
      max_(max_input_tokens) {}

LocalPreflightOverflow::LocalPreflightOverflow(std::uint64_t input_upper_bound, std::uint64_t max_input_tokens,
                                               CountSource source, std::optional<PreflightCapacityProof> capacity_proof)
    : ov::Error(fmt::format("maximum context length would be exceeded before provider request: input upper bound {} "
                            "> max input {} (source={})",
                            input_upper_bound, max_input_tokens, to_string(source))),
      estimated_(input_upper_bound),
      max_(max_input_tokens),
      source_(source),
      proof_(std::move(capacity_proof)) {}

OverflowClassification classify_overflow_evidence(const std::exception& error) {
  OverflowClassification c;
  if (find_typed_overflow(error) != nullptr) {
    c.failure_class = ModelFailureClass::ContextOverflow;
    c.evidence = OverflowEvidence::TypedLocalPreflight;
    return c;
  }
  c.evidence = mentions_overflow(error.what()) ? OverflowEvidence::TextHint : OverflowEvidence::None;
  return c;
}

}  // namespace ov::core::compaction
