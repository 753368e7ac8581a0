// The embedding settings of the configuration document.

#include "ov/core/config/embedding_config.hpp"

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {

namespace {

using config_json::ConfigReader;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kEmbeddingModelFields[] = {"id",     "name",     "providerType",  "apiBaseUrl",
                                                      "apiKey", "apiModel", "apiDimensions", "source"};
constexpr std::string_view kEmbeddingSelectionFields[] = {"enabled", "modelConfigId", "activeSignature",
                                                          "lastReembeddedSignature"};
constexpr std::string_view kEmbeddingCacheFields[] = {"enabled", "maxEntries"};

template <class T>
Ordered embedding_value_or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

}  // namespace

std::string_view to_string(EmbeddingProviderType value) { return ov::json::enum_name(value); }

void to_json(Ordered& out, const EmbeddingModelConfig& value) {
  out = Ordered::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["providerType"] = std::string(to_string(value.provider_type));
  out["apiBaseUrl"] = embedding_value_or_null(value.api_base_url);
  out["apiKey"] = embedding_value_or_null(value.api_key);
  out["apiModel"] = embedding_value_or_null(value.api_model);
  out["apiDimensions"] = embedding_value_or_null(value.api_dimensions);
  out["source"] = embedding_value_or_null(value.source);
}

void from_json(const Value& in, EmbeddingModelConfig& value) {
  EmbeddingModelConfig v;
  ConfigReader r(in, "EmbeddingModelConfig", kEmbeddingModelFields);
  r.optional("id", v.id, std::string());
  r.required("name", v.name);
  r.optional("providerType", v.provider_type, EmbeddingProviderType::OpenAiCompatible);
  r.optional("apiBaseUrl", v.api_base_url);
  r.optional("apiKey", v.api_key);
  r.optional("apiModel", v.api_model);
  r.optional("apiDimensions", v.api_dimensions);
  r.optional("source", v.source);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const EmbeddingSelection& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["modelConfigId"] = embedding_value_or_null(value.model_config_id);
  out["activeSignature"] = embedding_value_or_null(value.active_signature);
  out["lastReembeddedSignature"] = embedding_value_or_null(value.last_reembedded_signature);
}

void from_json(const Value& in, EmbeddingSelection& value) {
  EmbeddingSelection v;
  ConfigReader r(in, "EmbeddingSelection", kEmbeddingSelectionFields);
  r.optional("enabled", v.enabled, false);
  r.optional("modelConfigId", v.model_config_id);
  r.optional("activeSignature", v.active_signature);
  r.optional("lastReembeddedSignature", v.last_reembedded_signature);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const EmbeddingCacheConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["maxEntries"] = value.max_entries;
}

void from_json(const Value& in, EmbeddingCacheConfig& value) {
  const EmbeddingCacheConfig d;
  EmbeddingCacheConfig v;
  ConfigReader r(in, "EmbeddingCacheConfig", kEmbeddingCacheFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.usize("maxEntries", v.max_entries, d.max_entries);
  r.finish();
  value = v;
}

}  // namespace ov::core
