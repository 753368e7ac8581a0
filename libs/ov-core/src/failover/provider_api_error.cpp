#include "ov/core/failover/provider_api_error.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "ov/base/text.hpp"

namespace ov::core {
namespace {

constexpr std::string_view kApiErrorMisalignmentCode = "misalignment_policy_violation";
// A Retry-After value longer than this is no HTTP date; it is not parsed at all.
constexpr std::size_t kApiErrorMaxDateBytes = 64;

bool api_error_is_misalignment(const ProviderApiError::Fields& f) {
  return f.code.has_value() && *f.code == kApiErrorMisalignmentCode;
}

bool api_error_is_request_contract(const ProviderApiError::Fields& f) {
  if (!f.error_type || *f.error_type != "invalid_request_error" || !f.message) return false;
  const std::string& m = *f.message;
  return m.find("Invalid `signature`") != std::string::npos &&
         (m.find("`thinking`") != std::string::npos || m.find("`redacted_thinking`") != std::string::npos);
}

std::string api_error_text(const ProviderApiError::Fields& f) {
  if (api_error_is_misalignment(f)) return "Provider blocked workflow [misalignment_policy_violation]: " + f.display;
  if (api_error_is_request_contract(f)) return "Provider request contract: " + f.display;
  return f.display;
}

// The first pointer of `pointers` that leads to a JSON string in `doc`.
std::optional<std::string> api_error_json_text(const nlohmann::json& doc, std::initializer_list<const char*> pointers) {
  for (const char* p : pointers) {
    const nlohmann::json::json_pointer ptr(p);
    if (!doc.contains(ptr)) continue;
    const nlohmann::json& v = doc.at(ptr);
    if (v.is_string()) return v.get<std::string>();
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 12> kApiErrorRetryMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<unsigned> api_error_retry_month(std::string_view name) {
  for (unsigned i = 0; i < kApiErrorRetryMonths.size(); ++i) {
    if (kApiErrorRetryMonths[i] == name) return i + 1;
  }
  return std::nullopt;
}

// Parses the three HTTP date forms; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> api_error_http_date(std::string_view text) {
  const std::string s(text);
  char wday[16] = {};
  char mon[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  int consumed = 0;
  bool parsed = false;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hh, &mm,
                  &ss, &consumed) == 7 &&
      static_cast<std::size_t>(consumed) == s.size()) {
    parsed = true;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (!parsed && std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wday, &day, mon, &year,
                             &hh, &mm, &ss, &consumed) == 7 &&
      static_cast<std::size_t>(consumed) == s.size()) {
    year += year < 70 ? 2000 : 1900;
    parsed = true;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (!parsed && std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm,
                             &ss, &year, &consumed) == 7 &&
      static_cast<std::size_t>(consumed) == s.size()) {
    parsed = true;
  }
  if (!parsed) return std::nullopt;
  const std::optional<unsigned> month = api_error_retry_month(mon);
  if (!month || hh > 23 || mm > 59 || ss > 60 || day < 1) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(*month),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

}  // namespace

ProviderApiError::ProviderApiError(Fields fields)
    : ProviderCallError(provider_api_error_kind(fields), api_error_text(fields), fields.retry_after_ms),
      fields_(std::move(fields)) {}

bool ProviderApiError::is_misalignment_block() const noexcept { return api_error_is_misalignment(fields_); }
bool ProviderApiError::is_request_contract() const noexcept { return api_error_is_request_contract(fields_); }

ProviderApiError::Fields classify_provider_error_body(std::string_view provider, std::uint16_t status,
                                                      std::string_view body) {
  ProviderApiError::Fields f;
  f.provider = std::string(provider);
  f.status = status;
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) {
    f.code = api_error_json_text(doc, {"/error/code", "/code", "/error/status", "/status"});
    f.error_type = api_error_json_text(doc, {"/error/type", "/type", "/error/error_type"});
    f.message = api_error_json_text(doc, {"/error/message", "/message", "/detail"});
    f.parameter = api_error_json_text(doc, {"/error/param", "/param"});
  }
  std::string_view summary = "request failed";
  if (f.message) {
    summary = *f.message;
  } else if (f.code) {
    summary = *f.code;
  } else if (f.error_type) {
    summary = *f.error_type;
  }
  f.display = fmt::format("{} API error ({}): {}", provider, status,
                          ov::truncate_at_char_boundary(summary, kProviderErrorSummaryBytes));
  return f;
}

ProviderApiError::Fields provider_stream_error(std::string_view provider, std::optional<std::string> code,
                                               std::optional<std::string> error_type,
                                               std::optional<std::string> message, std::string display) {
  ProviderApiError::Fields f;
  f.provider = std::string(provider);
  f.code = std::move(code);
  f.error_type = std::move(error_type);
  f.message = std::move(message);
  f.transport = true;
  f.display = std::move(display);
  return f;
}

std::optional<std::uint64_t> parse_retry_after_ms(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  bool digits = true;
  std::uint64_t seconds = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : value) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    seconds = seconds > (kMax - d) / 10 ? kMax : seconds * 10 + d;
  }
  if (digits) return seconds > kMax / 1000 ? kMax : seconds * 1000;
  if (value.size() > kApiErrorMaxDateBytes) return std::nullopt;
  const auto when = api_error_http_date(value);
  if (!when) return std::nullopt;
  if (*when <= now) return 0;
  const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(*when - now).count();
  return static_cast<std::uint64_t>((static_cast<std::uint64_t>(ahead) + 999'999) / 1'000'000);
}

ProviderApiError::Fields with_retry_after(ProviderApiError::Fields fields, const std::optional<std::string>& header,
                                          std::chrono::system_clock::time_point now) {
  if (header) fields.retry_after_ms = parse_retry_after_ms(*header, now);
  return fields;
}

}  // namespace ov::core
