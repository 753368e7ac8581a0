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
// The agent's committed context (the message list its rounds continue from) is read and
// replaced through committed_context_snapshot / replace_committed_context.
//
// Thread safety: the list functions are pure over the values they are given; the agent
// functions may be called from any thread (the committed context has its own mutex).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/json.hpp"

namespace ov::core {

class AssistantAgent;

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

// The agent's committed context, kept on the agent as an extension.
struct CommittedContext {
  mutable std::mutex m;
  std::shared_ptr<const ov::json::Value> messages;  // guarded by m; null reads as an empty list
};
// A copy of the agent's committed context (an empty array when none was committed).
ov::json::Value committed_context_snapshot(AssistantAgent& agent);
// Empties the agent's main request snapshot (its requests no longer continue the old list),
// then replaces the committed context with `messages`.
void replace_committed_context(AssistantAgent& agent, ov::json::Value messages);

}  // namespace ov::core
