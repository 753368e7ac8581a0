#include "ov/core/failover/failure_classification.hpp"

#include <fmt/core.h>

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ov/base/text.hpp"
#include "ov/base/unicode_text.hpp"
#include "ov/core/agent/provider_failover.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/failover/provider_api_error.hpp"

namespace ov::core::failover {
namespace {

constexpr std::array<std::string_view, 4> kClassifyOverflowCodes = {"context_length_exceeded", "context_window_exceeded",
                                                            "prompt_too_long", "input_too_long"};
constexpr std::array<std::string_view, 7> kClassifyStrongPhrases = {
    "context length exceeded",    "context_length_exceeded",     "context window exceeded",
    "exceeds the context window", "exceeded the context window", "prompt is too long",
    "input is too long for this model"};
constexpr std::array<std::string_view, 4> kClassifyInputCountPhrases = {"messages resulted in", "message resulted in",
                                                                "input resulted in", "tokens in the messages"};
constexpr std::string_view kClassifyInputCountPattern = "maximum context length with input token count";
constexpr std::array<std::string_view, 6> kClassifyWeakPhrases = {"context window", "maximum context length",
                                                                  "token limit",    "input too long",
                                                                  "request too large", "max_tokens"};
constexpr std::array<std::string_view, 4> kClassifyInvalidRequestTypes = {"invalid_request_error", "invalid_request",
                                                                  "bad_request_error", "bad_request"};

bool classify_contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// ---- the HTTP status expression
//
// A hand-written matcher with the semantics of a case-insensitive pattern: a status prefix
// ("http", "http/1.1", "status", "status code:", "response code=", "api error (",
// "api 错误:", a quoted "status" key) followed by [1-5][0-9]{2} and a word boundary, or at
// the start of the text a three-digit code followed by a reason phrase. Word characters are
// ASCII letters, digits and '_' and, as Unicode-aware patterns see them, letters beyond
// ASCII; the common punctuation and space blocks beyond ASCII are not.

// The code point that starts at `pos` (a byte that starts no well-formed sequence reads as
// itself) and its length.
std::pair<char32_t, std::size_t> status_code_point_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || pos + len > text.size()) return {b0, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool status_is_word_code_point(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  if (cp <= 0xBF) return cp == 0xAA || cp == 0xB5 || cp == 0xBA;  // Latin-1 punctuation and symbols
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // general punctuation, symbols, arrows
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK symbols and punctuation
  if (cp >= 0xFE30 && cp <= 0xFE4F) return false;  // CJK compatibility forms
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;  // fullwidth punctuation
  if (cp >= 0xFF1A && cp <= 0xFF20) return false;
  if (cp >= 0xFF3B && cp <= 0xFF40) return false;
  if (cp >= 0xFF5B && cp <= 0xFF65) return false;
  return true;
}

bool status_word_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && status_is_word_code_point(status_code_point_at(text, pos).first);
}

bool status_word_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto [cp, len] = status_code_point_at(text, start);
  if (start + len != pos) return status_is_word_code_point(static_cast<unsigned char>(text[pos - 1]));
  return status_is_word_code_point(cp);
}

// Skips Unicode white space from `pos`.
std::size_t status_skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const auto [cp, len] = status_code_point_at(text, pos);
    if (!ov::is_unicode_space(cp)) break;
    pos += len;
  }
  return pos;
}

// Position after at least one white-space character, or npos.
std::size_t status_skip_space1(std::string_view text, std::size_t pos) {
  const std::size_t end = status_skip_space(text, pos);
  return end == pos ? std::string_view::npos : end;
}

bool status_starts(std::string_view lower, std::size_t pos, std::string_view word) {
  return pos <= lower.size() && lower.substr(pos).starts_with(word);
}

// The three-digit status code at `pos` when it is one ([1-5][0-9]{2} and a word boundary).
std::optional<std::string_view> status_code_at(std::string_view text, std::size_t pos) {
  if (pos + 3 > text.size()) return std::nullopt;
  if (text[pos] < '1' || text[pos] > '5') return std::nullopt;
  if (text[pos + 1] < '0' || text[pos + 1] > '9' || text[pos + 2] < '0' || text[pos + 2] > '9') return std::nullopt;
  if (status_word_at(text, pos + 3)) return std::nullopt;
  return text.substr(pos, 3);
}

