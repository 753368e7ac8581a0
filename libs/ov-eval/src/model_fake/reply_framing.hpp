// Private to the fake provider: the message and stream shapes its replies share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov::eval {

// One tool call of an assistant message.
struct FakeToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;  // an object, sent as its compact JSON text
};

// {"role":"assistant","tool_calls":[...]} with the calls in list order, each
// {"function":{"arguments":<compact text>,"name":...},"id":...,"index":<position>,"type":"function"};
// no "content" member.
nlohmann::json tool_call_message(const std::vector<FakeToolCall>& calls);

// {"role":"assistant","content":<text>}.
nlohmann::json text_message(std::string_view text);

// The member `key` of `value` when `value` is an object holding it, else nullptr.
const nlohmann::json* fake_member(const nlohmann::json& value, const char* key);

// Whether the request's "model" is the string `model_id`.
bool fake_model_matches(const nlohmann::json& body, std::string_view model_id);

// What one streamed reply is made of.
struct FakeStreamReply {
  std::string_view id;
  bool with_created = false;  // "created": 1 in both chunks
  std::string_view model;
  nlohmann::json message;  // the assistant message, chunk 1's "delta"
  nlohmann::json usage;    // chunk 2's "usage"
};

// "data: <chunk 1>\n\ndata: <chunk 2>\n\ndata: [DONE]\n\n". Chunk 1's finish reason is
// "tool_calls" when the message has "tool_calls", else "stop".
std::string fake_stream_body(const FakeStreamReply& reply);

}  // namespace ov::eval
