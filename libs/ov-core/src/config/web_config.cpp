// Web access sections of the configuration: search, fetch, browser and update checks.

#include "ov/core/config/web_config.hpp"

#include <utility>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace detail_web_config {

using config_json::ConfigReader;
using config_json::RecordWriter;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kSearchEntryFields[] = {"id", "enabled", "apiKey", "apiKey2", "baseUrl"};
constexpr std::string_view kWebSearchFields[] = {
    "providers",       "searxngDockerManaged", "searxngDockerUseProxy", "defaultResultCount", "timeoutSeconds",
    "cacheTtlMinutes", "defaultCountry",       "defaultLanguage",       "defaultFreshness"};
constexpr std::string_view kKimiResultFields[] = {"title", "url", "snippet"};
constexpr std::string_view kKimiResponseFields[] = {"search_results"};
constexpr std::string_view kWebFetchFields[] = {
    "maxChars",          "maxCharsCap",        "maxResponseBytes",     "maxRedirects",    "timeoutSeconds",
    "cacheTtlMinutes",   "userAgent",          "ssrfProtection",       "defaultRenderMode", "maxOutputTokensCap",
    "renderTimeoutSeconds", "cacheMaxEntries", "maxConcurrentPerHost", "minHostDelayMs"};
constexpr std::string_view kExtensionFields[] = {"enabled",        "nativeHostName", "extensionIds",
                                                 "storeUrl",       "showControlOverlay", "allowRawCdp",
                                                 "heartbeatIntervalSecs"};
constexpr std::string_view kProfileFields[] = {"userDataDir", "port", "executablePath", "headless", "extraArgs", "color"};
constexpr std::string_view kLaunchCircuitFields[] = {"failureThreshold", "cooldownSecs"};
constexpr std::string_view kBrowserFields[] = {"backendPreference", "extension", "defaultMode", "defaultProfile",
                                               "profiles", "heartbeatIntervalSecs", "launchCircuit"};
constexpr std::string_view kAutoUpdateFields[] = {"checkEnabled", "checkIntervalHours", "autoDownload", "notify"};

}  // namespace detail_web_config
using namespace detail_web_config;

const std::string_view kDefaultFetchUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7_2) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
    "Safari/537.36";

std::string_view to_string(WebSearchProviderId value) { return ov::json::enum_name(value); }
std::string_view to_string(FetchRenderMode value) { return ov::json::enum_name(value); }

// ---------------------------------------------------------------------------------------
// `webSearch`

std::vector<WebSearchProviderEntry> WebSearchConfig::default_providers() {
  using Id = WebSearchProviderId;
  std::vector<WebSearchProviderEntry> out;
  out.reserve(10);
  for (const Id id : {Id::Keyless, Id::DuckDuckGo, Id::Searxng, Id::Tavily, Id::Bocha, Id::Brave, Id::Perplexity,
                      Id::Google, Id::Grok, Id::Kimi}) {
    WebSearchProviderEntry entry;
    entry.id = id;
    entry.enabled = id == Id::Keyless || id == Id::DuckDuckGo;
    out.push_back(std::move(entry));
  }
  return out;
}

void to_json(Ordered& out, const WebSearchProviderEntry& value) {
  RecordWriter(out)
      .put("id", value.id)
      .put("enabled", value.enabled)
      .put("apiKey", value.api_key)
      .put("apiKey2", value.api_key2)
      .put("baseUrl", value.base_url);
}

void from_json(const Value& in, WebSearchProviderEntry& value) {
  WebSearchProviderEntry v;
  ConfigReader r(in, "WebSearchProviderEntry", kSearchEntryFields);
  r.required("id", v.id);
  r.required("enabled", v.enabled);
  r.optional("apiKey", v.api_key);
  r.optional("apiKey2", v.api_key2);
  r.optional("baseUrl", v.base_url);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const WebSearchConfig& value) {
  RecordWriter(out)
      .put("providers", value.providers)
      .put("searxngDockerManaged", value.searxng_docker_managed)
      .put("searxngDockerUseProxy", value.searxng_docker_use_proxy)
      .put("defaultResultCount", value.default_result_count)
      .put("timeoutSeconds", value.timeout_seconds)
      .put("cacheTtlMinutes", value.cache_ttl_minutes)
      .put("defaultCountry", value.default_country)
      .put("defaultLanguage", value.default_language)
      .put("defaultFreshness", value.default_freshness);
}