// Skips "\s*[chars]?\s*" from `pos`.
std::size_t status_skip_separator(std::string_view text, std::size_t pos, std::string_view chars) {
  pos = status_skip_space(text, pos);
  if (pos < text.size() && chars.find(text[pos]) != std::string_view::npos) pos = status_skip_space(text, pos + 1);
  return pos;
}

// The positions just after a status prefix that starts at `pos` (each a place where the code
// may begin); empty when no prefix starts there.
std::vector<std::size_t> status_prefix_ends(std::string_view lower, std::size_t pos) {
  std::vector<std::size_t> ends;
  const bool boundary = !status_word_before(lower, pos);
  if (boundary && status_starts(lower, pos, "http")) {
    std::size_t j = pos + 4;
    ends.push_back(status_skip_space(lower, j));
    if (j + 1 < lower.size() && lower[j] == '/' && lower[j + 1] >= '0' && lower[j + 1] <= '9') {
      ends.push_back(status_skip_space(lower, j + 2));
      if (j + 3 < lower.size() && lower[j + 2] == '.' && lower[j + 3] >= '0' && lower[j + 3] <= '9') {
        ends.push_back(status_skip_space(lower, j + 4));
      }
    }
  }
  if (boundary && status_starts(lower, pos, "status")) {
    const std::size_t j = pos + 6;
    ends.push_back(status_skip_separator(lower, j, ":="));
    const std::size_t k = status_skip_space1(lower, j);
    if (k != std::string_view::npos && status_starts(lower, k, "code")) {
      ends.push_back(status_skip_separator(lower, k + 4, ":="));
    }
  }
  if (boundary && status_starts(lower, pos, "response")) {
    const std::size_t k = status_skip_space1(lower, pos + 8);
    if (k != std::string_view::npos && status_starts(lower, k, "code")) {
      ends.push_back(status_skip_separator(lower, k + 4, ":="));
    }
  }
  if (boundary && status_starts(lower, pos, "api")) {
    const std::size_t k = status_skip_space1(lower, pos + 3);
    if (k != std::string_view::npos) {
      if (status_starts(lower, k, "error")) ends.push_back(status_skip_separator(lower, k + 5, "(:="));
      if (status_starts(lower, k, "错误")) ends.push_back(status_skip_separator(lower, k + 6, "(:="));
    }
  }
  if ((lower[pos] == '"' || lower[pos] == '\'') && status_starts(lower, pos + 1, "status") && pos + 7 < lower.size() &&
      (lower[pos + 7] == '"' || lower[pos + 7] == '\'')) {
    const std::size_t k = status_skip_space(lower, pos + 8);
    if (k < lower.size() && lower[k] == ':') ends.push_back(status_skip_space(lower, k + 1));
  }
  return ends;
}

constexpr std::array<std::string_view, 12> kClassifyStatusReasons = {
    "unauthorized",      "forbidden",   "payment required",    "not found",
    "too many requests", "internal server error", "bad gateway", "service unavailable",
    "gateway timeout",   "web server is down",    "connection timed out", "a timeout occurred"};

// The code of a status line at the start of `lower` ("429 too many requests").
std::optional<std::string_view> status_reason_line(std::string_view lower) {
  const std::size_t start = status_skip_space(lower, 0);
  if (start + 3 > lower.size() || lower[start] < '1' || lower[start] > '5') return std::nullopt;
  for (std::size_t k = 1; k < 3; ++k) {
    if (lower[start + k] < '0' || lower[start + k] > '9') return std::nullopt;
  }
  const std::size_t after_code = status_skip_space1(lower, start + 3);
  if (after_code == std::string_view::npos) return std::nullopt;
  for (std::string_view phrase : kClassifyStatusReasons) {
    // Words of the phrase separated by one or more white-space characters.
    std::size_t pos = after_code;
    bool matched = true;
    std::size_t word_start = 0;
    while (word_start <= phrase.size()) {
      const std::size_t space = phrase.find(' ', word_start);
      const std::string_view word =
          phrase.substr(word_start, space == std::string_view::npos ? std::string_view::npos : space - word_start);
      if (!status_starts(lower, pos, word)) {
        matched = false;
        break;
      }
      pos += word.size();
      if (space == std::string_view::npos) break;
      pos = status_skip_space1(lower, pos);
      if (pos == std::string_view::npos) {
        matched = false;
        break;
      }
      word_start = space + 1;
    }
    if (matched && !status_word_at(lower, pos)) return lower.substr(start, 3);
  }
  return std::nullopt;
}

