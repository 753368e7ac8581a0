#include "ov/core/agent/dispatch_guard.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ov/base/http_stream.hpp"
#include "ov/base/log.hpp"
#include "ov/base/ssrf.hpp"
#include "ov/base/thread_name.hpp"
#include "ov/core/session/prompt_cache_key.hpp"

namespace ov::core {

namespace {

constexpr std::array<std::string_view, 1> kDispatchAnthropicHeaders = {"anthropic-model-id"};
constexpr std::array<std::string_view, 3> kDispatchOpenAiHeaders = {"openai-model", "openai-organization",
                                                                    "openai-version"};

}  // namespace

const DispatchGuardProfile kAnthropicDispatchProfile{
    .provider_display = "Anthropic",
    .response_target = "agent::chat_anthropic::response",
    .response_label = "Anthropic API response",
    .error_target = "agent::chat_anthropic::error",
    .error_label = "Anthropic API error",
    .fingerprint_domain = "anthropic-error",
    .provider_headers = kDispatchAnthropicHeaders,
    .absent_request_id = std::nullopt,
};

const DispatchGuardProfile kChatCompletionsDispatchProfile{
    .provider_display = "OpenAI Chat",
    .response_target = "agent::chat_openai_chat::response",
    .response_label = "OpenAI Chat API response",
    .error_target = "agent::chat_openai_chat::error",
    .error_label = "OpenAI Chat API error",
    .fingerprint_domain = "openai-chat-error",
    .provider_headers = kDispatchOpenAiHeaders,
    .absent_request_id = "-",
};

const DispatchGuardProfile kResponsesDispatchProfile{
    .provider_display = "OpenAI Responses",
    .response_target = "agent::chat_openai_responses::response",
    .response_label = "OpenAI Responses API response",
    .error_target = "agent::chat_openai_responses::error",
    .error_label = "OpenAI Responses API error",
    .fingerprint_domain = "openai-responses-error",
    .provider_headers = kDispatchOpenAiHeaders,
    .absent_request_id = "-",
};

// ---- cancellation watch

struct CancellationWatch::Impl {
  std::stop_source stop;
  std::mutex m;
  std::condition_variable_any cv;
  std::jthread thread;  // declared last: joined first
};

CancellationWatch::CancellationWatch(const std::atomic<bool>& flag, std::chrono::milliseconds period)
    : flag_(flag), impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  const std::atomic<bool>* watched = &flag_;
  impl->thread = start_named_thread("ov-cancel-watch", [impl, watched, period](std::stop_token own) {
    std::unique_lock lock(impl->m);
    while (!own.stop_requested() && !impl->stop.stop_requested()) {
      if (watched->load(std::memory_order_acquire)) {
        impl->stop.request_stop();
        return;
      }
      impl->cv.wait_for(lock, own, period, [] { return false; });
    }
  });
}

