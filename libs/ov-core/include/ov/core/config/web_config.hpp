// ov/core/config/web_config.hpp: the sections of the configuration document that govern how
// the agent reaches out of the machine:
//
//   `webSearch`   WebSearchConfig    search providers, their credentials and request defaults
//   `webFetch`    WebFetchConfig     limits of page fetching
//   `browser`     BrowserConfig      browser backends, launch profiles, launch circuit
//   `autoUpdate`  AutoUpdateConfig   background update checks
//
// (`ssrf` is ov::ssrf::SsrfConfig of the foundation library, read and written as a record
// of the same document.) Also the two records of a search provider's reply (kimi::).
//
// Readers: object or positional array form, unknown keys skipped, a missing key takes its
// default, a wrong type, an integer outside its width or an unknown enumeration text fails
// the read. Values are never clamped here; the tools that use them bound them.
//
//   const WebSearchConfig& search = cached_config()->web_search;
//   for (const WebSearchProviderEntry& p : search.providers) if (p.enabled) ...
//
// Plain values; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// ---------------------------------------------------------------------------------------
// `webSearch`

enum class WebSearchProviderId { Keyless, DuckDuckGo, Searxng, Bocha, Brave, Perplexity, Google, Grok, Kimi, Tavily };
inline constexpr std::pair<WebSearchProviderId, std::string_view> kWebSearchProviderIdNames[] = {
    {WebSearchProviderId::Keyless, "keyless"},       {WebSearchProviderId::DuckDuckGo, "duck-duck-go"},
    {WebSearchProviderId::Searxng, "searxng"},       {WebSearchProviderId::Bocha, "bocha"},
    {WebSearchProviderId::Brave, "brave"},           {WebSearchProviderId::Perplexity, "perplexity"},
    {WebSearchProviderId::Google, "google"},         {WebSearchProviderId::Grok, "grok"},
    {WebSearchProviderId::Kimi, "kimi"},             {WebSearchProviderId::Tavily, "tavily"}};
constexpr std::span<const std::pair<WebSearchProviderId, std::string_view>> json_enum_names(WebSearchProviderId) {
  return kWebSearchProviderIdNames;
}
std::string_view to_string(WebSearchProviderId value);

struct WebSearchProviderEntry {
  WebSearchProviderId id = WebSearchProviderId::Keyless;  // "id", required
  bool enabled = false;                                    // "enabled", required
  std::optional<std::string> api_key;                      // "apiKey": a secret
  std::optional<std::string> api_key2;                     // "apiKey2": Google's search engine id
  std::optional<std::string> base_url;                     // "baseUrl": e.g. the SearXNG instance
  friend bool operator==(const WebSearchProviderEntry&, const WebSearchProviderEntry&) = default;
};

struct WebSearchConfig {
  // The ten providers of a document without `providers`: keyless and duck-duck-go enabled,
  // then searxng, tavily, bocha, brave, perplexity, google, grok, kimi disabled.
  static std::vector<WebSearchProviderEntry> default_providers();

  std::vector<WebSearchProviderEntry> providers = default_providers();  // "providers": user's order
  std::optional<bool> searxng_docker_managed;  // "searxngDockerManaged"
  bool searxng_docker_use_proxy = true;        // "searxngDockerUseProxy"
  std::size_t default_result_count = 5;        // "defaultResultCount" (usize)
  std::uint64_t timeout_seconds = 30;          // "timeoutSeconds"
  std::uint64_t cache_ttl_minutes = 15;        // "cacheTtlMinutes"
  std::optional<std::string> default_country;    // "defaultCountry"
  std::optional<std::string> default_language;   // "defaultLanguage"
  std::optional<std::string> default_freshness;  // "defaultFreshness"
  friend bool operator==(const WebSearchConfig&, const WebSearchConfig&) = default;
};

// The reply records of the Kimi search provider: read from its JSON reply, never written.
namespace kimi {
struct BasicResult {
  std::string title;    // "title", required
  std::string url;      // "url", required
  std::string snippet;  // "snippet", required
  friend bool operator==(const BasicResult&, const BasicResult&) = default;
};
struct BasicResponse {
  std::vector<BasicResult> search_results;  // "search_results", required
  friend bool operator==(const BasicResponse&, const BasicResponse&) = default;
};
void from_json(const nlohmann::json& in, BasicResult& value);
void from_json(const nlohmann::json& in, BasicResponse& value);
}  // namespace kimi

// ---------------------------------------------------------------------------------------
// `webFetch`

enum class FetchRenderMode { Never, Auto, Always };
inline constexpr std::pair<FetchRenderMode, std::string_view> kFetchRenderModeNames[] = {
    {FetchRenderMode::Never, "never"}, {FetchRenderMode::Auto, "auto"}, {FetchRenderMode::Always, "always"}};
constexpr std::span<const std::pair<FetchRenderMode, std::string_view>> json_enum_names(FetchRenderMode) {
  return kFetchRenderModeNames;
}
std::string_view to_string(FetchRenderMode value);

// The User-Agent of fetches when the document names none.
extern const std::string_view kDefaultFetchUserAgent;

