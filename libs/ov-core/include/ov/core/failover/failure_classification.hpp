// ov/core/failover/failure_classification.hpp: one failure kind (and, for a context
// overflow, the evidence behind it) for the error of any failed provider request.
//
// Every decision about retrying, waiting, rotating auth profiles, compacting or giving up
// keys on the kind this classifier gives. It reads the typed errors of the chain first
// (fail-over exhaustion, provider error records, local preflight refusals, ...) and falls
// back to the error's text. A context overflow carries its evidence: a local preflight
// refusal, the provider's structured fields, or, with low confidence, only a phrase in free
// text (a TextHint never makes the kind an overflow by itself).
//
//   try { send(); } catch (const std::exception& e) {
//     const failover::ProviderFailureClassification c = failover::classify_provider_failure(e);
//     if (c.kind == ProviderFailureKind::ContextOverflow) { ... }
//   }
//
// Thread safety: pure functions; no state, no lock (the status expression is compiled once
// per process, safely under concurrent first use).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ov/base/error.hpp"
#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/compaction/capacity_certificate.hpp"
#include "ov/core/compaction/overflow_evidence.hpp"
#include "ov/core/compaction/request_token_accounting.hpp"

namespace ov::core::failover {

// The vocabulary of a preflight capacity proof is the compaction module's.
using ProviderFamily = compaction::ProviderKind;
using RequestShape = compaction::RequestShape;
using TokenizerId = compaction::CounterProfile;  // None: no local tokenizer applies
using TokenCountSource = compaction::CountSource;
using PreflightCapacityProof = compaction::PreflightCapacityProof;
// The local preflight refusal (carries the proof, the count's source, the counted input and
// the limit).
using PreflightOverflow = compaction::LocalPreflightOverflow;

// The request was refused locally before sending.
struct LocalPreflightEvidence {
  std::optional<PreflightCapacityProof> capacity_proof;
  std::uint64_t input_tokens = 0;
  std::uint64_t max_input_tokens = 0;
  TokenCountSource source = TokenCountSource::Heuristic;
  friend bool operator==(const LocalPreflightEvidence&, const LocalPreflightEvidence&) = default;
};

// The provider said so in structured fields.
struct StructuredProviderEvidence {
  std::string provider;
  std::optional<std::uint16_t> status;
  std::optional<std::string> code;
  std::optional<std::string> error_type;
  std::optional<std::string> message_pattern;  // the overflow phrase found in the message
  friend bool operator==(const StructuredProviderEvidence&, const StructuredProviderEvidence&) = default;
};

// Only a phrase in free text suggests an overflow; low confidence.
struct TextHintEvidence {
  std::string pattern;
  friend bool operator==(const TextHintEvidence&, const TextHintEvidence&) = default;
};

// Why a failure is believed to be a context overflow, in the order of confidence.
using ContextOverflowEvidence = std::variant<LocalPreflightEvidence, StructuredProviderEvidence, TextHintEvidence>;

struct ProviderFailureClassification {
  ProviderFailureKind kind = ProviderFailureKind::Unknown;
  std::optional<ContextOverflowEvidence> evidence;
  friend bool operator==(const ProviderFailureClassification&, const ProviderFailureClassification&) = default;
};

// A request that violates the provider's request contract; never retried.
class ProviderRequestContractError : public ov::Error {
 public:
  explicit ProviderRequestContractError(std::string message);
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The current tool-result group does not fit the window even with every result in its
// minimal rendering. what(): "current tool group C0 request does not fit: total_upper=
// {input_upper + reserved_output}, safety={safety_headroom}, window={context_window}".
class CurrentToolGroupEnvelopeOverflowError : public ov::Error {
 public:
  CurrentToolGroupEnvelopeOverflowError(std::uint64_t input_upper_bound, std::uint64_t reserved_output,
                                        std::uint64_t context_window, std::uint64_t safety_headroom);
  std::uint64_t input_upper_bound() const noexcept { return input_upper_bound_; }
  std::uint64_t reserved_output() const noexcept { return reserved_output_; }
  std::uint64_t context_window() const noexcept { return context_window_; }
  std::uint64_t safety_headroom() const noexcept { return safety_headroom_; }
  // input_upper_bound + reserved_output, saturating.
  std::uint64_t total_upper_bound() const noexcept;

 private:
  std::uint64_t input_upper_bound_;
  std::uint64_t reserved_output_;
  std::uint64_t context_window_;
  std::uint64_t safety_headroom_;
};

// The classification of the error of one failed provider request. The first rule that
// applies decides; a typed error counts wherever it sits in the context chain:
//  1. a FailoverError that ended as exhausted: its last kind, no evidence;
//  2. a ProviderApiError with code "misalignment_policy_violation": ProviderBlocked;
//  3. a ProviderRequestContractError: RequestContract;
//  4. a ProviderApiError reporting an invalid thinking-block signature: RequestContract;
//  5. a ProviderDispatchUnknown: DispatchUnknown;
//  6. a CurrentToolGroupEnvelopeOverflowError: CurrentToolGroupOverflow;
//  7. a PreflightOverflow: ContextOverflow with LocalPreflightEvidence;
//  8. a ProviderApiError: ContextOverflow with StructuredProviderEvidence when its code or
//     type is an overflow code, or (only for an invalid-request type with status 400, 413,
//     422 or a stream error) its message holds a strong overflow phrase; otherwise the kind
//     of the error's text, falling back to the record's status and type when the text names
//     no kind, with a TextHint when the message (else the text) holds an overflow hint;
//  9. any other ProviderCallError with a kind of its own: that kind, with a TextHint when
//     the text holds one;
// 10. anything else: the kind of the error's text, with a TextHint when it holds one.
// The error's text is its whole message chain ("outer: inner"), so that a context line
// added around a cause never hides the cause's status or wording. Never throws.
ProviderFailureClassification classify_provider_failure(const std::exception& error);
ProviderFailureClassification classify_provider_failure(const std::exception_ptr& error);

// The kind of a free error text (lower-cased once, Unicode-aware); the groups are tested in
// order: evaluation budget, evaluation admission, rate limit, overload, time-out or network,
// auth, billing, model not found; Unknown otherwise.
ProviderFailureKind classify_eval_model_failure(std::string_view text);

// True for "context_length_exceeded", "context_window_exceeded", "prompt_too_long",
// "input_too_long" after trimming and ASCII lower-casing.
bool is_context_overflow_code(std::string_view code);

// The strong overflow phrase found in `lower` (a lower-cased text; the search is
// case-sensitive), or nothing. "maximum context length" with a count of the input yields
// the fixed pattern "maximum context length with input token count".
std::optional<std::string_view> match_context_overflow_phrase(std::string_view lower);
// The strong phrase, else the first weak one ("context window", "maximum context length",
// "token limit", "input too long", "request too large", "max_tokens"), else nothing.
std::optional<std::string_view> match_context_overflow_hint(std::string_view lower);

// Whether `text` names the HTTP status `status` (three characters) after a status prefix
// ("HTTP 429", "status: 503", "response code=500", "API error (429)", "api 错误: 503",
// "\"status\": 404") or as a status line at its start ("429 Too Many Requests"). A bare
// number elsewhere (a duration such as "500 ms") never counts.
bool mentions_http_status(std::string_view text, std::string_view status);

}  // namespace ov::core::failover
