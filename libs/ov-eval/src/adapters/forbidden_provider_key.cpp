#include "ov/eval/adapters/forbidden_provider_key.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ov::eval::adapters {
namespace {

constexpr std::array<std::string_view, 28> kForbiddenKeys = {
    // provider selection
    "provider", "providers", "providerid", "providertype", "providerconfig", "providerconfigs",
    "activeprovider", "fallbackproviders",
    // model selection
    "model", "models", "modelid", "modelchain", "modeloverride", "modelconfig", "modelconfigs",
    "functionmodels", "functionmodelsconfig", "activemodel", "fallbackmodels",
    // credentials and endpoints
    "apikey", "apitoken", "accesstoken", "accesskey", "secretkey", "credentials", "authorization",
    "baseurl", "endpoint"};

constexpr std::array<std::string_view, 8> kForbiddenModes = {
    "agent", "external_model", "real_model", "live_model", "model", "llm", "provider", "mock_provider"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cased ASCII letters, '_' and '-' dropped: modelChain, model_chain, MODEL-CHAIN alike.
std::string normalize_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    out.push_back(ascii_lower(c));
  }
  return out;
}

// Trimmed, lower-cased, '-' and ' ' turned into '_': "Mock Provider" -> "mock_provider".
std::string normalize_mode(std::string_view value) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  std::string out;
  out.reserve(value.size());
  for (char c : value) out.push_back(c == '-' || c == ' ' ? '_' : ascii_lower(c));
  return out;
}

bool contains(auto const& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// null, [] and "" leave a forbidden key harmless; anything else (an empty object too) does not.
bool is_empty_setting(const nlohmann::json& value) {
  return value.is_null() || (value.is_array() && value.empty()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty());
}

std::optional<std::string> walk(const nlohmann::json& value, const std::string& path) {
  if (value.is_object()) {
    // nlohmann keeps object members in a std::map<std::string>: ascending byte order.
    for (const auto& [key, member] : value.items()) {
      const std::string normalized = normalize_key(key);
      if (contains(kForbiddenKeys, normalized) && !is_empty_setting(member)) {
        return fmt::format("deterministic eval rejects model/provider field at {}.{}", path, key);
      }
      if ((normalized == "executionmode" || normalized == "mode") && member.is_string() &&
          contains(kForbiddenModes, normalize_mode(member.get_ref<const std::string&>()))) {
        return fmt::format("deterministic eval rejects agent execution at {}.{}", path, key);
      }
      if (auto found = walk(member, fmt::format("{}.{}", path, key))) return found;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto found = walk(value[i], fmt::format("{}[{}]", path, i))) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_forbidden_provider_key(const nlohmann::json& value, std::string_view path) {
  return walk(value, std::string(path));
}

}  // namespace ov::eval::adapters
