// Message-list operations; see ov/core/agent/context_ops.hpp.
#include "ov/core/agent/context_ops.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "ov/core/agent/assistant_agent.hpp"

namespace ov::core {

namespace {

using Json = ov::json::Value;

Json context_ops_text_block(const Json& text) { return Json{{"type", "text"}, {"text", text}}; }

bool context_ops_has_role(const Json& message, std::string_view role) {
  if (!message.is_object()) return false;
  const auto it = message.find("role");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

std::string_view context_ops_type_of(const Json& value) {
  if (!value.is_object()) return {};
  const auto it = value.find("type");
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Merges `content` into `last`'s content (creating it when absent).
void context_ops_merge_into(Json& last, const Json& content) {
  const auto it = last.find("content");
  Json merged = merge_message_content(it == last.end() ? Json() : *it, content);
  last["content"] = std::move(merged);
}

// A chat message whose content is an array of blocks, projected for the Responses input
// (step 4 of project_responses_input): copied when every block is already an input block,
// dropped when it holds tool blocks, else its text blocks joined into one message.
void context_ops_project_block_message(const Json& item, Json& out) {
  const Json& blocks = item["content"];
  bool all_input_blocks = true;
  for (const Json& block : blocks) {
    const std::string_view type = context_ops_type_of(block);
    if (type == "tool_use" || type == "tool_result") return;
    if (type != "input_text" && type != "input_image" && type != "input_file") all_input_blocks = false;
  }
  if (all_input_blocks) {
    out.push_back(item);
    return;
  }
  std::string joined;
  for (const Json& block : blocks) {
    if (context_ops_type_of(block) != "text") continue;
    const auto text = block.find("text");
    if (text != block.end() && text->is_string()) joined += text->get_ref<const std::string&>();
  }
  if (joined.empty()) return;
  Json message = Json::object();
  const auto role = item.find("role");
  message["role"] = role != item.end() && role->is_string() ? *role : Json("assistant");
  message["content"] = std::move(joined);
  const auto marker = item.find(kSideSnapshotMarker);
  if (marker != item.end()) message[std::string(kSideSnapshotMarker)] = *marker;
  out.push_back(std::move(message));
}

}  // namespace

Json merge_message_content(const Json& old_content, const Json& new_content) {
  const bool new_usable = new_content.is_string() || new_content.is_array();
  if (!new_usable) return new_content;
  if (old_content.is_string()) {
    if (new_content.is_string()) {
      return Json(old_content.get_ref<const std::string&>() + "\n\n" + new_content.get_ref<const std::string&>());
    }
    Json blocks = Json::array({context_ops_text_block(old_content)});
    for (const Json& block : new_content) blocks.push_back(block);
    return blocks;
  }
  if (old_content.is_array()) {
    Json blocks = old_content;
    if (new_content.is_string()) {
      blocks.push_back(context_ops_text_block(new_content));
    } else {
      for (const Json& block : new_content) blocks.push_back(block);
    }
    return blocks;
  }
  return new_content;
}

void append_user_content(Json& messages, const Json& content) {
  if (!messages.empty() && context_ops_has_role(messages.back(), "user")) {
    context_ops_merge_into(messages.back(), content);
    return;
  }
  messages.push_back(Json{{"role", "user"}, {"content", content}});
}

void append_assistant_message(Json& messages, const Json& message) {
  if (!context_ops_has_role(message, "assistant") || messages.empty() ||
      !context_ops_has_role(messages.back(), "assistant")) {
    messages.push_back(message);
    return;
  }
  Json& last = messages.back();
  const auto marker = message.find(kSideSnapshotMarker);
  if (marker != message.end()) last[std::string(kSideSnapshotMarker)] = *marker;
  const auto content = message.find("content");
  context_ops_merge_into(last, content == message.end() ? Json() : *content);
}

Json project_responses_input(const Json& messages) {
  Json out = Json::array();
  if (!messages.is_array()) return out;
  for (const Json& item : messages) {
    const std::string_view type = context_ops_type_of(item);
    if (type == "reasoning") continue;
    if (type == "function_call") {
      Json call = item;
      const auto id = item.find("id");
      const auto call_id = item.find("call_id");
      if (id != item.end() && id->is_string() && !id->get_ref<const std::string&>().starts_with("fc") &&
          call_id != item.end() && *id == *call_id) {
        call.erase("id");
      }
      out.push_back(std::move(call));
      continue;
    }
    if (type == "message" || type == "function_call_output" || type == "tool_search_call" ||
        type == "tool_search_output" || type == "additional_tools") {
      out.push_back(item);
      continue;
    }
    if (!item.is_object()) continue;
    const auto content = item.find("content");
    if (content != item.end() && content->is_array()) {
      context_ops_project_block_message(item, out);
      continue;
    }
    if (context_ops_has_role(item, "tool")) continue;
    const bool has_content = content != item.end() && ((content->is_string() && !content->get_ref<const std::string&>().empty()) ||
                                                       (content->is_array() && !content->empty()));
    if (!has_content) continue;
    Json copy = item;
    copy.erase("reasoning_content");
    copy.erase("tool_calls");
    copy.erase("tool_call_id");
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<std::string> responses_output_text(const Json& part) {
  if (context_ops_type_of(part) != "output_text") return std::nullopt;
  const auto text = part.find("text");
  if (text == part.end() || !text->is_string()) return std::string();
  return text->get<std::string>();
}

bool is_summarization_needed(std::string_view text) { return text == "summarization_needed"; }

Json committed_context_snapshot(AssistantAgent& agent) {
  const std::shared_ptr<CommittedContext> context = agent.extension<CommittedContext>();
  std::shared_ptr<const Json> messages;
  {
    std::lock_guard lock(context->m);
    messages = context->messages;
  }
  return messages ? *messages : Json::array();
}

void replace_committed_context(AssistantAgent& agent, Json messages) {
  agent.clear_main_request_snapshot();
  const std::shared_ptr<CommittedContext> context = agent.extension<CommittedContext>();
  auto replacement = std::make_shared<const Json>(std::move(messages));
  std::lock_guard lock(context->m);
  context->messages = std::move(replacement);
}

}  // namespace ov::core