void from_json(const Value& in, WebSearchConfig& value) {
  const WebSearchConfig d;
  WebSearchConfig v;
  ConfigReader r(in, "WebSearchConfig", kWebSearchFields);
  r.optional("providers", v.providers, WebSearchConfig::default_providers());
  r.optional("searxngDockerManaged", v.searxng_docker_managed);
  r.optional("searxngDockerUseProxy", v.searxng_docker_use_proxy, d.searxng_docker_use_proxy);
  r.usize("defaultResultCount", v.default_result_count, d.default_result_count);
  r.optional("timeoutSeconds", v.timeout_seconds, d.timeout_seconds);
  r.optional("cacheTtlMinutes", v.cache_ttl_minutes, d.cache_ttl_minutes);
  r.optional("defaultCountry", v.default_country);
  r.optional("defaultLanguage", v.default_language);
  r.optional("defaultFreshness", v.default_freshness);
  r.finish();
  value = std::move(v);
}

namespace kimi {

void from_json(const Value& in, BasicResult& value) {
  BasicResult v;
  config_json::ConfigReader r(in, "BasicResult", kKimiResultFields);
  r.required("title", v.title);
  r.required("url", v.url);
  r.required("snippet", v.snippet);
  r.finish();
  value = std::move(v);
}

void from_json(const Value& in, BasicResponse& value) {
  BasicResponse v;
  config_json::ConfigReader r(in, "BasicResponse", kKimiResponseFields);
  r.required("search_results", v.search_results);
  r.finish();
  value = std::move(v);
}

}  // namespace kimi

// ---------------------------------------------------------------------------------------
// `webFetch`

void to_json(Ordered& out, const WebFetchConfig& value) {
  RecordWriter(out)
      .put("maxChars", value.max_chars)
      .put("maxCharsCap", value.max_chars_cap)
      .put("maxResponseBytes", value.max_response_bytes)
      .put("maxRedirects", value.max_redirects)
      .put("timeoutSeconds", value.timeout_seconds)
      .put("cacheTtlMinutes", value.cache_ttl_minutes)
      .put("userAgent", value.user_agent)
      .put("ssrfProtection", value.ssrf_protection)
      .put("defaultRenderMode", value.default_render_mode)
      .put("maxOutputTokensCap", value.max_output_tokens_cap)
      .put("renderTimeoutSeconds", value.render_timeout_seconds)
      .put("cacheMaxEntries", value.cache_max_entries)
      .put("maxConcurrentPerHost", value.max_concurrent_per_host)
      .put("minHostDelayMs", value.min_host_delay_ms);
}

void from_json(const Value& in, WebFetchConfig& value) {
  const WebFetchConfig d;
  WebFetchConfig v;
  ConfigReader r(in, "WebFetchConfig", kWebFetchFields);
  r.optional("maxChars", v.max_chars, d.max_chars);
  r.optional("maxCharsCap", v.max_chars_cap, d.max_chars_cap);
  r.optional("maxResponseBytes", v.max_response_bytes, d.max_response_bytes);
  r.optional("maxRedirects", v.max_redirects, d.max_redirects);
  r.optional("timeoutSeconds", v.timeout_seconds, d.timeout_seconds);
  r.optional("cacheTtlMinutes", v.cache_ttl_minutes, d.cache_ttl_minutes);
  r.optional("userAgent", v.user_agent, d.user_agent);
  r.optional("ssrfProtection", v.ssrf_protection, d.ssrf_protection);
  r.optional("defaultRenderMode", v.default_render_mode, d.default_render_mode);
  r.optional("maxOutputTokensCap", v.max_output_tokens_cap, d.max_output_tokens_cap);
  r.optional("renderTimeoutSeconds", v.render_timeout_seconds, d.render_timeout_seconds);
  r.optional("cacheMaxEntries", v.cache_max_entries, d.cache_max_entries);
  r.optional("maxConcurrentPerHost", v.max_concurrent_per_host, d.max_concurrent_per_host);
  r.optional("minHostDelayMs", v.min_host_delay_ms, d.min_host_delay_ms);
  r.finish();
  value = std::move(v);
}

// ---------------------------------------------------------------------------------------
// `browser`

