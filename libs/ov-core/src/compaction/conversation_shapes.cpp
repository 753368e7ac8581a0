// Reading tool calls and results uniformly across the chat, responses and anthropic shapes.

#include "ov/core/compaction/conversation_shapes.hpp"
#include "compaction/token_math.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ov::core::compaction {
namespace {

using nlohmann::json;

// The string at `key` of an object, or nullptr.
const std::string* string_at(const json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

const json* content_array(const json& msg) {
  const json* c = member(msg, "content");
  return (c != nullptr && c->is_array()) ? c : nullptr;
}

bool block_type_is(const json& block, std::string_view type) {
  const std::string* t = string_at(block, "type");
  return t != nullptr && *t == type;
}

// The text of an anthropic "tool_result" block: a string content, or its text parts joined.
std::optional<std::string> anthropic_result_text(const json& block) {
  const json* c = member(block, "content");
  if (c == nullptr) {
    return std::nullopt;
  }
  if (c->is_string()) {
    return c->get<std::string>();
  }
  if (!c->is_array()) {
    return std::nullopt;
  }
  std::optional<std::string> joined;
  for (const json& part : *c) {
    const std::string* text = block_type_is(part, "text") ? string_at(part, "text") : nullptr;
    if (text == nullptr) {
      continue;
    }
    if (joined) {
      joined->push_back('\n');
      joined->append(*text);
    } else {
      joined = *text;
    }
  }
  return joined;
}

std::optional<std::string> optional_string(const json& obj, std::string_view key) {
  const std::string* s = string_at(obj, key);
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

std::string_view to_string(ResultShape shape) {
  switch (shape) {
    case ResultShape::ChatToolMessage:
      return "chat";
    case ResultShape::ResponsesOutput:
      return "responses";
    case ResultShape::AnthropicToolResult:
      return "anthropic";
  }
  return "chat";
}

std::string_view message_role(const json& msg) {
  const std::string* s = string_at(msg, "role");
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

std::string_view message_type(const json& msg) {
  const std::string* s = string_at(msg, "type");
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

bool is_tool_result_message(const json& msg) {
  const std::string_view role = message_role(msg);
  if (role == "tool" || message_type(msg) == "function_call_output") {
    return true;
  }
  if (role != "user") {
    return false;
  }
  if (const json* blocks = content_array(msg)) {
    for (const json& block : *blocks) {
      if (block_type_is(block, "tool_result")) {
        return true;
      }
    }
  }
  return false;
}

bool is_genuine_user_message(const json& msg) {
  return message_role(msg) == "user" && !is_tool_result_message(msg);
}

bool has_tool_calls(const json& msg) {
  if (const json* blocks = content_array(msg)) {
    for (const json& block : *blocks) {
      if (block_type_is(block, "tool_use")) {
        return true;
      }
    }
  }
  if (const json* calls = member(msg, "tool_calls"); calls != nullptr && calls->is_array() && !calls->empty()) {
    return true;
  }
  return message_type(msg) == "function_call";
}

std::vector<std::string> tool_call_ids(const json& msg) {
  std::vector<std::string> ids;
  if (const json* blocks = content_array(msg)) {
    for (const json& block : *blocks) {
      if (block_type_is(block, "tool_use")) {
        if (const std::string* id = string_at(block, "id")) {
          ids.push_back(*id);
        }
      }
    }
  }
  if (const json* calls = member(msg, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const json& call : *calls) {
      if (const std::string* id = string_at(call, "id")) {
        ids.push_back(*id);
      }
    }
  }
  if (message_type(msg) == "function_call") {
    if (const std::string* id = string_at(msg, "call_id")) {
      ids.push_back(*id);
    }
  }
  return ids;
}

std::vector<std::string> tool_result_call_ids(const json& msg) {
  std::vector<std::string> ids;
  if (const std::string* id = string_at(msg, "tool_call_id")) {
    ids.push_back(*id);
  }
  if (message_type(msg) == "function_call_output") {
    if (const std::string* id = string_at(msg, "call_id")) {
      ids.push_back(*id);
    }
  }
  if (const json* blocks = content_array(msg)) {
    for (const json& block : *blocks) {
      if (block_type_is(block, "tool_result")) {
        if (const std::string* id = string_at(block, "tool_use_id")) {
          ids.push_back(*id);
        }
      }
    }
  }
  return ids;
}

std::vector<ToolResultRef> tool_results_of(const json& msg) {
  std::vector<ToolResultRef> out;
  const std::string_view role = message_role(msg);
  if (role == "tool") {
    out.push_back(ToolResultRef{.shape = ResultShape::ChatToolMessage,
                                .block_index = 0,
                                .call_id = optional_string(msg, "tool_call_id"),
                                .tool_name = optional_string(msg, "name"),
                                .text = optional_string(msg, "content")});
  } else if (message_type(msg) == "function_call_output") {
    out.push_back(ToolResultRef{.shape = ResultShape::ResponsesOutput,
                                .block_index = 0,
                                .call_id = optional_string(msg, "call_id"),
                                .tool_name = std::nullopt,
                                .text = optional_string(msg, "output")});
  } else if (role == "user") {
    if (const json* blocks = content_array(msg)) {
      for (std::size_t i = 0; i < blocks->size(); ++i) {
        const json& block = (*blocks)[i];
        if (!block_type_is(block, "tool_result")) {
          continue;
        }
        out.push_back(ToolResultRef{.shape = ResultShape::AnthropicToolResult,
                                    .block_index = i,
                                    .call_id = optional_string(block, "tool_use_id"),
                                    .tool_name = std::nullopt,
                                    .text = anthropic_result_text(block)});
      }
    }
  }
  return out;
}

std::optional<std::string> tool_result_text_at(const json& msg, ResultShape shape, std::size_t block_index) {
  for (ToolResultRef& r : tool_results_of(msg)) {
    if (r.shape == shape && (shape != ResultShape::AnthropicToolResult || r.block_index == block_index)) {
      return std::move(r.text);
    }
  }
  return std::nullopt;
}

bool replace_tool_result_text_in(json& msg, ResultShape shape, std::size_t block_index, std::string_view new_text) {
  if (!msg.is_object()) {
    return false;
  }
  switch (shape) {
    case ResultShape::ChatToolMessage:
      if (message_role(msg) != "tool") {
        return false;
      }
      msg["content"] = std::string(new_text);
      return true;
    case ResultShape::ResponsesOutput:
      if (message_type(msg) != "function_call_output") {
        return false;
      }
      msg["output"] = std::string(new_text);
      return true;
    case ResultShape::AnthropicToolResult: {
      auto content = msg.find("content");
      if (content == msg.end() || !content->is_array() || block_index >= content->size()) {
        return false;
      }
      json& block = (*content)[block_index];
      if (!block_type_is(block, "tool_result") || !block.contains("content")) {
        return false;
      }
      json& inner = block["content"];
      if (inner.is_string()) {
        inner = std::string(new_text);
        return true;
      }
      if (!inner.is_array()) {
        return false;
      }
      bool has_text_part = false;
      for (const json& part : inner) {
        has_text_part = has_text_part || block_type_is(part, "text");
      }
      if (!has_text_part) {
        return false;
      }
      // Keep the first text part (with its other keys) and drop the other text parts;
      // non-text parts such as images stay where they are.
      json kept = json::array();
      bool replaced = false;
      for (json& part : inner) {
        const bool is_text = block_type_is(part, "text");
        if (is_text && replaced) {
          continue;
        }
        if (is_text) {
          part["text"] = std::string(new_text);
          replaced = true;
        }
        kept.push_back(std::move(part));
      }
      inner = std::move(kept);
      return true;
    }
  }
  return false;
}

bool replace_tool_result_text(json& messages, std::size_t message_index, ResultShape shape, std::size_t block_index,
                              std::string_view new_text) {
  if (!messages.is_array() || message_index >= messages.size()) {
    return false;
  }
  return replace_tool_result_text_in(messages[message_index], shape, block_index, new_text);
}

ToolCallIndex build_tool_call_index(const json& messages) {
  ToolCallIndex index;
  if (!messages.is_array()) {
    return index;
  }
  for (const json& msg : messages) {
    if (const json* blocks = content_array(msg)) {
      for (const json& block : *blocks) {
        if (!block_type_is(block, "tool_use")) {
          continue;
        }
        const std::string* id = string_at(block, "id");
        const std::string* name = string_at(block, "name");
        if (id != nullptr && name != nullptr) {
          index[*id] = *name;
        }
      }
    }
    if (const json* calls = member(msg, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const json& call : *calls) {
        const std::string* id = string_at(call, "id");
        const json* function = member(call, "function");
        const std::string* name = function != nullptr ? string_at(*function, "name") : nullptr;
        if (id != nullptr && name != nullptr) {
          index[*id] = *name;
        }
      }
    }
    if (message_type(msg) == "function_call") {
      const std::string* id = string_at(msg, "call_id");
      const std::string* name = string_at(msg, "name");
      if (id != nullptr && name != nullptr) {
        index[*id] = *name;
      }
    }
  }
  return index;
}

std::optional<std::string> tool_name_for(const ToolResultRef& result, const ToolCallIndex& calls) {
  if (result.tool_name) {
    return result.tool_name;
  }
  if (result.call_id) {
    if (auto it = calls.find(*result.call_id); it != calls.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

void mark_round(json& msg, std::uint64_t round) {
  if (msg.is_object()) {
    msg[std::string(kRoundKey)] = fmt::format("r{}", round);
  }
}

std::optional<std::string> round_marker(const json& msg) {
  return optional_string(msg, kRoundKey);
}

bool is_recovered_round(std::string_view marker) {
  return marker.starts_with("recovered-");
}

bool is_side_snapshot(const json& msg) {
  const json* flag = member(msg, kSideSnapshotKey);
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

void mark_side_snapshot(json& msg) {
  if (msg.is_object()) {
    msg[std::string(kSideSnapshotKey)] = true;
  }
}

void copy_side_snapshot_flag(const json& from, json& to) {
  if (is_side_snapshot(from)) {
    mark_side_snapshot(to);
  }
}

json strip_internal_context_keys(const json& messages) {
  json out = messages;
  if (!out.is_array()) {
    return out;
  }
  for (json& msg : out) {
    if (msg.is_object()) {
      msg.erase(std::string(kRoundKey));
      msg.erase(std::string(kSubagentDispatchIdsKey));
      msg.erase(std::string(kSideSnapshotKey));
    }
  }
  return out;
}

std::size_t first_genuine_user_index(const json& messages) {
  if (!messages.is_array()) {
    return 0;
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (is_genuine_user_message(messages[i])) {
      return i;
    }
  }
  return messages.size();
}

}  // namespace ov::core::compaction
