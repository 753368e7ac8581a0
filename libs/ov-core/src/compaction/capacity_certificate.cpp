// The preflight capacity certificate: build from a local count, verify a candidate history.

#include "ov/core/compaction/capacity_certificate.hpp"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "compaction/token_math.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

std::uint64_t message_count(const json& messages) {
  return messages.is_array() ? messages.size() : 0;
}

}  // namespace

std::string CapacityProofError::message() const {
  switch (kind) {
    case Kind::OriginalHistoryMismatch:
      return "preflight capacity proof history fingerprint mismatch";
    case Kind::TokenizerDrift:
      return "preflight capacity proof tokenizer identity changed";
    case Kind::UnsupportedUnknownContent:
      return "preflight capacity proof cannot conservatively account for media or unknown content";
    case Kind::InvalidCertificate:
      return "preflight capacity proof certificate is internally inconsistent";
    case Kind::DoesNotFit:
      return fmt::format("compacted request upper bound {} still exceeds max input {}", projected_input_upper,
                         max_input_tokens);
  }
  return "preflight capacity proof failed";
}

std::string history_fingerprint(const json& messages) {
  const std::string bytes = ov::with_context("serialize history for capacity proof", [&] { return messages.dump(); });
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const auto b : digest) {
    hex += fmt::format("{:02x}", b);
  }
  return hex;
}

std::uint64_t history_json_size(const json& messages) {
  return messages.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

std::optional<std::uint64_t> mul_div_ceil(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  if (c == 0) {
    return std::nullopt;
  }
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  const unsigned __int128 quotient = product / c + (product % c != 0 ? 1 : 0);
  return quotient > kMaxCount ? kMaxCount : static_cast<std::uint64_t>(quotient);
}

std::uint64_t raw_token_total(const TokenAccountingObservation& o) {
  const TokenComponents& c = o.components;
  std::uint64_t total = 0;
  for (const std::uint64_t part : {c.system, c.instructions, c.messages, c.tools, c.extra, c.media, c.overhead}) {
    total = sat_add(total, part);
  }
  return total;
}

std::optional<PreflightCapacityProof> build_capacity_proof(const RequestTokenInput& input,
                                                           const TokenAccountingObservation& observation,
                                                           std::uint64_t max_input_tokens) {
  // A fixed media charge is a guess, not a bound: it must never authorise a rewrite.
  if (has_real_media(observation.media)) {
    return std::nullopt;
  }
  static const json kEmpty = json::array();
  const json& history = input.messages != nullptr ? *input.messages : kEmpty;
  const std::uint64_t raw = raw_token_total(observation);
  const std::uint64_t history_tokens = observation.components.messages;
  const std::uint64_t framing = message_overhead(input.request_shape, message_count(history));
  if (raw == 0 || raw < history_tokens || raw - history_tokens < framing) {
    return std::nullopt;
  }
  const auto fixed = mul_div_ceil(raw - history_tokens - framing, observation.upper, raw);
  const auto history_upper = mul_div_ceil(sat_add(history_tokens, framing), observation.upper, raw);
  if (!fixed || !history_upper) {
    return std::nullopt;
  }
  PreflightCapacityProof proof;
  try {
    proof.original_history_fingerprint = history_fingerprint(history);
  } catch (const ov::Error&) {
    return std::nullopt;
  }
  proof.provider = input.provider;
  proof.model = input.model;
  proof.request_shape = input.request_shape;
  proof.tokenizer_id = observation.profile;
  proof.tokenizer_registry_version = observation.tokenizer_registry_version;
  proof.fixed_non_history_upper_bound = *fixed;
  proof.original_history_upper_bound = *history_upper;
  proof.original_raw_tokens = raw;
  proof.original_local_upper_bound = observation.upper;
  proof.max_input_tokens = max_input_tokens;
  return proof;
}

std::variant<std::uint64_t, CapacityProofError> verify_capacity_proof(const PreflightCapacityProof& proof,
                                                                      const CalibrationRegistry& calibration,
                                                                      const json& original_history,
                                                                      const json& candidate,
                                                                      const ExactTokenCounter* exact) {
  using Kind = CapacityProofError::Kind;
  if (proof.max_input_tokens == 0 || proof.max_input_tokens >= proof.original_local_upper_bound ||
      proof.original_raw_tokens == 0 ||
      sat_add(proof.fixed_non_history_upper_bound, proof.original_history_upper_bound) <
          proof.original_local_upper_bound) {
    return CapacityProofError{Kind::InvalidCertificate};
  }
  try {
    if (history_fingerprint(original_history) != proof.original_history_fingerprint) {
      return CapacityProofError{Kind::OriginalHistoryMismatch};
    }
  } catch (const ov::Error&) {
    return CapacityProofError{Kind::OriginalHistoryMismatch};
  }
  RequestTokenInput input;
  input.model = proof.model;
  input.provider = proof.provider;
  input.request_shape = proof.request_shape;
  input.messages = &candidate;
  const TokenAccountingObservation o = account_request_tokens(input, calibration, exact);
  if (o.profile != proof.tokenizer_id || o.tokenizer_registry_version != proof.tokenizer_registry_version) {
    return CapacityProofError{Kind::TokenizerDrift};
  }
  if (has_real_media(o.media)) {
    return CapacityProofError{Kind::UnsupportedUnknownContent};
  }
  const auto scaled = mul_div_ceil(sat_add(o.components.messages, o.components.overhead),
                                   proof.original_local_upper_bound, proof.original_raw_tokens);
  const std::uint64_t projected = sat_add(proof.fixed_non_history_upper_bound, scaled.value_or(kMaxCount));
  if (projected > proof.max_input_tokens) {
    return CapacityProofError{Kind::DoesNotFit, projected, proof.max_input_tokens};
  }
  return projected;
}

}  // namespace ov::core::compaction
