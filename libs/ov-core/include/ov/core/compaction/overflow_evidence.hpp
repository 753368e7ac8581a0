// ov/core/compaction/overflow_evidence.hpp: how much a model-call failure proves about a
// context overflow. Only a typed local preflight overflow counts as evidence; an overflow
// hint in the text of an error (an untrusted proxy may say anything) does not. Even a
// confident classification is no capacity certificate: emergency recovery still needs one.
//
//   try { send(); } catch (const std::exception& e) {
//     OverflowClassification c = classify_overflow_evidence(e);
//     if (c.failure_class == ModelFailureClass::ContextOverflow) { /* build a certificate */ }
//   }
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "ov/base/error.hpp"
#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/compaction/capacity_certificate.hpp"
#include "ov/core/compaction/request_token_accounting.hpp"

namespace ov::core::compaction {

// Failure classes of a model call: the provider-call failure kinds.
using ModelFailureClass = ov::core::FailureKind;
std::string_view to_string(ModelFailureClass value);  // the enumerator's name

// What backs an overflow classification.
enum class OverflowEvidence : std::uint8_t { None, TextHint, TypedLocalPreflight };
std::string_view to_string(OverflowEvidence value);  // "none", "text_hint", "typed_local_preflight"

// The local preflight count found the request over the model's input limit.
class LocalPreflightOverflow : public ov::Error {
 public:
  // what(): "local preflight estimated {estimated} input tokens, above the model's limit of
  // {max}"; source Heuristic, no proof.
  LocalPreflightOverflow(std::uint64_t estimated_tokens, std::uint64_t max_input_tokens);
  // The refusal of a projected request, with how its input was counted and, when the count
  // allowed one, the capacity proof. what(): "maximum context length would be exceeded
  // before provider request: input upper bound {upper} > max input {max} (source={source})".
  LocalPreflightOverflow(std::uint64_t input_upper_bound, std::uint64_t max_input_tokens, CountSource source,
                         std::optional<PreflightCapacityProof> capacity_proof);
  std::uint64_t estimated_tokens() const { return estimated_; }
  std::uint64_t max_input_tokens() const { return max_; }
  CountSource source() const { return source_; }
  const std::optional<PreflightCapacityProof>& capacity_proof() const { return proof_; }

 private:
  std::uint64_t estimated_;
  std::uint64_t max_;
  CountSource source_ = CountSource::Heuristic;
  std::optional<PreflightCapacityProof> proof_;
};

struct OverflowClassification {
  ModelFailureClass failure_class = ModelFailureClass::Unknown;
  OverflowEvidence evidence = OverflowEvidence::None;
  bool carries_certificate = false;  // always false: a classification is never a certificate
};

// ContextOverflow with typed evidence for a LocalPreflightOverflow (also when nested inside
// context lines); Unknown otherwise, with TextHint evidence when the message merely mentions
// an overflow ("too large", "context length", "too many tokens", ...).
OverflowClassification classify_overflow_evidence(const std::exception& error);

}  // namespace ov::core::compaction
