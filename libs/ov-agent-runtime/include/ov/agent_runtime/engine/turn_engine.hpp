// ov/agent_runtime/engine/turn_engine.hpp: the body of one admitted chat turn — set-up, the
// turn's durable stream, the model chain with its attempts, and the end of the turn.
//
//   AgentTurnOutcome outcome = engine::execute_turn(std::move(admitted), TurnEngineOptions{});
//
// In order: an empty model chain ends the turn with "No model configured for chat execution";
// the durable stream is opened (from the admitted stream registration, or a new run);
// the stream id is written into the chat turn; the model chain runs (model_chain.hpp), every
// pass beginning a durable attempt and running the round loop through chat dispatch with the
// turn's tools (the turn-start hook, when installed, is told first); a reply is committed as the completed turn, a chain failure settles the turn
// as failed or interrupted. Stream events (retries, fallbacks, rotations and everything the
// round loop reports) reach the session's clients through the turn's stream.
//
// Errors: ChatTurnError. A failed durable-stream set-up settles the chat turn itself
// ("Cannot initialize durable chat stream: ..."; `stopped` when a Stop fence was crossed);
// other set-up failures are `rejected`; a failed chain is `stopped` (cancelled), `blocked`
// with the reason's value as sub-kind (provider blocked, request contract, retry deferred,
// current tool group overflow, dispatch unknown) or `provider`.
// Thread safety: one call per turn, on the turn's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/engine/model_chain.hpp"
#include "ov/agent_runtime/engine/turn_result.hpp"
#include "ov/core/agent/provider_failover.hpp"
#include "ov/core/chat_engine/turn_admission.hpp"
#include "ov/core/chat_engine/turn_kernel.hpp"

namespace ov::http {
class HttpClient;
}  // namespace ov::http

namespace ov::core {
class ToolRegistry;
}  // namespace ov::core

namespace ov::agent_runtime::engine {

inline constexpr std::string_view kNoModelConfigured = "No model configured for chat execution";
inline constexpr std::string_view kStreamInitFailed = "Cannot initialize durable chat stream: ";

// What the executor is run with besides the turn. The defaults are the production values.
struct TurnEngineOptions {
  core::RetryPolicy policy = default_model_retry_policy();
  ModelChainTiming timing;
  // The HTTP client of provider requests; null: the loop makes one per pass.
  const http::HttpClient* client = nullptr;
  // Where tool calls are looked up; null: the process's frozen tool registry.
  const core::ToolRegistry* tool_registry = nullptr;
  // The tools offered to the model, in the provider-neutral function form.
  std::vector<nlohmann::json> tools;
  std::optional<std::vector<std::string>> concurrent_safe_tools;
  // The turn's working directory; none: the session's (resolved from its record and project).
  std::optional<std::filesystem::path> working_dir;
};

core::chat_engine::AgentTurnOutcome execute_turn(core::chat_engine::AdmittedTurnParams params,
                                                 const TurnEngineOptions& options);

// What a turn tells the channel framework when it starts (before its model chain).
struct TurnStartNotice {
  std::string turn_key;  // the chat turn id, else the stream id
  std::string session_id;
  core::ChatSource source = core::ChatSource::Desktop;
  std::string source_name;  // "desktop", "channel", ...
  std::string preview;      // the user message as submitted
};
// The channel framework's turn-start hook: it answers the turn's completion callback (told the
// final text or the failure at the end of the turn), or an empty one.
using TurnStartHook = std::function<TurnCompletionCallback(const TurnStartNotice& notice)>;
// Installs the process's hook (an empty one removes it) and returns the one it replaces. While
// none is installed, turns start without a notification (logged once).
TurnStartHook set_turn_start_hook(TurnStartHook hook);

// The request shape name of a provider kind: "anthropic", "openai_chat", "openai_responses",
// "codex".
std::string_view provider_shape_name(core::ApiType type);

}  // namespace ov::agent_runtime::engine
