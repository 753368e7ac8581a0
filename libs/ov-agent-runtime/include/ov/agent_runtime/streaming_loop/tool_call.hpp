// ov/agent_runtime/streaming_loop/tool_call.hpp: one model tool call, run under the turn's
// cancellation.
//
// `execute_tool_with_cancel` always yields a result text for the model: arguments that do not
// parse, a turn cancelled before or during the call, an evaluation refusal or fault, an
// unknown tool and a failing tool all become texts that begin with "Tool error: ". The tool
// runs on a thread of its own; the calling thread races it against the turn's cancellation
// flag (checked every 25 ms) and against argument rewrites the tool reports. After a
// cancellation the tool gets a grace period to finish; a background job it started in that
// window is cancelled. The only error that escapes is a failed durability flush while a
// rewrite is made durable (ToolCallAborted), which ends the turn.
//
//   ToolCallResult r = execute_tool_with_cancel({.call = call, .registry = core::tool_registry(),
//                                                .context = round_context, .cancel = cancel});
//   // r.result: "Tool error: Unknown tool: frobnicate" for a tool nobody registered
//
// Thread safety: one call per invocation; several invocations may run at once (the parallel
// batch), each on its own calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/agent_runtime/streaming_loop/tool_logging.hpp"
#include "ov/core/agent/agent_events.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/evaluation/tool_call_evaluation.hpp"
#include "ov/core/tools/tool_exec_context.hpp"

namespace ov::core {
class ToolRegistry;
namespace chat_engine {
class TurnDurabilitySink;
}  // namespace chat_engine
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// A tool call of the model's response: call id, tool name, arguments as JSON text.
using ModelToolCall = core::StreamToolCall;
using core::evaluation::ToolCallOutcomeKind;

// The durability reason code of the flush before tools run (and before a rewritten call goes
// on) and after a tool group is settled.
inline constexpr std::uint8_t kFlushBeforeTools = 3;
inline constexpr std::uint8_t kFlushAfterToolGroup = 4;

// How long a cancelled tool may still run before its result is given up.
inline constexpr std::chrono::milliseconds kCancelGracePeriod{5000};
// The text a cancelled call gives the model: the interrupted-call failure of
// "Tool '<name>' execution was cancelled by the user".
std::string cancelled_tool_call_text(std::string_view name);

// The inputs of one call.
struct ToolCallInputs {
  const ModelToolCall& call;
  // Where the tool is looked up ("Unknown tool: <name>" for a miss).
  const core::ToolRegistry& registry;
  // The round's execution context; the call runs with a copy whose call id, tool name,
  // cancellation token and cells are its own.
  const core::tools::ToolExecContext& context;
  // The turn's cancellation flag, only read here.
  const std::atomic<bool>& cancel;
  // Receives "tool_call_args_rewritten" events; may be empty.
  core::AgentEventCallback on_event = {};
  // The turn's durability sink; nullptr when the turn has none (flushes are then skipped).
  core::chat_engine::TurnDurabilitySink* sink = nullptr;
  // kCancelGracePeriod unless a caller needs a shorter one.
  std::chrono::milliseconds grace = kCancelGracePeriod;
};

// What one finished call yields.
struct ToolCallResult {
  std::string result;     // the text for the model
  std::string arguments;  // the final arguments text (the last rewrite, else the model's)
  std::uint64_t elapsed_ms = 0;
  ToolCallOutcomeKind outcome = ToolCallOutcomeKind::Succeeded;
  // Always false while the tool registry is frozen for the life of the process.
  bool registry_changed = false;
  std::optional<nlohmann::json> metadata;  // what the tool left in its metadata cell
};

// The abort form of a call: a rewrite could not be made durable. what() is the flush's error.
class ToolCallAborted : public ov::Error {
 public:
  using ov::Error::Error;
};

// Runs one call (see the file comment). Each path records the call through the evaluation
// service (a no-op outside evaluation). Throws only ToolCallAborted.
ToolCallResult execute_tool_with_cancel(const ToolCallInputs& inputs);

}  // namespace ov::agent_runtime::streaming_loop
