// ov/eval/model_fake/fake_replies.hpp: the replies of the fake chat-completions provider, as
// pure functions of the request (fake_provider.hpp serves them over HTTP).
//
//  - scripted_smoke_reply: smoke mode's streamed answers, a fixed eight-step tool-call script
//    whose next step is read from the tool calls already in the request's history.
//  - cache_fixture_reply: cache mode's answers, a deterministic prompt-cache fixture that
//    requires the fake API key as a bearer credential.
//
// Streamed answers are one server-sent-events body: two "data: " events (the answer, then the
// usage with empty "choices") and "data: [DONE]", each followed by a blank line. Error bodies
// are {"error":{"message":text}}. JSON objects are written compactly with their keys in
// ascending byte order. Every function here is pure and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov::eval {

// The only model the fake provider accepts and the model named in every reply.
inline constexpr std::string_view kFakeProviderModelId = "configured-anchor-v1";
// The fake API key: handed to the product server with the provider secrets; only cache mode
// checks it.
inline constexpr std::string_view kFakeProviderApiKey = "mock-vendor-trial-token";

// One HTTP answer of the fake provider.
struct FakeReply {
  int status = 200;
  std::string content_type;
  std::optional<std::string> cache_control;  // the Cache-Control header, when sent
  std::string body;
  bool operator==(const FakeReply&) const = default;
};

// {"error":{"message":<message>}}, compact.
std::string fake_error_body(std::string_view message);

// The streamed smoke answer to `body` (a Chat Completions request whose "stream" is true):
// the first step of the script whose tool the history's assistant messages have not called
// yet, or the closing text once all eight were called. `artifact_content` is what the
// "write" step writes into the result artifact. Malformed history never fails: it only
// changes the step (or makes the task id 1).
// Throws ov::Error "fake Provider received an unexpected model" when "model" is not the
// string `model_id`.
std::string scripted_smoke_reply(std::string_view model_id, std::string_view artifact_content,
                                 const nlohmann::json& body);

// Cache mode's answer to one request. `authorization` is the request's first Authorization
// header, if any. Refusals, in this order of precedence: 401 "cache smoke credential missing
// or invalid" unless it is exactly "Bearer " + kFakeProviderApiKey; 400 "cache smoke received
// an unexpected model"; 400 "cache smoke requires messages" when "messages" is not an array.
// Otherwise 200: a stream ("text/event-stream") when "stream" is true, else the JSON
// nine-section summary completion.
FakeReply cache_fixture_reply(std::optional<std::string_view> authorization, const nlohmann::json& body,
                              std::string_view model_id);

}  // namespace ov::eval
