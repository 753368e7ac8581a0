#include "ov/core/agent/model_rules.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/text.hpp"
#include "ov/base/url.hpp"
#include "ov/core/config/model_selection.hpp"

namespace ov::core {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

constexpr std::array<std::string_view, 5> kGpt6Family = {"gpt-6-astra", "gpt-6.1-sol", "gpt-6.1-terra", "gpt-6-sol",
                                                         "gpt-6-luna"};
constexpr std::array<std::string_view, 3> kGpt6AcceptingNone = {"gpt-6.1-terra", "gpt-6-sol", "gpt-6-luna"};
constexpr std::array<std::string_view, 5> kClaude5Prefixes = {"claude-fable-5", "claude-mythos-5", "claude-sonnet-5",
                                                              "claude-opus-5", "claude-haiku-5-5"};
constexpr std::array<std::string_view, 4> kOfficialDeepSeekModels = {"deepseek-flash", "deepseek-v4-flash",
                                                                     "deepseek-v4-flash-vision-exp", "deepseek-v4-pro"};
constexpr std::array<std::string_view, 2> kOfficialKimiK31Pro = {"kimi-k3.1-pro", "kimi-k3.1-pro-highspeed"};
constexpr std::string_view kArkKimiModel = "kimi-k3-1-pro-261024";
constexpr std::string_view kArkDeepSeekModel = "deepseek-v4-1-flash-261017";
constexpr std::string_view kGpt6Astra = "gpt-6-astra";

// What each family sends for the levels "minimal" to "max" (the columns of the table).
using LevelMap = std::array<std::string_view, 6>;
constexpr LevelMap kKimiK3Levels = {"low", "low", "low", "high", "max", "max"};
constexpr LevelMap kGpt56Levels = {"low", "low", "medium", "high", "xhigh", "max"};
constexpr LevelMap kClaude5Levels = {"low", "low", "medium", "high", "max", "max"};
constexpr LevelMap kClaudeHaiku55Levels = {"low", "low", "medium", "high", "xhigh", "max"};
constexpr LevelMap kCodexMini51Levels = {"medium", "medium", "medium", "high", "high", "high"};
constexpr LevelMap kOther51Levels = {"low", "low", "medium", "high", "high", "high"};
constexpr LevelMap kOtherModelLevels = {"minimal", "low", "medium", "high", "xhigh", "xhigh"};

const LevelMap& levels_for_model(std::string_view model_id) {
  const std::string lower = to_lower_ascii(model_id);
  if (contains(lower, "kimi-k3") || contains(lower, "kimi_k3")) return kKimiK3Levels;
  if (contains(lower, "gpt-5.6")) return kGpt56Levels;
  if (is_claude5_family(lower)) return lower.starts_with("claude-haiku-5-5") ? kClaudeHaiku55Levels : kClaude5Levels;
  if (contains(lower, "5.1-codex-mini")) return kCodexMini51Levels;
  if (contains(lower, "5.1")) return kOther51Levels;
  return kOtherModelLevels;
}

// "minimal" .. "max" as 0 .. 5; nothing for "none" and other texts.
std::optional<std::size_t> level_column(std::string_view level) {
  constexpr std::array<std::string_view, 6> kColumns = {"minimal", "low", "medium", "high", "xhigh", "max"};
  const auto it = std::find(kColumns.begin(), kColumns.end(), level);
  if (it == kColumns.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kColumns.begin());
}

std::optional<std::string> fit_if_requested(std::string_view model_id, std::optional<std::string_view> requested) {
  if (!requested) return std::nullopt;
  return fit_reasoning_effort_to_model(model_id, *requested);
}

// The DeepSeek endpoints know off, "low", "high" and "max".
std::string deepseek_effort(std::string_view requested) {
  if (requested == "none") return "none";
  if (requested == "minimal" || requested == "low") return "low";
  if (requested == "max") return "max";
  return "high";
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

struct EndpointSuffix {
  EndpointKind kind;
  std::string_view text;
};
constexpr std::array<EndpointSuffix, 3> kEndpointSuffixes = {{
    {EndpointKind::ChatCompletions, "/chat/completions"},
    {EndpointKind::Responses, "/responses"},
    {EndpointKind::Messages, "/messages"},
}};
constexpr std::array<std::string_view, 3> kVersionSegments = {"/v1", "/v2", "/v3"};

bool ends_with_version(std::string_view text) {
  return std::any_of(kVersionSegments.begin(), kVersionSegments.end(),
                     [&](std::string_view v) { return text.ends_with(v); });
}

// A whole leading version segment: "/v1" followed by '/' or nothing. "/v10/..." is not one.
bool starts_with_version(std::string_view path) {
  return std::any_of(kVersionSegments.begin(), kVersionSegments.end(), [&](std::string_view v) {
    return path.starts_with(v) && (path.size() == v.size() || path[v.size()] == '/');
  });
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Families tokenized with o200k_base, then cl100k_base; the first match decides, so the more
// specific names come first ("gpt-4o" before "gpt-4").
constexpr std::array<std::string_view, 9> kO200kFamilies = {"gpt-5", "gpt-4.1", "gpt-4o", "gpt-4.5", "o1",
                                                            "o3",    "o4",      "codex-mini", "codex"};
constexpr std::array<std::string_view, 4> kCl100kFamilies = {"gpt-4", "gpt-3.5-turbo", "text-embedding-3",
                                                             "text-embedding-ada-002"};

// The process-wide current effort; created once and never destroyed, so readers on any
// thread may hold the pointer without further synchronisation.
std::atomic<ReasoningEffortCell*> g_current_effort{nullptr};
std::mutex g_current_effort_create;

}  // namespace

bool is_reasoning_effort_level(std::string_view text) {
  const auto names = json_enum_names(ReasoningEffort{});
  return std::any_of(names.begin(), names.end(), [&](const auto& entry) { return entry.second == text; });
}

std::string parse_reasoning_effort(std::optional<std::string_view> requested) {
  if (!requested || *requested == "minimal" || *requested == "none") return "low";
  if (*requested == "low" || *requested == "medium" || *requested == "high" || *requested == "xhigh" ||
      *requested == "max") {
    return std::string(*requested);
  }
  return "medium";
}

std::optional<std::string> fit_reasoning_effort_to_model(std::string_view model_id, std::string_view requested) {
  if (requested == "none") return std::nullopt;
  const std::optional<std::size_t> column = level_column(requested);
  if (!column) return "medium";
  return std::string(levels_for_model(model_id)[*column]);
}

std::optional<std::string> gpt6_reasoning_effort(std::string_view model_id,
                                                 std::optional<std::string_view> requested) {
  if (!requested) return std::nullopt;
  const std::string_view level = *requested;
  if (level == "none") return equals_any(model_id, kGpt6AcceptingNone) ? "none" : "low";
  if (level == "minimal" || level == "low") return "low";
  if (level == "medium" || level == "high" || level == "xhigh" || level == "max") return std::string(level);
  return "medium";
}

std::optional<std::string> effective_reasoning_effort(const ProviderBinding& binding,
                                                      std::optional<std::string_view> requested) {
  const std::string_view url = binding.base_url;
  const std::string_view model = binding.model_id;
  switch (binding.api_type) {
    case ApiType::Anthropic:
      return fit_if_requested(model, requested);
    case ApiType::OpenaiResponses:
      if (is_official_openai_gpt6(url, model)) return gpt6_reasoning_effort(model, requested);
      return fit_if_requested(model, requested);
    case ApiType::Codex:
      if (is_gpt6_family(model)) {
        if (!requested) return std::nullopt;
        return parse_reasoning_effort(requested);
      }
      return fit_if_requested(model, requested);
    case ApiType::OpenaiChat:
      if (is_ark_kimi_k3_1_pro(url, model)) return fit_if_requested(model, requested);
      if (is_ark_deepseek_v4_1_flash(url, model)) {
        if (!requested) return std::nullopt;
        return deepseek_effort(*requested);
      }
      if (is_official_deepseek_model(url, model)) {
        // The official endpoint thinks unless told not to: no request means off.
        if (!requested) return "none";
        return deepseek_effort(*requested);
      }
      if (is_official_gpt6_astra(url, model)) return parse_reasoning_effort(requested);
      return fit_if_requested(model, requested);
  }
  return fit_if_requested(model, requested);
}

std::optional<nlohmann::json> thinking_budget(std::optional<std::string_view> effort, std::uint32_t max_output_tokens) {
  if (!effort) return std::nullopt;
  std::uint64_t budget = 0;
  if (*effort == "low") {
    budget = 1024;
  } else if (*effort == "medium") {
    budget = 4096;
  } else if (*effort == "high") {
    budget = 8192;
  } else if (*effort == "xhigh" || *effort == "max") {
    budget = 16384;
  } else {
    return std::nullopt;
  }
  const std::uint64_t ceiling = max_output_tokens == 0 ? 0 : std::uint64_t{max_output_tokens} - 1;
  budget = std::min(budget, ceiling);
  return nlohmann::json{{"type", "enabled"}, {"budget_tokens", budget}};
}

bool is_gpt6_family(std::string_view model_id) { return equals_any(model_id, kGpt6Family); }

bool is_claude5_family(std::string_view model_id) {
  const std::string lower = to_lower_ascii(model_id);
  return std::any_of(kClaude5Prefixes.begin(), kClaude5Prefixes.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

bool is_official_endpoint(std::string_view base_url, std::string_view official_host) {
  Url url;
  try {
    url = parse_url(base_url);
  } catch (const UrlError&) {
    return false;  // not a URL at all: certainly not the official endpoint
  }
  return url.scheme == "https" && url.host_kind == UrlHostKind::Domain && url.host == official_host &&
         url.port_or_default() == std::optional<std::uint16_t>(443) && url.username.empty() && url.password.empty();
}

bool is_official_deepseek_model(std::string_view base_url, std::string_view model_id) {
  return equals_any(model_id, kOfficialDeepSeekModels) && is_official_endpoint(base_url, kDeepSeekApiHost);
}

bool is_official_openai_gpt6(std::string_view base_url, std::string_view model_id) {
  return is_gpt6_family(model_id) && is_official_endpoint(base_url, kOpenAiApiHost);
}

bool is_official_gpt6_astra(std::string_view base_url, std::string_view model_id) {
  return model_id == kGpt6Astra && is_official_openai_gpt6(base_url, model_id);
}

bool is_kimi_k3_1_pro_endpoint(std::string_view base_url, std::string_view model_id) {
  return (equals_any(model_id, kOfficialKimiK31Pro) && is_official_endpoint(base_url, kMoonshotApiHost)) ||
         is_ark_kimi_k3_1_pro(base_url, model_id);
}

bool is_ark_kimi_k3_1_pro(std::string_view base_url, std::string_view model_id) {
  return model_id == kArkKimiModel && is_official_endpoint(base_url, kArkBeijingApiHost);
}

bool is_ark_deepseek_v4_1_flash(std::string_view base_url, std::string_view model_id) {
  return model_id == kArkDeepSeekModel && is_official_endpoint(base_url, kArkBeijingApiHost);
}

bool model_matches_family(std::string_view model_id, std::string_view family) {
  if (model_id == family) return true;
  return model_id.size() > family.size() && model_id.starts_with(family) &&
         (model_id[family.size()] == '-' || model_id[family.size()] == '.');
}

std::optional<EndpointKind> endpoint_kind_of(std::string_view url) {
  const std::string_view trimmed = trim_trailing_slashes(url);
  for (const EndpointSuffix& suffix : kEndpointSuffixes) {
    if (trimmed.ends_with(suffix.text)) return suffix.kind;
  }
  return std::nullopt;
}

std::string join_provider_endpoint(std::string_view base_url, std::string_view endpoint_path) {
  std::string_view base = trim_trailing_slashes(base_url);
  std::string_view path = trim_trailing_slashes(endpoint_path);
  if (const std::optional<EndpointKind> kind = endpoint_kind_of(base)) {
    const std::string_view suffix = kEndpointSuffixes[static_cast<std::size_t>(*kind)].text;
    if (path.ends_with(suffix)) return std::string(base);
    base.remove_suffix(suffix.size());
    base = trim_trailing_slashes(base);
  }
  // The provider's own version segment wins over the one of the endpoint path.
  if (ends_with_version(base) && starts_with_version(path)) path.remove_prefix(3);
  std::string url(base);
  url += path;
  return url;
}

std::string_view to_string(TokenEncoding value) {
  return value == TokenEncoding::O200kBase ? "o200k_base" : "cl100k_base";
}

std::optional<TokenEncoding> token_encoding_for_model(ApiType api_type, std::string_view model_id) {
  if (api_type != ApiType::OpenaiChat && api_type != ApiType::OpenaiResponses && api_type != ApiType::Codex) {
    return std::nullopt;
  }
  while (!model_id.empty() && is_ascii_space(model_id.front())) model_id.remove_prefix(1);
  while (!model_id.empty() && is_ascii_space(model_id.back())) model_id.remove_suffix(1);
  if (const std::size_t slash = model_id.rfind('/'); slash != std::string_view::npos) {
    model_id.remove_prefix(slash + 1);
  }
  if (model_id.empty()) return std::nullopt;
  const auto matches = [&](std::string_view family) { return model_matches_family(model_id, family); };
  if (std::any_of(kO200kFamilies.begin(), kO200kFamilies.end(), matches)) return TokenEncoding::O200kBase;
  if (std::any_of(kCl100kFamilies.begin(), kCl100kFamilies.end(), matches)) return TokenEncoding::Cl100kBase;
  return std::nullopt;
}

ReasoningSetting reasoning_effort_from_text(std::string_view text) {
  if (text == "none") return {.level = std::nullopt, .reasoning_off = true};
  return {.level = std::string(text), .reasoning_off = false};
}

std::optional<std::string> reasoning_effort_to_text(const ReasoningSetting& setting) {
  if (setting.reasoning_off) return "none";
  return setting.level;
}

void ReasoningEffortCell::replace(std::string text) {
  std::lock_guard lock(m_);
  text_ = std::move(text);
}

ReasoningSetting ReasoningEffortCell::read() const {
  std::string copy;
  {
    std::lock_guard lock(m_);
    copy = text_;
  }
  return reasoning_effort_from_text(copy);
}

ReasoningSetting reasoning_setting_or_fallback(const ReasoningEffortCell* cell,
                                               std::optional<std::string_view> fallback) {
  if (cell != nullptr) return cell->read();
  if (!fallback) return {};
  return {.level = std::string(*fallback), .reasoning_off = *fallback == "none"};
}

void set_current_reasoning_effort(std::string text) {
  if (ReasoningEffortCell* cell = g_current_effort.load(std::memory_order_acquire)) {
    cell->replace(std::move(text));
    return;
  }
  std::lock_guard lock(g_current_effort_create);
  if (ReasoningEffortCell* cell = g_current_effort.load(std::memory_order_acquire)) {
    cell->replace(std::move(text));
    return;
  }
  // Never freed: the cell lives as long as the process, like the runtime that owns it.
  g_current_effort.store(new ReasoningEffortCell(std::move(text)), std::memory_order_release);
}

ReasoningSetting current_reasoning_effort(std::optional<std::string_view> fallback) {
  return reasoning_setting_or_fallback(g_current_effort.load(std::memory_order_acquire), fallback);
}

// ---- bindings

ProviderBinding key_provider_binding(ApiType api_type, std::string api_key, std::string base_url,
                                     std::string model_id, std::optional<std::string> anthropic_workspace_id) {
  ProviderBinding binding;
  binding.api_type = api_type;
  switch (api_type) {
    case ApiType::Anthropic:
      binding.anthropic_workspace_id = std::move(anthropic_workspace_id);
      break;
    case ApiType::OpenaiChat:
    case ApiType::OpenaiResponses:
      break;
    case ApiType::Codex:
      throw ov::CodedError("codex_requires_oauth", "Codex providers require async OAuth construction");
  }
  binding.api_key = std::move(api_key);
  binding.base_url = std::move(base_url);
  binding.model_id = std::move(model_id);
  return binding;
}

ProviderBinding codex_provider_binding(std::string access_token, std::string account_id, std::string model_id) {
  ProviderBinding binding;
  binding.api_type = ApiType::Codex;
  binding.access_token = std::move(access_token);
  binding.account_id = std::move(account_id);
  binding.model_id = std::move(model_id);
  return binding;
}

bool codex_direct_needs_oauth_hydration(const ProviderBinding& binding) {
  return binding.api_type == ApiType::Codex && (binding.access_token.empty() || binding.account_id.empty());
}

}  // namespace ov::core