CancellationWatch::~CancellationWatch() {
  impl_->thread.request_stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::stop_token CancellationWatch::token() const { return impl_->stop.get_token(); }

void CancellationWatch::stop_now() { impl_->stop.request_stop(); }

// ---- response headers

namespace {

bool dispatch_visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

}  // namespace

// ---- the guard

struct DispatchGuard::Impl {
  explicit Impl(const std::atomic<bool>& cancel) : watch(cancel) {}
  CancellationWatch watch;
  std::optional<http::StreamingResponse> response;
  std::optional<std::stop_callback<std::function<void()>>> caller_stop;
};

DispatchGuard::DispatchGuard(const DispatchGuardProfile& profile, const PreparedRequestBody& body,
                             const std::atomic<bool>& cancel, DispatchClaim& claim)
    : profile_(profile), body_(body), cancel_(cancel), claim_(claim), impl_(std::make_unique<Impl>(cancel)) {}

DispatchGuard::~DispatchGuard() = default;

void DispatchGuard::send(const http::HttpClient& client, http::Request request) {
  // The endpoint is judged before the claim: a refused address is the request's own error
  // and nothing is claimed (the client judges it again, and the address it connects to).
  const http::ClientOptions& options = client.options();
  ssrf::check_url(request.url, options.policy, options.trusted_hosts, options.resolver);

  DispatchRecord claim_record{.stage = DispatchRecord::Stage::Claim, .identity = dispatch_identity(body_)};
  try {
    claim_.record(claim_record);
  } catch (const std::exception& e) {
    throw ProviderDefinitelyNotSent(ov::error_text(e));
  }

  // The caller's own stop token still ends the transfer, through the watch's source.
  if (request.stop.stop_possible()) {
    impl_->caller_stop.emplace(request.stop, [impl = impl_.get()] { impl->watch.stop_now(); });
  }
  request.stop = impl_->watch.token();
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> send_error;
  try {
    impl_->response.emplace(http::StreamingResponse::open(client, std::move(request)));
  } catch (const std::exception& e) {
    send_error = ov::error_text(e);
  }
  // Biased toward cancellation: a Stop seen when the send completes wins over its outcome.
  if (cancelled()) {
    impl_->response.reset();
    throw ProviderDispatchUnknown(std::string(kCancelledBeforeHeadersMessage));
  }
  if (send_error) throw ProviderDispatchUnknown(*send_error);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ttfb_ms_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  http::StreamingResponse& r = *impl_->response;
  for (const std::string_view name : {std::string_view("x-request-id"), std::string_view("request-id")}) {
    std::optional<std::string> v = r.header(name);
    if (v && dispatch_visible_ascii(*v)) {
      request_id_ = std::move(v);
      break;
    }
  }

  DispatchRecord started_record{.stage = DispatchRecord::Stage::ResponseStarted,
                                .identity = std::move(claim_record.identity),
                                .provider_request_id = request_id_,
                                .status = static_cast<std::uint16_t>(r.status())};
  try {
    claim_.record(started_record);
  } catch (const std::exception& e) {
    impl_->response.reset();
    throw ProviderDispatchUnknown(ov::error_text(e));
  }

  const auto capture = [&](std::string_view name) {
    const std::optional<std::string> v = r.header(name);
    captured_headers_[std::string(name)] =
        v && dispatch_visible_ascii(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  for (const std::string_view name : kRateLimitHeaderNames) capture(name);
  for (const std::string_view name : profile_.provider_headers) capture(name);
  capture("retry-after");
  const nlohmann::json request_id_value = request_id_                  ? nlohmann::json(*request_id_)
                                          : profile_.absent_request_id ? nlohmann::json(*profile_.absent_request_id)
                                                                       : nlohmann::json(nullptr);
  if (profile_.absent_request_id) captured_headers_["x-request-id"] = request_id_value;

  ov::logging::AppLogger* logger = ov::logging::app_logger();
  if (logger != nullptr && logger->would_log("debug")) {
    const nlohmann::json details{{"status", r.status()},
                                 {"request_id", request_id_value},
                                 {"ttfb_ms", ttfb_ms_},
                                 {"round", body_.round},
                                 {"response_headers", captured_headers_}};
    const std::string shown_id = request_id_value.is_string() ? request_id_value.get<std::string>() : "null";
    logger->log("debug", "agent", profile_.response_target,
                fmt::format("{}: status={}, request_id={}, ttfb={}ms", profile_.response_label, r.status(), shown_id,
                            ttfb_ms_),
                ov::logging::LogExtras{.details = details.dump()});
  }
}

int DispatchGuard::status() const { return impl_->response ? impl_->response->status() : 0; }

std::optional<std::string> DispatchGuard::header(std::string_view name) const {
  return impl_->response ? impl_->response->header(name) : std::nullopt;
}

http::StreamingResponse& DispatchGuard::response() {
  OV_ASSERT(impl_->response.has_value(), "DispatchGuard::response before a successful send");
  return *impl_->response;
}

DispatchGuard::Chunk DispatchGuard::next_chunk() {
  if (cancelled() || !impl_->response) return Chunk{.kind = Chunk::Kind::Cancelled};
  std::optional<std::string> data;
  try {
    data = impl_->response->next_chunk();
  } catch (...) {
    if (cancelled()) return Chunk{.kind = Chunk::Kind::Cancelled};
    throw;
  }
  if (cancelled()) return Chunk{.kind = Chunk::Kind::Cancelled};
  if (!data) return Chunk{.kind = Chunk::Kind::End};
  return Chunk{.kind = Chunk::Kind::Data, .data = std::move(*data)};
}

std::optional<std::string> DispatchGuard::read_error_body() {
  std::string bytes;
  while (true) {
    Chunk c;
    try {
      c = next_chunk();
    } catch (const std::exception&) {
      break;  // a failed read counts as what arrived so far being all there is
    }
    if (c.kind == Chunk::Kind::Cancelled) return std::nullopt;
    if (c.kind == Chunk::Kind::End) break;
    const std::size_t room = kMaxErrorBodyBytes - bytes.size();
    if (c.data.size() >= room) {
      bytes.append(c.data, 0, room);
      if (impl_->response) impl_->response->release();
      break;
    }
    bytes += c.data;
  }
  if (cancelled()) return std::nullopt;
  return http::decode_utf8_lossy(bytes);
}

void DispatchGuard::log_error_body(std::string_view body) const {
  ov::logging::AppLogger* logger = ov::logging::app_logger();
  if (logger == nullptr || !logger->would_log("error")) return;
  // The body may repeat the request or carry account details: only its size and a keyed
  // fingerprint are logged, never its text.
  const nlohmann::json details{{"status", status()},
                               {"error_bytes", body.size()},
                               {"error_fingerprint", audit_fingerprint(profile_.fingerprint_domain, body).substr(0, 16)},
                               {"round", body_.round}};
  logger->log("error", "agent", profile_.error_target, fmt::format("{} ({})", profile_.error_label, status()),
              ov::logging::LogExtras{.details = details.dump()});
}

ProviderApiError DispatchGuard::error_for(std::string_view body) const {
  return ProviderApiError(with_retry_after(
      classify_provider_error_body(profile_.provider_display, static_cast<std::uint16_t>(status()), body),
      header("retry-after")));
}

StreamRoundResult run_guarded_exchange(DispatchGuard& guard, const http::HttpClient& client, http::Request request,
                                       const std::function<StreamRoundResult(DispatchGuard&)>& decode) {
  if (guard.cancelled()) return cancelled_round_result();
  guard.send(client, std::move(request));
  if (guard.success()) return decode(guard);
  const std::optional<std::string> body = guard.read_error_body();
  if (!body) return cancelled_round_result();
  guard.log_error_body(*body);
  throw guard.error_for(*body);
}

}  // namespace ov::core
