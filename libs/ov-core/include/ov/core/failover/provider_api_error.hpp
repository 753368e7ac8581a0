// ov/core/failover/provider_api_error.hpp: the error with which a provider adapter reports
// that the provider answered a request with an error.
//
// The provider's structured fields (status, code, type, parameter, message, the wait it
// demanded) are kept apart from the display text, so that classification can judge an
// overflow or a policy block from fields rather than prose, and the fail-over executor can
// honour the server's wait. Two sources build the record: an HTTP error response
// (`classify_provider_error_body`, then `with_retry_after` with the Retry-After header) and
// an error event inside an otherwise successful stream (`provider_stream_error`).
//
//   ProviderApiError::Fields f = classify_provider_error_body("OpenAI Chat", 429, body);
//   f = with_retry_after(std::move(f), response.header("retry-after"));
//   throw ProviderApiError(std::move(f));
//
// The error travels as the failure of the operation, possibly under context lines, and is
// found again with ov::find_in_chain<ProviderApiError>. None of the builders fails: a body
// that is not JSON, a field of the wrong JSON type or an unreadable Retry-After value only
// leaves the field absent.
//
// Thread safety: values and pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/agent/provider_failover.hpp"

namespace ov::core {

// The provider answered with an error: a status outside 200..299, or an error event inside
// a stream. kind() is the failure kind its own record classifies as (see
// failover/failure_classification.hpp); what() is the display text, prefixed with
// "Provider blocked workflow [misalignment_policy_violation]: " for a policy block and
// "Provider request contract: " for a request-contract failure.
class ProviderApiError : public ProviderCallError {
 public:
  // The record, fields in their fixed order. It owns all its texts.
  struct Fields {
    std::string provider;                  // the adapter's fixed label ("OpenAI Chat", ...)
    std::optional<std::uint16_t> status;   // absent for an error event inside a stream
    std::optional<std::string> code;
    std::optional<std::string> error_type;
    std::optional<std::string> parameter;  // the request parameter the provider blamed
    std::optional<std::string> message;    // the provider's own message, whole
    std::optional<std::uint64_t> retry_after_ms;  // the minimum wait the server demanded
    bool transport = false;  // an error event in a 2xx stream, not an error status
    std::string display;     // the one-line text shown or logged
  };
  explicit ProviderApiError(Fields fields);

  const Fields& fields() const noexcept { return fields_; }
  // code "misalignment_policy_violation" (exact).
  bool is_misalignment_block() const noexcept;
  // error_type "invalid_request_error" (exact), message holding "Invalid `signature`" and
  // "`thinking`" or "`redacted_thinking`".
  bool is_request_contract() const noexcept;

 private:
  Fields fields_;
};

// The failure kind of a bare record: what classify_provider_failure gives for the error
// with no context lines around it.
FailureKind provider_api_error_kind(const ProviderApiError::Fields& fields);

// The summary of an error body is cut to this many bytes (at a UTF-8 boundary) in display.
inline constexpr std::size_t kProviderErrorSummaryBytes = 1024;

// The record of an HTTP error response. Each field is the first JSON pointer of its list that
// leads to a JSON string (a number or other value does not count): code "/error/code",
// "/code", "/error/status", "/status"; error_type "/error/type", "/type",
// "/error/error_type"; message "/error/message", "/message", "/detail"; parameter
// "/error/param", "/param". A body that is not JSON leaves all four absent. display is
// "{provider} API error ({status}): {summary}", the summary being the message, else the
// code, else the error type, else "request failed", cut to 1,024 bytes without splitting a
// UTF-8 character. status is set, transport clear, retry_after_ms absent.
ProviderApiError::Fields classify_provider_error_body(std::string_view provider, std::uint16_t status,
                                                      std::string_view body);

// The record of an error event inside a stream: the given texts, status, parameter and
// retry_after_ms absent, transport set.
ProviderApiError::Fields provider_stream_error(std::string_view provider, std::optional<std::string> code,
                                               std::optional<std::string> error_type,
                                               std::optional<std::string> message, std::string display);

// A Retry-After value in milliseconds: trimmed ASCII digits are seconds × 1,000 (saturating
// at the largest 64-bit value); otherwise a value of at most 64 bytes is read as an HTTP date
// (IMF-fixdate, RFC 850 or asctime form) and gives the milliseconds from `now` until it,
// rounded up, or 0 when it has passed. Nothing for an empty, longer or unreadable value.
std::optional<std::uint64_t> parse_retry_after_ms(std::string_view value,
                                                  std::chrono::system_clock::time_point now =
                                                      std::chrono::system_clock::now());

// `fields` with retry_after_ms set from the response's Retry-After header value: an
// unreadable value makes it absent; an absent header leaves it as it was.
ProviderApiError::Fields with_retry_after(ProviderApiError::Fields fields, const std::optional<std::string>& header,
                                          std::chrono::system_clock::time_point now =
                                              std::chrono::system_clock::now());

}  // namespace ov::core