// ---- the text classifier

struct ClassifyTextGroup {
  ProviderFailureKind kind;
  std::array<std::string_view, 24> members;  // "status NNN" or a phrase; empty ends the list
};

// Every status code the text names, gathered in one pass so that the status members of all
// groups are answered without scanning the text again.
std::vector<std::string> status_mentions(std::string_view text) {
  std::vector<std::string> codes;
  const std::string lower = ov::to_lower_ascii(text);
  if (const auto code = status_reason_line(lower)) codes.emplace_back(*code);
  for (std::size_t pos = 0; pos < lower.size(); ++pos) {
    const char c = lower[pos];
    if (c != 'h' && c != 's' && c != 'r' && c != 'a' && c != '"' && c != '\'') continue;
    for (const std::size_t end : status_prefix_ends(lower, pos)) {
      if (const auto code = status_code_at(lower, end)) codes.emplace_back(*code);
    }
  }
  return codes;
}

bool classify_group_member_matches(std::string_view lower, const std::vector<std::string>& statuses,
                                   std::string_view member) {
  if (member.starts_with("status ")) {
    const std::string_view code = member.substr(7);
    for (const std::string& s : statuses) {
      if (s == code) return true;
    }
    return false;
  }
  return classify_contains(lower, member);
}

const std::array<ClassifyTextGroup, 8>& classify_text_groups() {
  static const std::array<ClassifyTextGroup, 8> groups = {{
      {ProviderFailureKind::EvaluationBudget, {"evaluation budget exhausted"}},
      {ProviderFailureKind::RequestContract, {"evaluation model admission denied"}},
      {ProviderFailureKind::RateLimit,
       {"status 429", "rate limit", "rate_limit", "too many requests", "resource_exhausted", "throttl",
        "requestbursttoofast"}},
      {ProviderFailureKind::Overloaded,
       {"status 500", "status 503", "overloaded", "service unavailable", "temporarily unavailable", "server_error",
        "internal server error", "an error occurred while processing your request", "status 502", "status 504",
        "status 521", "status 522", "status 524"}},
      {ProviderFailureKind::Timeout,
       {"timeout",
        "timed out",
        "etimedout",
        "econnreset",
        "econnrefused",
        "econnaborted",
        "enetunreach",
        "connection reset",
        "connection refused",
        "connection error",
        "network error",
        "network unreachable",
        "error sending request",
        "error trying to connect",
        "dns error",
        "failed to lookup address information",
        "tcp connect error",
        "broken pipe",
        "error decoding response body",
        "error reading a body from connection",
        "incomplete message",
        "unexpected eof",
        "connection closed before message completed"}},
      {ProviderFailureKind::Auth,
       {"status 401", "unauthorized", "invalid api key", "invalid_api_key", "authentication", "status 403",
        "forbidden", "permission denied"}},
      {ProviderFailureKind::Billing,
       {"status 402", "payment required", "billing", "quota", "insufficient_quota", "exceeded your current quota"}},
      {ProviderFailureKind::ModelNotFound,
       {"status 404", "model not found", "model_not_found", "provider not found", "does not exist",
        "not_found_error"}},
  }};
  return groups;
}

// ---- provider error records

