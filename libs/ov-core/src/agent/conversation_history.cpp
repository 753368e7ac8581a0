// Appending user content to a conversation history.
#include "ov/core/agent/conversation_history.hpp"

#include <nlohmann/json.hpp>

namespace ov::core {

namespace {

// A text becomes one text part; a parts list stays as it is; anything else becomes its JSON
// text as a part, so that no content is dropped by a merge.
nlohmann::json history_content_as_parts(const nlohmann::json& content) {
  if (content.is_array()) return content;
  if (content.is_string()) return nlohmann::json::array({{{"type", "text"}, {"text", content}}});
  return nlohmann::json::array({{{"type", "text"}, {"text", content.dump()}}});
}

}  // namespace

void push_user_message(std::vector<nlohmann::json>& history, const nlohmann::json& content) {
  if (!history.empty()) {
    nlohmann::json& last = history.back();
    if (last.is_object() && last.value("role", "") == "user" && last.contains("content")) {
      nlohmann::json& existing = last["content"];
      if (existing.is_string() && content.is_string()) {
        existing = existing.get<std::string>() + "\n\n" + content.get<std::string>();
        return;
      }
      nlohmann::json merged = history_content_as_parts(existing);
      for (const nlohmann::json& part : history_content_as_parts(content)) merged.push_back(part);
      existing = std::move(merged);
      return;
    }
  }
  history.push_back({{"content", content}, {"role", "user"}});
}

}  // namespace ov::core
