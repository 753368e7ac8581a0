// ov/agent_runtime/provider_adapters/chat_history.hpp: a stored conversation as Chat
// Completions messages.
//
// A stored history may hold items recorded by another request shape (after a model switch):
// Responses items ({"type":"function_call"}, {"type":"function_call_output"}, ...) and
// Anthropic content blocks ("thinking", "text", "tool_use", "tool_result").
// normalize_chat_history rewrites them into Chat Completions messages; the conversion for a
// request then strips the process's internal keys and keeps images only where the model
// takes them.
//
//   normalize_chat_history(history);                                  // in place
//   std::vector<nlohmann::json> m = convert_history_to_chat_messages(history, /*vision=*/false);
//
// Thread safety: pure functions over caller-owned values.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::agent_runtime {

// What a tool result carrying an image becomes for a model without image input.
inline constexpr std::string_view kImageCapturedText = "Image captured.";

// Rewrites Responses items and Anthropic content arrays into Chat Completions messages;
// items that have no Chat form (reasoning items, tool search items) are dropped.
void normalize_chat_history(std::vector<nlohmann::json>& history);

// Whether a user message holds an image part, or a tool message's text carries an image
// marker.
bool chat_history_has_images(const std::vector<nlohmann::json>& history);

// The messages of a request: internal keys removed; without vision, image parts of user
// messages are dropped (a message left with nothing gets an empty text) and a tool result
// carrying an image marker becomes kImageCapturedText.
std::vector<nlohmann::json> convert_history_to_chat_messages(const std::vector<nlohmann::json>& history,
                                                             bool vision_allowed);

}  // namespace ov::agent_runtime
