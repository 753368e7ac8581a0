// ov/agent_runtime/streaming_loop/tool_settlement.hpp: what happens to each finished tool call
// of a round, and to the round's results as a group.
//
// Per call (ToolRoundSettlement::settle, in schedule order): the error rule, the activations
// the result metadata reports, the PostToolUse hooks (which may replace the text), the admission of the result, the "tool_result" event (paired with the
// call's "tool_call" event by call_id), the output log, and two records for the rest of the
// round. After the last call (finish): both record lists back in the model's call order and
// checked complete, the hooks' extra contexts in call order, the activations of the round.
// Then, after the round's PostToolBatch hooks (tool_round_close.hpp), commit_tool_group gives
// every tool message its minimal rendering (C0) and makes the stream durable (reason 4).
//
//   ToolRoundSettlement settlement({.emitter = emitter, .round = r, .session_id = sid});
//   run_tool_calls(inputs, [&](ScheduledToolOutcome o) { settlement.settle(std::move(o)); });
//   SettledToolRound settled = settlement.finish(response.tool_calls.size(), cancel.load());
//
// Media markers in result texts are not separated yet: results reach clients with no
// media items.
//
// Errors are ov::Error with the texts below; each ends the turn.
//
// Thread safety: one settlement per round, used on the loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/post_tool_hooks.hpp"
#include "ov/agent_runtime/streaming_loop/request_checks.hpp"
#include "ov/agent_runtime/streaming_loop/tool_scheduling.hpp"
#include "ov/core/tools/media_item.hpp"

namespace ov::agent_runtime::streaming_loop {

inline constexpr std::string_view kToolErrorPrefix = "Tool error:";
inline constexpr std::string_view kSettleOrderMessage = "tool result group did not settle in complete model call order";
inline constexpr std::string_view kC0OrderMessage = "Tier 1 captured result order changed before C0 commit";
inline constexpr std::string_view kNoC0Message = "Tier 1 admission produced no C0";

// Whether a result text counts as an error: it begins with "Tool error:" (case-sensitive).
bool is_tool_error_text(std::string_view text);

// 0 for an error; 1 for write, edit, apply_patch, exec; 2 for read, grep, find, ls,
// web_fetch; 3 for browser, screenshot, get_artifact; 4 for any other tool.
std::uint8_t tool_result_family(std::string_view tool_name, bool is_error);

// What the admission of one result is given.
struct ToolResultAdmissionRequest {
  std::optional<std::string> session_id;
  std::string call_id;
  std::string tool_name;
  std::string text;  // the working text (after media extraction and hooks)
  bool is_error = false;
  std::uint32_t round = 0;
  std::optional<std::string> hook_context;
  bool has_media = false;
  // The record the tool left in its metadata cell (a read of a stored result names it there).
  std::optional<nlohmann::json> structured;
  // The attempt id of the PostToolUse hook run that produced the text, when hooks ran.
  std::optional<std::string> hook_attempt_id;
};

// An admitted result: where it is stored and its renderings for the model, C0 first.
struct AdmittedToolResult {
  std::string result_key;
  std::string result_id;
  std::string availability;
  std::string model_text;               // the text clients see in the tool_result event
  std::vector<std::string> candidates;  // renderings, the minimal one (C0) first
  std::uint64_t source_bytes = 0;
  // The id the tool metadata's "resultStore" names; none: null (nothing can be read back).
  std::optional<std::string> metadata_result_id;
};

using ToolResultAdmitter = std::function<AdmittedToolResult(const ToolResultAdmissionRequest&)>;

// The admission of a turn that stores nothing: the result stays in the conversation as it
// is. Key and ids are empty, availability "inline", the model text and the only candidate are
// the working text. (result_admission.hpp holds the admission of stored results.)
AdmittedToolResult admit_tool_result_inline(const ToolResultAdmissionRequest& request);

// One call of the round as the next round's request projection needs it.
struct ExpectedToolCall {
  std::string result_key;
  std::vector<std::string> candidates;  // C0 first
  std::string call_id;
  std::uint64_t ordinal = 0;  // position in the response
  std::uint64_t source_bytes = 0;
  std::uint8_t family = 4;
  std::optional<std::string> hook_context;
};

// One call of the round as the conversation keeps it.
struct ToolMessage {
  std::string call_id;
  std::string name;
  std::string arguments;  // final arguments text
  std::string content;    // the working text; C0 after commit_tool_group
  std::optional<nlohmann::json> tool_metadata;
  std::uint64_t ordinal = 0;
};

// The settled round.
struct SettledToolRound {
  std::vector<ExpectedToolCall> expected;  // call order
  std::vector<ToolMessage> messages;       // call order
  // The hooks' extra contexts, in call order, for the agent's pending hook context.
  std::vector<std::string> hook_contexts;
  // Tool names the round's tool searches activated (unique, first seen first).
  std::vector<std::string> activated_tool_names;
  // Skill ceilings the results asked for, in settlement order; the agent applies them.
  std::vector<ToolCeilingDelta> ceiling_deltas;
  bool tool_set_changed = false;  // a call changed the tool registry
};

struct ToolSettlementInputs {
  const core::AgentEventEmitter& emitter;  // "tool_result" events
  std::uint32_t round = 0;
  std::optional<std::string> session_id;
  // Sessions opened through the restricted messaging view run no hooks.
  bool restricted_view = false;
  ToolResultAdmitter admit = admit_tool_result_inline;
};

class ToolRoundSettlement {
 public:
  explicit ToolRoundSettlement(ToolSettlementInputs inputs);

  // Settles one finished call. An admission error goes on to the caller (the turn fails);
  // the call is then not recorded.
  void settle(ScheduledToolOutcome outcome);

  // After the last call: sorts both lists by ordinal and, unless the turn was cancelled,
  // checks that each holds `call_count` records with ordinals 0..call_count-1 (else
  // kSettleOrderMessage). The settlement is spent afterwards.
  SettledToolRound finish(std::size_t call_count, bool cancelled);

 private:
  ToolSettlementInputs inputs_;
  SettledToolRound round_;
};

// The C0 commit and the flush after it: for each index up to the shorter list the tool
// message and the expected call must agree on ordinal and call id (else kC0OrderMessage),
// the expected call must have a first candidate (else kNoC0Message), and the message's
// content becomes that candidate. With at least one message the stream is flushed with
// reason 4 (nothing without a sink); the flush's error goes on to the caller.
void commit_tool_group(SettledToolRound& settled, core::chat_engine::TurnDurabilitySink* sink);

// The tool_metadata object of a result: the tool's object, {"toolMetadata": value} for a
// value that is not an object, {} for none; "resultStore" {"resultId": the metadata result
// id or null, "availability"} added.
nlohmann::json tool_result_metadata(const AdmittedToolResult& admitted, const std::optional<nlohmann::json>& tool_metadata);

}  // namespace ov::agent_runtime::streaming_loop