// The kind a record's status or type names when its text names none: the statuses and
// types the providers use for these kinds beyond the ones the text classifier knows.
ProviderFailureKind api_record_status_kind(const ProviderApiError::Fields& fields) {
  if (fields.status) {
    switch (*fields.status) {
      case 429:
        return ProviderFailureKind::RateLimit;
      case 503:
      case 529:
        return ProviderFailureKind::Overloaded;
      case 408:
      case 504:
        return ProviderFailureKind::Timeout;
      case 401:
      case 403:
        return ProviderFailureKind::Auth;
      case 402:
        return ProviderFailureKind::Billing;
      case 404:
        return ProviderFailureKind::ModelNotFound;
      default:
        break;
    }
  }
  if (fields.error_type) {
    if (*fields.error_type == "overloaded_error") return ProviderFailureKind::Overloaded;
    if (*fields.error_type == "rate_limit_error") return ProviderFailureKind::RateLimit;
  }
  return ProviderFailureKind::Unknown;
}

std::optional<ContextOverflowEvidence> classify_text_hint(std::string_view text) {
  const std::string lower = ov::to_lower_ascii(text);
  if (const auto hint = match_context_overflow_hint(lower)) return TextHintEvidence{std::string(*hint)};
  return std::nullopt;
}

// Steps 2, 4 and 8 for one record; `display_text` is the whole error's text.
ProviderFailureClassification classify_api_record(const ProviderApiError::Fields& f, std::string_view display_text) {
  if (f.code && *f.code == "misalignment_policy_violation") return {ProviderFailureKind::ProviderBlocked, {}};
  if (f.error_type && *f.error_type == "invalid_request_error" && f.message &&
      classify_contains(*f.message, "Invalid `signature`") &&
      (classify_contains(*f.message, "`thinking`") || classify_contains(*f.message, "`redacted_thinking`"))) {
    return {ProviderFailureKind::RequestContract, {}};
  }
  const bool code_overflow = f.code && is_context_overflow_code(*f.code);
  const bool type_overflow = f.error_type && is_context_overflow_code(*f.error_type);
  std::optional<std::string> lower_message;
  std::optional<std::string_view> phrase;
  if (f.message) {
    lower_message = ov::to_lower_ascii(*f.message);
    phrase = match_context_overflow_phrase(*lower_message);
  }
  bool invalid_request = false;
  if (f.error_type) {
    const std::string type = ov::to_lower_ascii(ov::trim_ascii_space(*f.error_type));
    for (std::string_view t : kClassifyInvalidRequestTypes) invalid_request = invalid_request || type == t;
  }
  const bool gate =
      invalid_request && (f.transport || (f.status && (*f.status == 400 || *f.status == 413 || *f.status == 422)));
  if (code_overflow || type_overflow || (gate && phrase)) {
    StructuredProviderEvidence evidence{.provider = f.provider,
                                        .status = f.status,
                                        .code = f.code,
                                        .error_type = f.error_type,
                                        .message_pattern = phrase ? std::optional<std::string>(*phrase) : std::nullopt};
    return {ProviderFailureKind::ContextOverflow, ContextOverflowEvidence(std::move(evidence))};
  }
  ProviderFailureClassification out;
  if (lower_message) {
    if (const auto hint = match_context_overflow_hint(*lower_message)) {
      out.evidence = TextHintEvidence{std::string(*hint)};
    }
  }
  if (!out.evidence) out.evidence = classify_text_hint(display_text);
  out.kind = classify_eval_model_failure(display_text);
  if (out.kind == ProviderFailureKind::Unknown) out.kind = api_record_status_kind(f);
  return out;
}

}  // namespace

ProviderRequestContractError::ProviderRequestContractError(std::string message)
    : ov::Error(message), message_(std::move(message)) {}

