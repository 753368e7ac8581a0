// ov/agent_runtime/chat_dispatch/chat_dispatch.hpp: the single entry through which the turn
// engine runs the model part of a turn.
//
// dispatch_chat logs what is about to be sent (lengths and a fingerprint of the message,
// never its text), picks the adapter of the agent's provider kind, builds the user content in
// that kind's request shape and runs the round loop with it:
//
//   ChatDispatchRequest request{.agent = *agent, .message = text, .cancel = cancel,
//                               .on_event = on_event};
//   streaming_loop::StreamingChatResult r = dispatch_chat(request);
//
// Only the Chat Completions adapter exists so far: an agent bound to another provider kind
// fails with "{kind} adapter is not built" before anything is sent.
//
// Errors: the loop's error unchanged. Thread safety: one call per turn; the agent is used by
// this call alone.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/run_streaming_chat.hpp"
#include "ov/core/agent/agent_events.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/session/turn_queue.hpp"

namespace ov::agent_runtime {

struct ChatDispatchRequest {
  core::AssistantAgent& agent;
  std::string message;
  std::vector<core::session::Attachment> attachments;
  std::optional<std::string> reasoning_effort;
  bool message_in_history = false;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  core::AgentEventCallback on_event;
  // Lends proxy and time-out options to the provider requests; null: the loop makes one.
  const http::HttpClient* client = nullptr;
  // What the turn engine knows of the turn, handed to the loop as it is (see
  // StreamingChatRequest): the durability sink, the stream route, the working directory, the
  // tool list, the registry calls are looked up in and the concurrent-safe tool names.
  core::chat_engine::TurnDurabilitySink* sink = nullptr;
  const core::AgentEventEmitter* emitter = nullptr;
  std::optional<std::filesystem::path> working_dir;
  std::vector<nlohmann::json> tools;
  const core::ToolRegistry* tool_registry = nullptr;
  std::optional<std::vector<std::string>> concurrent_safe_tools;
};

// The dispatch log's details (keys sorted): provider_type, model, reasoning_effort (null when
// absent), attachments, history_messages, message_bytes and message_fingerprint (the audit
// fingerprint of the message under "agent-chat-message").
nlohmann::json chat_dispatch_details(const ChatDispatchRequest& request);

streaming_loop::StreamingChatResult dispatch_chat(const ChatDispatchRequest& request);

}  // namespace ov::agent_runtime
