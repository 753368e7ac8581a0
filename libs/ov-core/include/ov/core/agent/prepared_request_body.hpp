// ov/core/agent/prepared_request_body.hpp: the serialized body of one provider round, shared
// by every adapter.
//
// A provider adapter builds its request body as a JSON value once per round; the body is then
// serialized once into immutable bytes that the request plan, the dispatch and every send of
// the same prepared body share. Its fingerprint and size are the request's identity in the
// request plan and in the dispatch record.
//
//   PreparedRequestBody body = make_prepared_body(
//       {.request_shape = compaction::RequestShape::OpenAiChat,
//        .provider_family = compaction::ProviderKind::OpenAiChat,
//        .model_id = "gpt-4o", .round = 3}, body_json);
//   send(body.bytes());  // exactly the bytes fingerprinted
//
// Thread safety: a finished PreparedRequestBody is read-only and may be shared between threads;
// the functions keep no state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/compaction/request_token_accounting.hpp"

namespace ov::core {

// The audit-fingerprint domain of prepared bodies.
inline constexpr std::string_view kPreparedBodyFingerprintDomain = "prepared-provider-request-body-v1";
// The one content type of prepared bodies.
inline constexpr std::string_view kPreparedBodyContentType = "application/json";

// Five bytes an adapter keeps with the body to rebuild it after a rejection. The Chat
// Completions adapter stores its five flags (the first, thinking-off, is 0 or 1); the other
// adapters store a marker byte, 2 (Anthropic), 3 (Responses) or 4 (Codex), then four zeros,
// so that a body made by one adapter is never mistaken for another's.
using ReprepareState = std::array<std::uint8_t, 5>;

inline constexpr ReprepareState kAnthropicReprepareState{2, 0, 0, 0, 0};
inline constexpr ReprepareState kResponsesReprepareState{3, 0, 0, 0, 0};
inline constexpr ReprepareState kCodexReprepareState{4, 0, 0, 0, 0};

// What identifies a prepared body apart from its bytes: the inputs of make_prepared_body.
struct PreparedBodyIdentity {
  compaction::RequestShape request_shape = compaction::RequestShape::OpenAiChat;
  compaction::ProviderKind provider_family = compaction::ProviderKind::Unknown;
  std::string model_id;
  std::uint32_t round = 0;
  std::optional<std::string> pass_through_text;  // copied from the ProviderRequest
  std::optional<std::string> reasoning_effort;   // the requested reasoning effort
  std::uint8_t pass_through_byte = 0;            // copied from the ProviderRequest
  ReprepareState reprepare_state{};
};

// One round's body, serialized once. Fields in their record order.
struct PreparedRequestBody {
  std::string model_id;
  std::string body_fingerprint;  // audit_fingerprint(kPreparedBodyFingerprintDomain, bytes)
  std::string content_type = std::string(kPreparedBodyContentType);
  std::uint64_t body_len = 0;    // bytes of the body
  std::uint32_t round = 0;
  compaction::RequestShape request_shape = compaction::RequestShape::OpenAiChat;
  compaction::ProviderKind provider_family = compaction::ProviderKind::Unknown;
  std::optional<std::string> pass_through_text;
  std::optional<std::string> reasoning_effort;
  // The bytes, never modified once made; shared by every copy of the record.
  std::shared_ptr<const std::string> body;
  std::uint8_t pass_through_byte = 0;
  ReprepareState reprepare_state{};

  // The body bytes (empty for a default-constructed record).
  std::string_view bytes() const { return body ? std::string_view(*body) : std::string_view(); }
};

// Serializes `body` as compact JSON (no white space; object keys in the value's own order,
// which for nlohmann::json objects is ascending byte order), fingerprints the bytes and fills
// the record. The same value always gives the same bytes and fingerprint. Throws what the
// serializer throws for a value JSON cannot carry (text that is not UTF-8), unchanged.
PreparedRequestBody make_prepared_body(PreparedBodyIdentity identity, const nlohmann::json& body);

// The same for a body already serialized by a typed record (its fields in declared order).
PreparedRequestBody make_prepared_body_from_bytes(PreparedBodyIdentity identity, std::string bytes);

}  // namespace ov::core
