#include "ov/agent_runtime/provider_adapters/chat_history.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/conversation_shapes.hpp"
#include "ov/core/compaction/image_marker_check.hpp"

namespace ov::agent_runtime {
namespace {

using nlohmann::json;

std::string chat_history_text_of(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text of a content value: a string as it is, an array's text parts concatenated.
std::string chat_history_content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const json& part : content) {
    const std::string type = chat_history_text_of(part, "type");
    if (type == "text" || type == "output_text" || type == "input_text") text += chat_history_text_of(part, "text");
  }
  return text;
}

bool chat_history_is_image_part(const json& part) {
  const std::string type = chat_history_text_of(part, "type");
  return type == "image_url" || type == "image" || type == "input_image";
}

json chat_history_tool_call(std::string id, std::string name, std::string arguments) {
  return {{"id", std::move(id)},
          {"type", "function"},
          {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}

// Appends a tool call to the last message when it is an assistant message, else starts one.
void chat_history_push_call(std::vector<json>& out, json call) {
  if (!out.empty() && core::compaction::message_role(out.back()) == "assistant") {
    json& last = out.back();
    if (!last.contains("tool_calls") || !last["tool_calls"].is_array()) last["tool_calls"] = json::array();
    last["tool_calls"].push_back(std::move(call));
    return;
  }
  out.push_back({{"role", "assistant"}, {"tool_calls", json::array({std::move(call)})}});
}

void chat_history_normalize_anthropic_assistant(const json& message, std::vector<json>& out) {
  json result = {{"role", "assistant"}};
  std::string text;
  std::string reasoning;
  json calls = json::array();
  for (const json& block : message["content"]) {
    const std::string type = chat_history_text_of(block, "type");
    if (type == "text") {
      text += chat_history_text_of(block, "text");
    } else if (type == "thinking") {
      reasoning += chat_history_text_of(block, "thinking");
    } else if (type == "tool_use") {
      const json input = block.contains("input") ? block["input"] : json::object();
      calls.push_back(chat_history_tool_call(chat_history_text_of(block, "id"), chat_history_text_of(block, "name"),
                                             input.dump()));
    }
  }
  if (!text.empty() || calls.empty()) result["content"] = text;
  if (!reasoning.empty()) result["reasoning_content"] = reasoning;
  if (!calls.empty()) result["tool_calls"] = std::move(calls);
  out.push_back(std::move(result));
}

void chat_history_normalize_anthropic_user(const json& message, std::vector<json>& out) {
  json rest = json::array();
  for (const json& block : message["content"]) {
    if (chat_history_text_of(block, "type") != "tool_result") {
      rest.push_back(block);
      continue;
    }
    const json content = block.contains("content") ? block["content"] : json("");
    out.push_back({{"role", "tool"},
                   {"tool_call_id", chat_history_text_of(block, "tool_use_id")},
                   {"content", chat_history_content_text(content)}});
  }
  if (!rest.empty()) out.push_back({{"role", "user"}, {"content", std::move(rest)}});
}

}  // namespace

void normalize_chat_history(std::vector<json>& history) {
  std::vector<json> out;
  out.reserve(history.size());
  for (json& item : history) {
    const std::string_view type = core::compaction::message_type(item);
    const std::string_view role = core::compaction::message_role(item);
    if (type == "reasoning" || type == "tool_search_call" || type == "tool_search_output" ||
        type == "additional_tools") {
      continue;
    }
    if (type == "function_call") {
      const json& args = item.contains("arguments") ? item["arguments"] : json("{}");
      chat_history_push_call(out, chat_history_tool_call(chat_history_text_of(item, "call_id"),
                                                         chat_history_text_of(item, "name"),
                                                         args.is_string() ? args.get<std::string>() : args.dump()));
      continue;
    }
    if (type == "function_call_output") {
      const json& output = item.contains("output") ? item["output"] : json("");
      out.push_back({{"role", "tool"},
                     {"tool_call_id", chat_history_text_of(item, "call_id")},
                     {"content", output.is_string() ? output.get<std::string>() : chat_history_content_text(output)}});
      continue;
    }
    if (type == "message") {
      const std::string message_role = role.empty() ? std::string("assistant") : std::string(role);
      out.push_back({{"role", message_role}, {"content", chat_history_content_text(item["content"])}});
      continue;
    }
    if (item.is_object() && item.contains("content") && item["content"].is_array()) {
      if (role == "assistant") {
        chat_history_normalize_anthropic_assistant(item, out);
        continue;
      }
      if (role == "user" && core::compaction::is_tool_result_message(item)) {
        chat_history_normalize_anthropic_user(item, out);
        continue;
      }
    }
    out.push_back(std::move(item));
  }
  history = std::move(out);
}

bool chat_history_has_images(const std::vector<json>& history) {
  for (const json& message : history) {
    const std::string_view role = core::compaction::message_role(message);
    if (role == "user" && message.contains("content") && message["content"].is_array()) {
      for (const json& part : message["content"]) {
        if (chat_history_is_image_part(part)) return true;
      }
    }
    if (role == "tool" && core::compaction::has_image_marker_text(chat_history_content_text(message.value("content", json())))) {
      return true;
    }
  }
  return false;
}

std::vector<json> convert_history_to_chat_messages(const std::vector<json>& history, bool vision_allowed) {
  const json stripped = core::compaction::strip_internal_context_keys(json(history));
  std::vector<json> out;
  out.reserve(stripped.size());
  for (json message : stripped) {
    const std::string_view role = core::compaction::message_role(message);
    if (!vision_allowed && role == "user" && message.contains("content") && message["content"].is_array()) {
      json kept = json::array();
      for (json& part : message["content"]) {
        if (!chat_history_is_image_part(part)) kept.push_back(std::move(part));
      }
      message["content"] = kept.empty() ? json("") : std::move(kept);
    }
    if (!vision_allowed && role == "tool" &&
        core::compaction::has_image_marker_text(chat_history_content_text(message.value("content", json())))) {
      message["content"] = kImageCapturedText;
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace ov::agent_runtime