void to_json(Ordered& out, const BrowserExtensionConfig& value) {
  RecordWriter(out)
      .put_set("enabled", value.enabled)
      .put_set("nativeHostName", value.native_host_name)
      .put_nonempty("extensionIds", value.extension_ids)
      .put_set("storeUrl", value.store_url)
      .put_set("showControlOverlay", value.show_control_overlay)
      .put_set("allowRawCdp", value.allow_raw_cdp)
      .put_set("heartbeatIntervalSecs", value.heartbeat_interval_secs);
}

void from_json(const Value& in, BrowserExtensionConfig& value) {
  BrowserExtensionConfig v;
  ConfigReader r(in, "BrowserExtensionConfig", kExtensionFields);
  r.optional("enabled", v.enabled);
  r.optional("nativeHostName", v.native_host_name);
  r.optional("extensionIds", v.extension_ids, {});
  r.optional("storeUrl", v.store_url);
  r.optional("showControlOverlay", v.show_control_overlay);
  r.optional("allowRawCdp", v.allow_raw_cdp);
  r.optional("heartbeatIntervalSecs", v.heartbeat_interval_secs);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const BrowserProfileConfig& value) {
  RecordWriter(out)
      .put_set("userDataDir", value.user_data_dir)
      .put_set("port", value.port)
      .put_set("executablePath", value.executable_path)
      .put_set("headless", value.headless)
      .put_nonempty("extraArgs", value.extra_args)
      .put_set("color", value.color);
}

void from_json(const Value& in, BrowserProfileConfig& value) {
  BrowserProfileConfig v;
  ConfigReader r(in, "BrowserProfileConfig", kProfileFields);
  r.optional("userDataDir", v.user_data_dir);
  r.optional("port", v.port);
  r.optional("executablePath", v.executable_path);
  r.optional("headless", v.headless);
  r.optional("extraArgs", v.extra_args, {});
  r.optional("color", v.color);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const LaunchCircuitConfig& value) {
  RecordWriter(out).put_set("failureThreshold", value.failure_threshold).put_set("cooldownSecs", value.cooldown_secs);
}

void from_json(const Value& in, LaunchCircuitConfig& value) {
  LaunchCircuitConfig v;
  ConfigReader r(in, "LaunchCircuitConfig", kLaunchCircuitFields);
  r.optional("failureThreshold", v.failure_threshold);
  r.optional("cooldownSecs", v.cooldown_secs);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const BrowserConfig& value) {
  RecordWriter(out)
      .put_set("backendPreference", value.backend_preference)
      .put_set("extension", value.extension)
      .put_set("defaultMode", value.default_mode)
      .put_set("defaultProfile", value.default_profile)
      .put_nonempty("profiles", value.profiles)
      .put_set("heartbeatIntervalSecs", value.heartbeat_interval_secs)
      .put_set("launchCircuit", value.launch_circuit);
}

void from_json(const Value& in, BrowserConfig& value) {
  BrowserConfig v;
  ConfigReader r(in, "BrowserConfig", kBrowserFields);
  r.optional("backendPreference", v.backend_preference);
  r.optional("extension", v.extension);
  r.optional("defaultMode", v.default_mode);
  r.optional("defaultProfile", v.default_profile);
  r.optional("profiles", v.profiles, {});
  r.optional("heartbeatIntervalSecs", v.heartbeat_interval_secs);
  r.optional("launchCircuit", v.launch_circuit);
  r.finish();
  value = std::move(v);
}

// ---------------------------------------------------------------------------------------
// `autoUpdate`

void to_json(Ordered& out, const AutoUpdateConfig& value) {
  RecordWriter(out)
      .put("checkEnabled", value.check_enabled)
      .put("checkIntervalHours", value.check_interval_hours)
      .put("autoDownload", value.auto_download)
      .put("notify", value.notify);
}

void from_json(const Value& in, AutoUpdateConfig& value) {
  const AutoUpdateConfig d;
  AutoUpdateConfig v;
  ConfigReader r(in, "AutoUpdateConfig", kAutoUpdateFields);
  r.optional("checkEnabled", v.check_enabled, d.check_enabled);
  r.optional("checkIntervalHours", v.check_interval_hours, d.check_interval_hours);
  r.optional("autoDownload", v.auto_download, d.auto_download);
  r.optional("notify", v.notify, d.notify);
  r.finish();
  value = v;
}

}  // namespace ov::core
