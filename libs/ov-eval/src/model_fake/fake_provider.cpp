#include "ov/eval/model_fake/fake_provider.hpp"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "model_fake/reply_framing.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/text.hpp"
#include "ov/base/thread_name.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"

namespace ov::eval {
namespace {

constexpr const char* kFakeProviderRoute = "/v1/chat/completions";
constexpr std::string_view kFakeGraderPhrase = "independent semantic grader for a durable Goal";
constexpr std::string_view kFakeGraderReply =
    R"({"criteria":[],"nextActions":[],"summary":"No semantic criteria require model judgment; deterministic artifact evidence is sufficient."})";
constexpr std::string_view kFakeHelperReply = "Synthetic helper response for the isolated fake-provider smoke.";

// What every request of one provider shares; immutable once the server runs.
struct FakeProviderState {
  std::string model_id;
  std::string artifact_content;
  FakeProviderMode mode = FakeProviderMode::Smoke;
};

// "application/json" or any "application/<subtype>+json", parameters allowed, without regard
// to ASCII case.
bool fake_json_content_type(std::string_view value) {
  std::string essence = to_lower_ascii(value.substr(0, value.find(';')));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  constexpr std::string_view kApplication = "application/";
  if (!essence.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(essence).substr(kApplication.size());
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

FakeReply fake_plain_refusal(int status, std::string text) {
  return {.status = status, .content_type = "text/plain; charset=utf-8", .cache_control = std::nullopt, .body = std::move(text)};
}

FakeReply fake_json_refusal(std::string_view message) {
  return {.status = 400, .content_type = "application/json", .cache_control = std::nullopt, .body = fake_error_body(message)};
}

// Smoke mode's answer to a non-streaming request: the product server's one-shot side calls.
FakeReply fake_auxiliary_reply(std::string_view model_id, const nlohmann::json& body) {
  if (!fake_model_matches(body, model_id)) return fake_json_refusal("fake Provider received an unexpected model");
  const nlohmann::json* messages = fake_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return fake_json_refusal("fake Provider request has no messages");
  std::string prompt;
  bool first = true;
  for (const nlohmann::json& message : *messages) {
    const nlohmann::json* content = fake_member(message, "content");
    if (content == nullptr || !content->is_string()) continue;
    if (!first) prompt += "\n";
    prompt += content->get_ref<const std::string&>();
    first = false;
  }
  const std::string_view reply = prompt.find(kFakeGraderPhrase) != std::string::npos ? kFakeGraderReply : kFakeHelperReply;
  const nlohmann::json completion = {
      {"id", "chatcmpl_orvo_eval_smoke_helper"},
      {"object", "chat.completion"},
      {"created", 1},
      {"model", std::string(model_id)},
      {"choices", nlohmann::json::array({{{"index", 0}, {"message", text_message(reply)}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 32}, {"completion_tokens", 12}, {"total_tokens", 44}}}};
  return {.status = 200, .content_type = "application/json", .cache_control = std::nullopt, .body = ov::json::dump(completion)};
}

FakeReply fake_chat_completion(const FakeProviderState& state, std::optional<std::string_view> authorization,
                               const nlohmann::json& body) {
  if (state.mode == FakeProviderMode::Cache) return cache_fixture_reply(authorization, body, state.model_id);
  const nlohmann::json* stream = fake_member(body, "stream");
  if (stream == nullptr || !stream->is_boolean() || !stream->get<bool>()) return fake_auxiliary_reply(state.model_id, body);
  try {
    return {.status = 200,
            .content_type = "text/event-stream; charset=utf-8",
            .cache_control = "no-cache",
            .body = scripted_smoke_reply(state.model_id, state.artifact_content, body)};
  } catch (const Error& e) {
    return fake_json_refusal(e.what());
  }
}

// The whole request: content type, body, JSON, then the mode's answer. `reader` is set when
// httplib hands the body over unread (requests that carry one); otherwise it is in req.body.
FakeReply fake_serve(const FakeProviderState& state, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) {
  const bool json_type = req.has_header("Content-Type") && fake_json_content_type(req.get_header_value("Content-Type"));
  std::string body;
  bool read_ok = true;
  bool too_large = false;
  if (reader != nullptr) {
    // The body is always consumed (a refused one too, up to the limit) so that the reply is
    // not sent while the client is still writing.
    std::size_t seen = 0;
    read_ok = (*reader)([&](const char* data, std::size_t length) {
      seen += length;
      if (seen > kFakeProviderBodyLimit) {
        too_large = true;
        return false;
      }
      if (json_type) body.append(data, length);
      return true;
    });
    too_large = too_large || (!read_ok && res.status == 413);
  } else {
    body = req.body;
  }
  if (!json_type) return fake_plain_refusal(415, "Expected request with `Content-Type: application/json`");
  if (too_large) return fake_plain_refusal(413, "Failed to buffer the request body: length limit exceeded");
  if (!read_ok) return fake_plain_refusal(400, "Failed to buffer the request body: error reading a body from connection");

  nlohmann::json value;
  try {
    value = ov::json::parse(body);
  } catch (const ov::json::JsonError& e) {
    return fake_plain_refusal(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  std::optional<std::string> authorization;
  if (req.has_header("Authorization")) authorization = req.get_header_value("Authorization");
  return fake_chat_completion(state, authorization, value);
}

void fake_respond(const FakeProviderState& state, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader) {
  const FakeReply reply = fake_serve(state, req, res, reader);
  res.status = reply.status;
  if (reply.cache_control) res.set_header("Cache-Control", *reply.cache_control);
  res.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace

struct FakeProvider::Impl {
  std::shared_ptr<const FakeProviderState> state;
  httplib::Server server;
  std::string base_url;
  std::thread thread;                 // runs the accept loop until stopped
  std::atomic<bool> finished{false};  // set by `thread` when the accept loop has returned
  bool stopped = false;               // touched only by the stopping thread
};

FakeProvider::FakeProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeProvider::FakeProvider(FakeProvider&&) noexcept = default;
FakeProvider& FakeProvider::operator=(FakeProvider&& other) noexcept {
  if (this != &other) {
    stop_fake_provider(*this);
    impl_ = std::move(other.impl_);
  }
  return *this;
}
FakeProvider::~FakeProvider() { stop_fake_provider(*this); }

const std::string& FakeProvider::base_url() const { return impl_->base_url; }

FakeProvider run_fake_provider(std::string artifact_content, FakeProviderMode mode) {
  auto impl = std::make_unique<FakeProvider::Impl>();
  impl->state = std::make_shared<const FakeProviderState>(
      FakeProviderState{std::string(kFakeProviderModelId), std::move(artifact_content), mode});
  httplib::Server& server = impl->server;
  server.set_payload_max_length(kFakeProviderBodyLimit);
  // One request per connection. After a body that could not be read to its end, the rest of
  // it must not be parsed as further requests, and this httplib keeps a connection open
  // whatever the handler answers; clients of a fake lose nothing by reconnecting.
  server.set_keep_alive_max_count(1);
  const std::shared_ptr<const FakeProviderState> state = impl->state;
  server.Post(kFakeProviderRoute, [state](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) { fake_respond(*state, req, res, &reader); });
  server.Post(kFakeProviderRoute,
              [state](const httplib::Request& req, httplib::Response& res) { fake_respond(*state, req, res, nullptr); });

  errno = 0;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    const int error = errno;
    try {
      if (error != 0) throw OsError(error);
      throw Error("could not bind 127.0.0.1 with a free port");
    } catch (...) {
      rethrow_with_context("binding fake Provider");
    }
  }
  impl->base_url = "http://127.0.0.1:" + std::to_string(port);
  FakeProvider::Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    set_current_thread_name("ov-fake-llm");
    raw->server.listen_after_bind();
    raw->finished.store(true);
  });
  return FakeProvider(std::move(impl));
}

FakeProvider run_smoke_fake_provider(std::string artifact_content) {
  return run_fake_provider(std::move(artifact_content), FakeProviderMode::Smoke);
}

void stop_fake_provider(FakeProvider& provider) noexcept {
  FakeProvider::Impl* impl = provider.impl_.get();
  if (impl == nullptr || impl->stopped) return;
  impl->stopped = true;
  // httplib's stop() acts only once the accept loop runs (a stop before that would be lost
  // and the join below would never return), and only once: wait for either.
  while (!impl->finished.load()) {
    if (impl->server.is_running()) {
      impl->server.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl->thread.join();
}

}  // namespace ov::eval
