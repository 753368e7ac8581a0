// ov/core/config/embedding_config.hpp: the embedding settings of the configuration document:
// the library `embeddingModels` (list of EmbeddingModelConfig), the two selections
// `memoryEmbedding` and `knowledgeEmbedding` (EmbeddingSelection) and `embeddingCache`
// (EmbeddingCacheConfig).
//
// Readers: object or positional array form, unknown keys skipped; an EmbeddingModelConfig
// needs `name` ("missing field `name`"); `providerType` takes exactly "openai-compatible"
// or "google". Writers put every key, optional ones as null. Nothing checks that a
// selection's `modelConfigId` names a library entry.
//
// Plain values; any thread may read a shared instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// The request shape of an embedding API.
enum class EmbeddingProviderType { OpenAiCompatible, Google };
inline constexpr std::pair<EmbeddingProviderType, std::string_view> kEmbeddingProviderTypeNames[] = {
    {EmbeddingProviderType::OpenAiCompatible, "openai-compatible"}, {EmbeddingProviderType::Google, "google"}};
constexpr std::span<const std::pair<EmbeddingProviderType, std::string_view>> json_enum_names(EmbeddingProviderType) {
  return kEmbeddingProviderTypeNames;
}
std::string_view to_string(EmbeddingProviderType value);  // "openai-compatible", "google"

// One embedding model definition; element of `embeddingModels`.
struct EmbeddingModelConfig {
  std::string id;    // "id": what a selection's `modelConfigId` names; "" when absent
  std::string name;  // "name", required
  EmbeddingProviderType provider_type = EmbeddingProviderType::OpenAiCompatible;  // "providerType"
  std::optional<std::string> api_base_url;     // "apiBaseUrl"
  std::optional<std::string> api_key;          // "apiKey": a credential, never logged
  std::optional<std::string> api_model;        // "apiModel"
  std::optional<std::uint32_t> api_dimensions; // "apiDimensions" (u32)
  std::optional<std::string> source;           // "source": carried unchanged
  friend bool operator==(const EmbeddingModelConfig&, const EmbeddingModelConfig&) = default;
};

// Which library entry serves one purpose (`memoryEmbedding`, `knowledgeEmbedding`).
struct EmbeddingSelection {
  bool enabled = false;                                   // "enabled"
  std::optional<std::string> model_config_id;             // "modelConfigId"
  std::optional<std::string> active_signature;            // "activeSignature"
  std::optional<std::string> last_reembedded_signature;   // "lastReembeddedSignature"
  friend bool operator==(const EmbeddingSelection&, const EmbeddingSelection&) = default;
};

// `embeddingCache`: the cache of computed embeddings.
struct EmbeddingCacheConfig {
  bool enabled = true;              // "enabled"
  std::size_t max_entries = 10000;  // "maxEntries" (usize)
  friend bool operator==(const EmbeddingCacheConfig&, const EmbeddingCacheConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const EmbeddingModelConfig& value);
void from_json(const nlohmann::json& in, EmbeddingModelConfig& value);
void to_json(nlohmann::ordered_json& out, const EmbeddingSelection& value);
void from_json(const nlohmann::json& in, EmbeddingSelection& value);
void to_json(nlohmann::ordered_json& out, const EmbeddingCacheConfig& value);
void from_json(const nlohmann::json& in, EmbeddingCacheConfig& value);

}  // namespace ov::core
