// ov/core/agent/dispatch_guard.hpp: the guarded exchange every provider stream request runs.
//
// Around one HTTP exchange: a dispatch claim before the request leaves the process, a race
// between the send and the turn's cancellation flag, a report that response headers arrived,
// capture of diagnostic headers and a debug response log, and for an error status a
// cancellable read of the error body, an error log carrying only the body's length and
// fingerprint, and a ProviderApiError. The outcome says whether the request may have reached
// the provider:
//   cancelled before anything            cancelled round result, nothing claimed
//   the address policy refuses the URL   the policy's error, nothing claimed
//   the claim hook failed                ProviderDefinitelyNotSent (nothing sent)
//   cancelled while waiting for headers  ProviderDispatchUnknown "cancelled after dispatch
//                                        claim and before response headers"
//   the send failed after the claim      ProviderDispatchUnknown (the client's error text)
//   the response-started report failed   ProviderDispatchUnknown (the hook's error text)
//   status outside 200..299              ProviderApiError
//   cancelled while reading an error body   cancelled round result
//
//   DispatchGuard guard(kChatCompletionsDispatchProfile, body, cancel, claim);
//   return run_guarded_exchange(guard, client, std::move(request),
//                               [&](DispatchGuard& g) { return decode(g); });
//
// Thread safety: a guard belongs to the thread that runs the stream request; its cancellation
// watch reads the flag from a thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ov/base/http_client.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/failover/provider_api_error.hpp"

namespace ov::http {
class StreamingResponse;
}  // namespace ov::http

namespace ov::core {

// The message of a Stop seen while the exchange waited for response headers.
inline constexpr std::string_view kCancelledBeforeHeadersMessage =
    "cancelled after dispatch claim and before response headers";

// How often a wait re-checks the cancellation flag.
inline constexpr std::chrono::milliseconds kCancellationCheckPeriod{100};

// The most error-body bytes kept; a longer body is cut there (its length is still the bytes
// read), so a hostile error answer cannot make the process hold an unbounded amount.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;

// The diagnostic headers captured for every adapter, before the provider's own.
inline constexpr std::array<std::string_view, 7> kRateLimitHeaderNames = {
    "x-request-id",
    "x-ratelimit-limit-requests",
    "x-ratelimit-limit-tokens",
    "x-ratelimit-remaining-requests",
    "x-ratelimit-remaining-tokens",
    "x-ratelimit-reset-requests",
    "x-ratelimit-reset-tokens",
};

// One adapter's own values in the guarded exchange.
struct DispatchGuardProfile {
  std::string_view provider_display;   // ProviderApiError's provider: "OpenAI Chat", ...
  std::string_view response_target;    // "agent::chat_openai_chat::response"
  std::string_view response_label;     // "OpenAI Chat API response"
  std::string_view error_target;       // "agent::chat_openai_chat::error"
  std::string_view error_label;        // "OpenAI Chat API error"
  std::string_view fingerprint_domain; // "openai-chat-error"
  std::span<const std::string_view> provider_headers;  // captured after the rate-limit set
  // Written for the request id when neither "x-request-id" nor "request-id" is present: "-"
  // (it then stands in the header map's "x-request-id" too), or nothing for JSON null.
  std::optional<std::string_view> absent_request_id;
};

extern const DispatchGuardProfile kAnthropicDispatchProfile;
extern const DispatchGuardProfile kChatCompletionsDispatchProfile;
extern const DispatchGuardProfile kResponsesDispatchProfile;

// Turns a turn's cancellation flag into a stop request, looking at the flag every `period`
// on a thread of its own ("ov-cancel-watch"). The flag must outlive the watch.
class CancellationWatch {
 public:
  explicit CancellationWatch(const std::atomic<bool>& flag, std::chrono::milliseconds period = kCancellationCheckPeriod);
  ~CancellationWatch();
  CancellationWatch(const CancellationWatch&) = delete;
  CancellationWatch& operator=(const CancellationWatch&) = delete;

  // Stopped once the flag has been seen set (or `stop_now` was called).
  std::stop_token token() const;
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }
  void stop_now();

 private:
  struct Impl;
  const std::atomic<bool>& flag_;
  std::unique_ptr<Impl> impl_;
};

// The error record of a response and its Retry-After value: failover/provider_api_error.hpp.

// One guarded exchange. Steps in order: cancelled() before anything; send(); then either
// next_chunk() for a 2xx body or read_error_body() / error_for() for an error status.
class DispatchGuard {
 public:
  DispatchGuard(const DispatchGuardProfile& profile, const PreparedRequestBody& body, const std::atomic<bool>& cancel,
                DispatchClaim& claim);
  ~DispatchGuard();
  DispatchGuard(const DispatchGuard&) = delete;
  DispatchGuard& operator=(const DispatchGuard&) = delete;

  // The flag is set now.
  bool cancelled() const { return cancel_.load(std::memory_order_acquire); }

  // Judges the endpoint under the client's address policy (a refusal throws the policy's
  // SsrfError unchanged, nothing claimed), claims the dispatch, sends `request` (its stop
  // token still ends the transfer) racing the cancellation flag, reports the response start
  // and captures and logs the headers. Throws
  // ProviderDefinitelyNotSent when the claim fails (nothing is sent) and
  // ProviderDispatchUnknown for a Stop before headers, a failed send or a failed report.
  void send(const http::HttpClient& client, http::Request request);

  // After send():
  int status() const;
  bool success() const { return status() >= 200 && status() <= 299; }
  // "x-request-id", else "request-id" (visible ASCII only), else nothing.
  const std::optional<std::string>& request_id() const { return request_id_; }
  std::uint64_t ttfb_ms() const { return ttfb_ms_; }
  // Header name → value text or null, in the profile's order (serialized with sorted keys).
  const nlohmann::json& captured_headers() const { return captured_headers_; }
  std::optional<std::string> header(std::string_view name) const;
  http::StreamingResponse& response();

  // Step 7: the next piece of a 2xx body racing the cancellation flag (cancellation wins a
  // tie). A transport error is rethrown unless the flag was set meanwhile.
  struct Chunk {
    enum class Kind : std::uint8_t { Data, End, Cancelled };
    Kind kind = Kind::End;
    std::string data;
  };
  Chunk next_chunk();

  // Step 8: the whole error body as text (UTF-8, invalid sequences replaced; at most
  // kMaxErrorBodyBytes), or nothing when cancelled while reading or when the flag is found
  // set once it arrived. A read error gives an empty body.
  std::optional<std::string> read_error_body();
  // The error log (length and fingerprint only) and the ProviderApiError of `body`, with the
  // status and retry-after of the response.
  void log_error_body(std::string_view body) const;
  ProviderApiError error_for(std::string_view body) const;

 private:
  struct Impl;
  const DispatchGuardProfile& profile_;
  const PreparedRequestBody& body_;
  const std::atomic<bool>& cancel_;
  DispatchClaim& claim_;
  std::unique_ptr<Impl> impl_;
  std::optional<std::string> request_id_;
  std::uint64_t ttfb_ms_ = 0;
  nlohmann::json captured_headers_ = nlohmann::json::object();
};

// The whole exchange for an adapter without error handling of its own: the cancelled round
// result when the flag is already set; send(); a 2xx body goes to `decode`; an error status
// gives the cancelled round result (cancelled while reading) or throws the ProviderApiError
// after logging it.
StreamRoundResult run_guarded_exchange(DispatchGuard& guard, const http::HttpClient& client, http::Request request,
                                       const std::function<StreamRoundResult(DispatchGuard&)>& decode);

}  // namespace ov::core
