// ov/core/compaction/capacity_certificate.hpp: the preflight capacity certificate that
// emergency recovery needs before it may rewrite a session's history. It proves, by local
// counting, that the original request overflowed the model's input limit, and lets a
// compacted candidate history be verified to fit, failing closed on any doubt.
//
//   auto proof = build_capacity_proof(input, account_request_tokens(input, registry), limit);
//   if (!proof) { /* media or unknown content: no destructive recovery */ }
//   auto fit = verify_capacity_proof(*proof, registry, original_history, candidate);
//   if (auto* bound = std::get_if<std::uint64_t>(&fit)) { /* may commit the rewrite */ }
//
// Thread safety: pure functions; the registry locks itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/compaction/request_token_accounting.hpp"

namespace ov::core::compaction {

struct PreflightCapacityProof {
  ProviderKind provider = ProviderKind::Unknown;
  std::string model;
  RequestShape request_shape = RequestShape::Json;
  CounterProfile tokenizer_id = CounterProfile::None;
  std::uint32_t tokenizer_registry_version = kTokenizerRegistryVersion;
  std::string original_history_fingerprint;
  std::uint64_t fixed_non_history_upper_bound = 0;  // everything but the history
  std::uint64_t original_history_upper_bound = 0;   // the history and its framing
  std::uint64_t original_raw_tokens = 0;
  std::uint64_t original_local_upper_bound = 0;
  std::uint64_t max_input_tokens = 0;
  friend bool operator==(const PreflightCapacityProof&, const PreflightCapacityProof&) = default;
};

struct CapacityProofError {
  enum class Kind { OriginalHistoryMismatch, TokenizerDrift, UnsupportedUnknownContent, InvalidCertificate, DoesNotFit };
  Kind kind = Kind::InvalidCertificate;
  std::uint64_t projected_input_upper = 0;  // DoesNotFit only
  std::uint64_t max_input_tokens = 0;       // DoesNotFit only
  std::string message() const;
  friend bool operator==(const CapacityProofError&, const CapacityProofError&) = default;
};

// Lowercase hex BLAKE3 of the history's compact JSON. Throws ov::Error with the context
// "serialize history for capacity proof" when it cannot be serialised (invalid UTF-8).
std::string history_fingerprint(const nlohmann::json& messages);
// Byte length of the history's compact JSON (invalid UTF-8 replaced, never throws).
std::uint64_t history_json_size(const nlohmann::json& messages);

// ⌈a × b / c⌉ with a 128-bit product, saturating; nullopt when c is 0.
std::optional<std::uint64_t> mul_div_ceil(std::uint64_t a, std::uint64_t b, std::uint64_t c);
// Saturating sum of the seven components.
std::uint64_t raw_token_total(const TokenAccountingObservation& observation);

// The certificate of `input` (its messages are the history), or nullopt when the count
// recorded media, is inconsistent, or the history cannot be serialised.
std::optional<PreflightCapacityProof> build_capacity_proof(const RequestTokenInput& input,
                                                           const TokenAccountingObservation& observation,
                                                           std::uint64_t max_input_tokens);

// The candidate's projected input upper bound, or why it may not replace `original_history`.
// `exact` must be the tokenizer the proof's count used (nullptr for heuristic counting).
std::variant<std::uint64_t, CapacityProofError> verify_capacity_proof(const PreflightCapacityProof& proof,
                                                                      const CalibrationRegistry& calibration,
                                                                      const nlohmann::json& original_history,
                                                                      const nlohmann::json& candidate,
                                                                      const ExactTokenCounter* exact = nullptr);

}  // namespace ov::core::compaction