namespace {
std::uint64_t classify_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

CurrentToolGroupEnvelopeOverflowError::CurrentToolGroupEnvelopeOverflowError(std::uint64_t input_upper_bound,
                                                                             std::uint64_t reserved_output,
                                                                             std::uint64_t context_window,
                                                                             std::uint64_t safety_headroom)
    : ov::Error(fmt::format("current tool group C0 request does not fit: total_upper={}, safety={}, window={}",
                            classify_saturating_add(input_upper_bound, reserved_output), safety_headroom,
                            context_window)),
      input_upper_bound_(input_upper_bound),
      reserved_output_(reserved_output),
      context_window_(context_window),
      safety_headroom_(safety_headroom) {}

std::uint64_t CurrentToolGroupEnvelopeOverflowError::total_upper_bound() const noexcept {
  return classify_saturating_add(input_upper_bound_, reserved_output_);
}

bool is_context_overflow_code(std::string_view code) {
  const std::string lower = ov::to_lower_ascii(ov::trim_ascii_space(code));
  for (std::string_view c : kClassifyOverflowCodes) {
    if (lower == c) return true;
  }
  return false;
}

std::optional<std::string_view> match_context_overflow_phrase(std::string_view lower) {
  for (std::string_view phrase : kClassifyStrongPhrases) {
    if (classify_contains(lower, phrase)) return phrase;
  }
  if (classify_contains(lower, "maximum context length")) {
    for (std::string_view count : kClassifyInputCountPhrases) {
      if (classify_contains(lower, count)) return kClassifyInputCountPattern;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> match_context_overflow_hint(std::string_view lower) {
  if (const auto strong = match_context_overflow_phrase(lower)) return strong;
  for (std::string_view phrase : kClassifyWeakPhrases) {
    if (classify_contains(lower, phrase)) return phrase;
  }
  return std::nullopt;
}

bool mentions_http_status(std::string_view text, std::string_view status) {
  if (status.size() != 3) return false;
  for (const std::string& code : status_mentions(text)) {
    if (code == status) return true;
  }
  return false;
}

ProviderFailureKind classify_eval_model_failure(std::string_view text) {
  const std::string lower = ov::to_lower_unicode(text);
  const std::vector<std::string> statuses = status_mentions(lower);
  for (const ClassifyTextGroup& group : classify_text_groups()) {
    for (std::string_view member : group.members) {
      if (member.empty()) break;
      if (classify_group_member_matches(lower, statuses, member)) return group.kind;
    }
  }
  return ProviderFailureKind::Unknown;
}

ProviderFailureClassification classify_provider_failure(const std::exception& error) {
  if (const auto* failover = ov::find_in_chain<FailoverError>(error);
      failover != nullptr && failover->variant() == FailoverError::Variant::Exhausted) {
    return {failover->kind(), {}};
  }
  const auto* api = ov::find_in_chain<ProviderApiError>(error);
  if (api != nullptr && api->is_misalignment_block()) return {ProviderFailureKind::ProviderBlocked, {}};
  if (ov::find_in_chain<ProviderRequestContractError>(error) != nullptr) {
    return {ProviderFailureKind::RequestContract, {}};
  }
  if (api != nullptr && api->is_request_contract()) return {ProviderFailureKind::RequestContract, {}};
  if (ov::find_in_chain<ProviderDispatchUnknown>(error) != nullptr) return {ProviderFailureKind::DispatchUnknown, {}};
  if (ov::find_in_chain<CurrentToolGroupEnvelopeOverflowError>(error) != nullptr) {
    return {ProviderFailureKind::CurrentToolGroupOverflow, {}};
  }
  if (const auto* preflight = ov::find_in_chain<PreflightOverflow>(error)) {
    LocalPreflightEvidence evidence{.capacity_proof = preflight->capacity_proof(),
                                    .input_tokens = preflight->estimated_tokens(),
                                    .max_input_tokens = preflight->max_input_tokens(),
                                    .source = preflight->source()};
    return {ProviderFailureKind::ContextOverflow, ContextOverflowEvidence(std::move(evidence))};
  }
  // Context lines never hide the cause: the text is the whole chain, outermost first.
  const std::string display_text = ov::error_text(error);
  if (api != nullptr) return classify_api_record(api->fields(), display_text);
  ProviderFailureClassification out;
  out.evidence = classify_text_hint(display_text);
  if (const auto* call = ov::find_in_chain<ProviderCallError>(error);
      call != nullptr && call->kind() != ProviderFailureKind::Unknown) {
    out.kind = call->kind();  // the attempt knew its kind
  } else {
    out.kind = classify_eval_model_failure(display_text);
  }
  return out;
}

ProviderFailureClassification classify_provider_failure(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return classify_provider_failure(e);
  } catch (...) {
    return {ProviderFailureKind::Unknown, {}};
  }
}

}  // namespace ov::core::failover

namespace ov::core {

FailureKind provider_api_error_kind(const ProviderApiError::Fields& fields) {
  return failover::classify_api_record(fields, fields.display).kind;
}

}  // namespace ov::core
