#include "model_fake/reply_framing.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"

namespace ov::eval {

nlohmann::json tool_call_message(const std::vector<FakeToolCall>& calls) {
  nlohmann::json tool_calls = nlohmann::json::array();
  for (std::size_t index = 0; index < calls.size(); ++index) {
    const FakeToolCall& call = calls[index];
    tool_calls.push_back({{"index", index},
                          {"id", call.id},
                          {"type", "function"},
                          {"function", {{"name", call.name}, {"arguments", ov::json::dump(call.arguments)}}}});
  }
  return {{"role", "assistant"}, {"tool_calls", std::move(tool_calls)}};
}

nlohmann::json text_message(std::string_view text) {
  return {{"role", "assistant"}, {"content", std::string(text)}};
}

const nlohmann::json* fake_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool fake_model_matches(const nlohmann::json& body, std::string_view model_id) {
  const nlohmann::json* model = fake_member(body, "model");
  return model != nullptr && model->is_string() && model->get_ref<const std::string&>() == model_id;
}

std::string fake_stream_body(const FakeStreamReply& reply) {
  const bool calls_tools = reply.message.contains("tool_calls");
  nlohmann::json answer = {{"id", std::string(reply.id)},
                           {"object", "chat.completion.chunk"},
                           {"model", std::string(reply.model)},
                           {"choices", nlohmann::json::array({{{"index", 0},
                                                               {"delta", reply.message},
                                                               {"finish_reason", calls_tools ? "tool_calls" : "stop"}}})}};
  nlohmann::json usage = {{"id", std::string(reply.id)},
                          {"object", "chat.completion.chunk"},
                          {"model", std::string(reply.model)},
                          {"choices", nlohmann::json::array()},
                          {"usage", reply.usage}};
  if (reply.with_created) {
    answer["created"] = 1;
    usage["created"] = 1;
  }
  return "data: " + ov::json::dump(answer) + "\n\n" + "data: " + ov::json::dump(usage) + "\n\n" + "data: [DONE]\n\n";
}

std::string fake_error_body(std::string_view message) {
  return ov::json::dump(nlohmann::json{{"error", {{"message", std::string(message)}}}});
}

}  // namespace ov::eval
