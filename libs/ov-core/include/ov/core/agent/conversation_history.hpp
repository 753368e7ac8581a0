// ov/core/agent/conversation_history.hpp: appending a user message to a conversation history.
//
// Two user items in a row are merged rather than appended: some providers refuse consecutive
// user messages, and steering or queued messages often arrive right after the turn's own.
//
//   push_user_message(history, "first");
//   push_user_message(history, "second");   // one user item: "first\n\nsecond"
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// Appends `content` (a text, or a list of content parts) as a user item, or merges it into a
// trailing user item: two texts joined by "\n\n"; a text and a parts list become one parts
// list with the text as a {"type": "text", "text": ...} part, in their order; two parts lists
// concatenated. Other keys of the trailing item (internal tags included) are kept.
void push_user_message(std::vector<nlohmann::json>& history, const nlohmann::json& content);

}  // namespace ov::core
