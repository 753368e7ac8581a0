// ov/core/tools/tool_gate.hpp: the one gate through which every tool call passes.
//
// `execute_tool_with_context` runs one call in a fixed order: the context's restrictions
// (tool group, long-term memory tools in incognito sessions, the workflow tool outside
// Workflow Mode, deny, skill and plan-mode lists), the pre-use hook, the legacy exec migration,
// the background checks and dispatch mode, the managed-home rule, the permission decision and
// approval (approval_step.hpp), the start log, the plan-file rule, and then the handler found
// in the frozen tool registry, under the configured time-out (a smart session then remembers
// the files the call changed). It returns the tool's result text or throws; the caller shows
// a failure to the model as "Tool error: " and its text:
//
//   try {
//     std::string out = execute_tool_with_context("read", args, ctx);
//   } catch (const std::exception& e) {
//     result = tools::tool_failure_text(e);  // "Tool error: Unknown tool: read"
//   }
//
// Thrown failures: permission::ToolApprovalError (refused at approval, or blocked by a
// pre-use hook), ToolFailureError (a classified failure of the handler), ov::Error for every
// other refusal ("Tool is unavailable in this restricted context", "Unknown tool: <name>",
// the time-out text, ...) and the handler's own exceptions unchanged.
//
// Logs (category "tool", source "tools::<name>") carry only byte sizes and 16-character
// fingerprints of the arguments, the output and the error, never their text.
//
// Slots not wired in this process warn once and behave as if the service had nothing to say:
// no pre-use hooks fire; the managed-home check answers no. No tool of this program declares
// a background policy yet, so a call that asks for `run_in_background` fails with "tool
// '<name>' does not support generic `run_in_background` execution" and every call runs inline.
//
// Thread safety: many calls may run at once from any threads. The call runs on the calling
// thread; with a deadline the handler runs on a thread of its own, so that it can be given up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ov/core/tools/tool_exec_context.hpp"
#include "ov/core/tools/tool_registry.hpp"

namespace ov::core::tools {

// Runs one call (see the file comment). `name` as the model gave it (an alias reaches its
// tool), `arguments` the parsed arguments (normally an object), `context` the caller's
// context, never changed.
std::string execute_tool_with_context(std::string_view name, const nlohmann::json& arguments,
                                      const ToolExecContext& context);
// The same with the handlers of `registry` (frozen by the caller; an open registry knows no
// tool): the round loop passes the registry of its turn, tests a registry of their own.
std::string execute_tool_with_context(const ToolRegistry& registry, std::string_view name,
                                      const nlohmann::json& arguments, const ToolExecContext& context);

// The same with the model's raw argument text: text that is not JSON never runs the tool and
// throws ov::Error "Invalid JSON arguments for tool '<name>': <parser message>. Raw
// arguments: <raw>" (raw cut to 500 bytes, then "...(truncated, total <N>B)").
std::string execute_tool_with_raw_arguments(const ToolRegistry& registry, std::string_view name,
                                            std::string_view raw_arguments, const ToolExecContext& context);

// How long a handler whose deadline passed still gets to stop before it is abandoned.
inline constexpr std::chrono::milliseconds kToolTimeoutGrace{5000};

// Test and bench knobs of the process (production never changes them).
struct ToolGateSettings {
  // Replaces the configured toolTimeout (seconds) when set.
  std::optional<std::chrono::milliseconds> tool_timeout;
  std::chrono::milliseconds timeout_grace = kToolTimeoutGrace;
};
// Installs the knobs and returns the ones they replace.
ToolGateSettings set_tool_gate_settings(ToolGateSettings settings);

// ---- slots of services that other libraries provide

// The merged answer of the pre-use hooks of one call.
struct PreToolUseOutcome {
  bool blocked = false;
  std::string block_message;  // when blocked
  bool ask = false;           // an ask or defer decision
  bool allow = false;         // an allow decision
  std::optional<nlohmann::json> updated_input;
};
struct PreToolUseHooks {
  // Whether the hook set of `working_dir` (nullopt: the global set) has pre-use handlers.
  std::function<bool(const std::optional<std::string>& working_dir)> has_handlers;
  // Runs them with the hook input and merges their answers.
  std::function<PreToolUseOutcome(const nlohmann::json& input)> dispatch;
};
PreToolUseHooks set_pre_tool_use_hooks(PreToolUseHooks hooks);

// Whether the session must do long-running work through sessions_create/send; throws when it
// cannot tell (the call then fails).
using ManagedHomeCheck = std::function<bool(const ToolExecContext&)>;
ManagedHomeCheck set_managed_home_check(ManagedHomeCheck check);

// ---- pieces of the gate that callers and tests use on their own

// Whether `path` (backslashes read as "/") names a plan file: extension "md" and, after
// lexical normalisation ("." and ".." resolved textually), a path inside a ".orvo-agent/plans"
// directory or inside `plans_dir` (likewise normalised). A path whose ".." climbs out of the
// plans directory is not a plan file.
bool is_plan_file(std::string_view path, const std::optional<std::string>& plans_dir);

// Whether a tool name is matched by one entry of a deny/allow list: an exact entry, else the
// entry and the name compared after normalisation (lower case, "-" read as "_"), where an
// entry ending in "*" matches every name with that prefix.
bool list_matches_tool(const std::vector<std::string>& list, std::string_view name);

}  // namespace ov::core::tools
