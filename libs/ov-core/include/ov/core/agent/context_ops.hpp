// ov/core/agent/context_ops.hpp: small operations on conversation message lists.
//
// Messages are JSON objects in the provider-neutral stored form: a `role` ("user",
// "assistant", "tool", ...) and a `content` that is a string or an array of blocks with a
// `type`. Stored histories may also hold Responses items (objects with a `type` such as
// "message" or "function_call"). A message copied from a side conversation's snapshot
// carries the marker `_ov_side_snapshot`; merges keep it.
//
//   ov::json::Value history = ov::json::Value::array();
//   append_user_content(history, "first");
//   append_user_content(history, "second");   // one user message: "first\n\nsecond"
//   ov::json::Value input = project_responses_input(history);
//
// Thread safety: pure functions over the values they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ov/base/json.hpp"

namespace ov::core {

// The marker key of messages copied from a side conversation's snapshot.
inline constexpr std::string_view kSideSnapshotMarker = "_ov_side_snapshot";

// The content of a message that follows `old_content` in the same role:
//   string + string -> "old\n\nnew"; string + array -> [{"type":"text","text":old}, new...];
//   array + string -> [old..., {"type":"text","text":new}]; array + array -> [old..., new...];
//   an old content that is absent (null) or neither string nor array, or a new content that
//   is neither, -> the new content.
ov::json::Value merge_message_content(const ov::json::Value& old_content, const ov::json::Value& new_content);

// Merges `content` into the list's last message when that message has role "user";
// otherwise pushes {"role":"user","content":content}. `messages` must be an array.
void append_user_content(ov::json::Value& messages, const ov::json::Value& content);

// Pushes `message` unchanged unless both it and the list's last message are assistant
// messages; then the last message takes its side-snapshot marker and its content is merged.
void append_assistant_message(ov::json::Value& messages, const ov::json::Value& message);

// A stored history projected onto the OpenAI Responses input shape, order kept: reasoning
// items dropped, function calls copied (an `id` that equals `call_id` and does not begin with
// "fc" removed), Responses items copied, chat messages reduced to what the shape accepts
// (see context_ops.cpp for the rule per item kind). A non-array input gives an empty array.
ov::json::Value project_responses_input(const ov::json::Value& messages);

// The text of a Responses output part when its `type` is "output_text" (an absent or
// non-string `text` reads as empty); nothing for any other part.
std::optional<std::string> responses_output_text(const ov::json::Value& part);

// True only for exactly "summarization_needed".
bool is_summarization_needed(std::string_view text);

}  // namespace ov::core
