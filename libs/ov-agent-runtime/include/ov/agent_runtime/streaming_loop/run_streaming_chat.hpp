// ov/agent_runtime/streaming_loop/run_streaming_chat.hpp: the round loop of one chat turn.
//
// run_streaming_chat sends the turn's provider requests one round after another through the
// turn's adapter, streams each reply into the turn's events, runs the tool calls a reply asks
// for and feeds their results back, until the model answers without tools, the round limit
// is reached (the last allowed round goes out without tools), the turn is cancelled, or a
// hook stops the loop. The round ledger (ov/agent_loop/round_ledger.hpp) checks that every
// phase runs in order.
//
//   StreamingChatRequest request{.agent = *agent, .adapter = adapter, .model_id = model,
//                                .message = text, .user_content = content,
//                                .cancel = cancel, .on_event = on_event};
//   StreamingChatResult result = run_streaming_chat(request);
//
// The turn runs its preparation, the turn-start compaction behind the session's Tier 3 gate
// and the vision bridge set-up once, then rounds of: preparation (steering, prompt and
// notices, effort, output reserve), request projection into the model window, the memory
// manifest, the admitted and durable dispatch, usage accounting, the tool calls with their
// settlement, and the round's close with the context upkeep between rounds. The agent's
// conversation (committed_context_snapshot) holds the turn's message from the start and each
// closed round as it is needed by a compaction; at the end it holds the reply, the usage
// event went to `on_event`, and the summary log "{provider} chat complete: {n}chars,
// {rounds} rounds, usage in={in}/out={out}" (source "agent::chat::done") was written.
//
// Errors: "loop checkpoint transition is out of order", "provider requested tools on the final
// tools-disabled round", "round started outside the ready checkpoint" (LoopCheckpointError),
// "No content received from {provider} API", and every phase's error unchanged. Cancellation
// is never an error by itself.
//
// Thread safety: one call per turn, on the thread that runs the turn; the cancellation flag
// may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_loop/round_ledger.hpp"
#include "ov/core/agent/agent_events.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/agent/token_usage.hpp"

namespace ov::http {
class HttpClient;
}  // namespace ov::http

namespace ov::core {
class ToolRegistry;
}  // namespace ov::core

namespace ov::core::chat_engine {
class TurnDurabilitySink;
}  // namespace ov::core::chat_engine

namespace ov::agent_runtime::streaming_loop {

// What the turn engine hands the loop (through chat dispatch).
struct StreamingChatRequest {
  core::AssistantAgent& agent;      // used by this turn alone
  core::StreamingAdapter& adapter;  // the adapter of the agent's request shape
  std::string model_id;
  std::string message;              // the user message text
  nlohmann::json user_content;      // the user message in the adapter's request shape
  bool message_in_history = false;  // the user message is already the history's last item
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  core::AgentEventCallback on_event;
  // The HTTP client that lends proxy and time-out options to the provider requests; null: the
  // loop makes one with the agent's user agent.
  const http::HttpClient* client = nullptr;
  // The turn's durability sink; null: requests go out without a durable plan and context
  // checkpoints stay in memory.
  core::chat_engine::TurnDurabilitySink* sink = nullptr;
  // The turn's route to its live stream ("tool_call", "tool_result"); null: those events go to
  // `on_event` like every other event.
  const core::AgentEventEmitter* emitter = nullptr;
  // The turn's working directory (environment scan, diagnostics); none: only the date.
  std::optional<std::filesystem::path> working_dir;
  // The reasoning effort the turn asked for.
  std::optional<std::string> reasoning_effort;
  // The turn's tool list in the provider-neutral function form (empty: the model is offered
  // no tools; calls it makes anyway answer "Tool error: Unknown tool: {name}").
  std::vector<nlohmann::json> tools;
  // Where tool calls are looked up; null: the process's frozen tool registry.
  const core::ToolRegistry* tool_registry = nullptr;
  // The names of the tools whose calls may run together; none: the built-in catalogue's.
  std::optional<std::vector<std::string>> concurrent_safe_tools;
};

// What the summary log reports; also handed back so callers need not read the log.
struct RoundLoopSummary {
  std::string provider;           // the provider kind's display name ("OpenAIChat", ...)
  std::string model;
  std::uint64_t text_length = 0;  // bytes of the turn text
  std::uint32_t total_rounds = 0;
  bool hit_round_limit = false;
  std::uint64_t history_length = 0;
  bool cancelled = false;
  bool rounds_exhausted = false;
  core::UsageRecord usage;        // the turn's totals and the last response's cache counts
};

struct StreamingChatResult {
  std::string text;                     // the reply
  std::optional<std::string> thinking;  // the turn's thinking text, when any
  RoundLoopSummary summary;
};

StreamingChatResult run_streaming_chat(const StreamingChatRequest& request);

// ---- the frame's rules, exposed for the phases and tests

// The round limit of the turn: 6 in the restricted messaging view; otherwise the agent
// definition's maxToolRounds (0: unlimited). An unreadable definition only lifts the limit.
agent_loop::RoundLedger round_ledger_for(const core::AssistantAgent& agent);

// "No content received from {provider} API".
std::string no_content_message(std::string_view provider);

// The text both the reply and the turn text become when the PostToolBatch hook stopped a loop
// that produced no text.
inline constexpr std::string_view kStoppedByHookText = "(stopped by PostToolBatch hook)";

// The texts a finished loop chooses its reply from.
struct LoopTexts {
  std::string turn_text;    // every response's text, in order
  std::string answer_text;  // the text of the response that answered without tools
  std::string latest_text;  // the latest response's text
  bool cancelled = false;
  bool stopped_by_hook = false;
};

// Applies the end-of-loop text rules: an empty turn text fails with no_content_message unless
// cancelled (then the reply may be empty) or stopped by the hook (then both texts become
// kStoppedByHookText). Returns the reply text; may rewrite texts.turn_text.
std::string choose_reply_text(LoopTexts& texts, std::string_view provider);

// The summary log's message and its details object (keys sorted).
std::string summary_message(const RoundLoopSummary& summary);
nlohmann::json summary_details(const RoundLoopSummary& summary);

}  // namespace ov::agent_runtime::streaming_loop