struct WebFetchConfig {
  std::uint64_t max_chars = 50000;              // "maxChars"
  std::uint64_t max_chars_cap = 200000;         // "maxCharsCap"
  std::uint64_t max_response_bytes = 2097152;   // "maxResponseBytes"
  std::uint64_t max_redirects = 5;              // "maxRedirects"
  std::uint64_t timeout_seconds = 30;           // "timeoutSeconds"
  std::uint64_t cache_ttl_minutes = 15;         // "cacheTtlMinutes"
  std::string user_agent{kDefaultFetchUserAgent};  // "userAgent"
  bool ssrf_protection = true;                  // "ssrfProtection": kept; `ssrf` is the policy
  FetchRenderMode default_render_mode = FetchRenderMode::Never;  // "defaultRenderMode"
  std::uint64_t max_output_tokens_cap = 32768;  // "maxOutputTokensCap"
  std::uint64_t render_timeout_seconds = 30;    // "renderTimeoutSeconds"
  std::uint64_t cache_max_entries = 100;        // "cacheMaxEntries"
  std::uint64_t max_concurrent_per_host = 2;    // "maxConcurrentPerHost"
  std::uint64_t min_host_delay_ms = 0;          // "minHostDelayMs"
  friend bool operator==(const WebFetchConfig&, const WebFetchConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `browser`: every key optional and left out when unset (an empty list or map counts as
// unset), so the smallest record is {}.

enum class BrowserBackendPreference { ExtensionFirst, CdpOnly, ExtensionOnly };
inline constexpr std::pair<BrowserBackendPreference, std::string_view> kBrowserBackendPreferenceNames[] = {
    {BrowserBackendPreference::ExtensionFirst, "extension_first"},
    {BrowserBackendPreference::CdpOnly, "cdp_only"},
    {BrowserBackendPreference::ExtensionOnly, "extension_only"}};
constexpr std::span<const std::pair<BrowserBackendPreference, std::string_view>> json_enum_names(
    BrowserBackendPreference) {
  return kBrowserBackendPreferenceNames;
}

enum class BrowserMode { Managed, UserAttach };
inline constexpr std::pair<BrowserMode, std::string_view> kBrowserModeNames[] = {
    {BrowserMode::Managed, "managed"}, {BrowserMode::UserAttach, "user_attach"}};
constexpr std::span<const std::pair<BrowserMode, std::string_view>> json_enum_names(BrowserMode) {
  return kBrowserModeNames;
}

struct BrowserExtensionConfig {
  std::optional<bool> enabled;                          // "enabled"
  std::optional<std::string> native_host_name;          // "nativeHostName"
  std::vector<std::string> extension_ids;               // "extensionIds"
  std::optional<std::string> store_url;                 // "storeUrl"
  std::optional<bool> show_control_overlay;             // "showControlOverlay"
  std::optional<bool> allow_raw_cdp;                    // "allowRawCdp"
  std::optional<std::uint32_t> heartbeat_interval_secs; // "heartbeatIntervalSecs"
  friend bool operator==(const BrowserExtensionConfig&, const BrowserExtensionConfig&) = default;
};

struct BrowserProfileConfig {
  std::optional<std::string> user_data_dir;    // "userDataDir"
  std::optional<std::uint16_t> port;           // "port": DevTools port
  std::optional<std::string> executable_path;  // "executablePath"
  std::optional<bool> headless;                // "headless"
  std::vector<std::string> extra_args;         // "extraArgs"
  std::optional<std::string> color;            // "color"
  friend bool operator==(const BrowserProfileConfig&, const BrowserProfileConfig&) = default;
};

struct LaunchCircuitConfig {
  std::optional<std::uint32_t> failure_threshold;  // "failureThreshold"
  std::optional<std::uint64_t> cooldown_secs;      // "cooldownSecs"
  friend bool operator==(const LaunchCircuitConfig&, const LaunchCircuitConfig&) = default;
};

struct BrowserConfig {
  std::optional<BrowserBackendPreference> backend_preference;  // "backendPreference"
  std::optional<BrowserExtensionConfig> extension;             // "extension"
  std::optional<BrowserMode> default_mode;                     // "defaultMode"
  std::optional<std::string> default_profile;                  // "defaultProfile"
  std::map<std::string, BrowserProfileConfig> profiles;        // "profiles": written by name
  std::optional<std::uint32_t> heartbeat_interval_secs;        // "heartbeatIntervalSecs"
  std::optional<LaunchCircuitConfig> launch_circuit;           // "launchCircuit"
  friend bool operator==(const BrowserConfig&, const BrowserConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `autoUpdate`

struct AutoUpdateConfig {
  bool check_enabled = true;          // "checkEnabled"
  double check_interval_hours = 0.5;  // "checkIntervalHours": kept as written
  bool auto_download = true;          // "autoDownload"
  bool notify = true;                 // "notify"
  friend bool operator==(const AutoUpdateConfig&, const AutoUpdateConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// JSON: every key in field order; unset optionals are written null except in the browser
// records, which leave them out.

void to_json(nlohmann::ordered_json& out, const WebSearchProviderEntry& value);
void from_json(const nlohmann::json& in, WebSearchProviderEntry& value);
void to_json(nlohmann::ordered_json& out, const WebSearchConfig& value);
void from_json(const nlohmann::json& in, WebSearchConfig& value);
void to_json(nlohmann::ordered_json& out, const WebFetchConfig& value);
void from_json(const nlohmann::json& in, WebFetchConfig& value);
void to_json(nlohmann::ordered_json& out, const BrowserExtensionConfig& value);
void from_json(const nlohmann::json& in, BrowserExtensionConfig& value);
void to_json(nlohmann::ordered_json& out, const BrowserProfileConfig& value);
void from_json(const nlohmann::json& in, BrowserProfileConfig& value);
void to_json(nlohmann::ordered_json& out, const LaunchCircuitConfig& value);
void from_json(const nlohmann::json& in, LaunchCircuitConfig& value);
void to_json(nlohmann::ordered_json& out, const BrowserConfig& value);
void from_json(const nlohmann::json& in, BrowserConfig& value);
void to_json(nlohmann::ordered_json& out, const AutoUpdateConfig& value);
void from_json(const nlohmann::json& in, AutoUpdateConfig& value);

}  // namespace ov::core
