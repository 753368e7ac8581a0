// ov/core/config/hooks_config.hpp: the `hooks` section of the configuration document and of
// each hook scope file: for every hook event, the matcher groups with their handlers.
//
//   const HooksConfig& hooks = cached_config()->hooks;
//   for (const HookMatcherGroup& group : hooks.groups(HookEvent::PreToolUse)) ...
//
// Reading follows the configuration rules (unknown keys skipped, also unknown event names;
// a missing required key, a wrong type or an unknown `type` / `shell` fails the read). A
// handler is an object tagged by its `type` key, which may stand anywhere in the object.
// Writing: events with groups only, in event order; optional handler keys only when set,
// lists and maps only when not empty, `type` first.
//
// Plain values; any thread may use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"
#include "ov/core/config/opaque_json.hpp"

namespace ov::core {

// The events a hook can attach to, in their written order.
enum class HookEvent {
  SessionStart, SessionEnd, Setup, UserPromptSubmit, UserPromptExpansion, PreToolUse, PostToolUse,
  PostToolUseFailure, PostToolBatch, PermissionRequest, PermissionDenied, Stop, StopFailure, PreCompact,
  PostCompact, Notification, MessageDisplay, SubagentStart, SubagentStop, TaskCreated, TaskCompleted,
  TeammateIdle, ConfigChange, CwdChanged, FileChanged, InstructionsLoaded, Elicitation, ElicitationResult,
  WorktreeCreate, WorktreeRemove,
};
inline constexpr std::size_t kHookEventCount = 30;
// The event's key in a hooks object ("PreToolUse", ...).
std::string_view to_string(HookEvent event);
std::span<const std::pair<HookEvent, std::string_view>> json_enum_names(HookEvent);

enum class HookShell { Bash, Powershell };
inline constexpr std::pair<HookShell, std::string_view> kHookShellNames[] = {
    {HookShell::Bash, "bash"}, {HookShell::Powershell, "powershell"}};
constexpr std::span<const std::pair<HookShell, std::string_view>> json_enum_names(HookShell) {
  return kHookShellNames;
}

// Keys every handler kind has. An unset `timeout` leaves the kind's default to the runner
// (600 s for command, http and mcp_tool, 30 s for prompt, 60 s for agent).
struct HookCommon {
  std::optional<std::uint64_t> timeout;        // "timeout", seconds
  std::optional<std::string> status_message;   // "statusMessage"
  std::optional<std::string> condition;        // "if"
  std::optional<bool> once;                    // "once"
  friend bool operator==(const HookCommon&, const HookCommon&) = default;
};

struct CommandHookConfig {
  std::string command;                        // "command", required
  std::vector<std::string> args;              // "args"
  std::vector<std::string> allowed_env_vars;  // "allowedEnvVars"
  std::optional<HookShell> shell;             // "shell"
  std::optional<bool> async;                  // "async"
  std::optional<bool> async_rewake;           // "asyncRewake"
  HookCommon common;
  friend bool operator==(const CommandHookConfig&, const CommandHookConfig&) = default;
};

struct HttpHookConfig {
  std::string url;                              // "url", required
  std::map<std::string, std::string> headers;   // "headers": written in name order
  std::vector<std::string> allowed_env_vars;    // "allowedEnvVars"
  HookCommon common;
  friend bool operator==(const HttpHookConfig&, const HttpHookConfig&) = default;
};

struct McpToolHookConfig {
  std::string server;            // "server", required
  std::string tool;              // "tool", required
  std::optional<OpaqueJson> input;  // "input": any JSON, kept as read
  HookCommon common;
  friend bool operator==(const McpToolHookConfig&, const McpToolHookConfig&) = default;
};

struct PromptHookConfig {
  std::string prompt;                         // "prompt", required
  std::optional<std::string> model;           // "model"
  std::optional<ModelChain> model_override;   // "modelOverride"
  HookCommon common;
  friend bool operator==(const PromptHookConfig&, const PromptHookConfig&) = default;
};

struct AgentHookConfig {
  std::string prompt;                      // "prompt", required
  std::optional<std::string> agent;        // "agent"
  std::vector<std::string> allowed_tools;  // "allowedTools"
  std::optional<bool> async;               // "async"
  HookCommon common;
  friend bool operator==(const AgentHookConfig&, const AgentHookConfig&) = default;
};

// Tagged by "type": "command", "http", "mcp_tool", "prompt", "agent".
using HookHandlerConfig =
    std::variant<CommandHookConfig, HttpHookConfig, McpToolHookConfig, PromptHookConfig, AgentHookConfig>;

struct HookMatcherGroup {
  std::optional<std::string> matcher;       // "matcher": left out when unset
  std::vector<HookHandlerConfig> hooks;     // "hooks", required
  friend bool operator==(const HookMatcherGroup&, const HookMatcherGroup&) = default;
};

struct HooksConfig {
  // One list per event, in event order.
  std::array<std::vector<HookMatcherGroup>, kHookEventCount> events;

  const std::vector<HookMatcherGroup>& groups(HookEvent event) const {
    return events[static_cast<std::size_t>(event)];
  }
  std::vector<HookMatcherGroup>& groups(HookEvent event) { return events[static_cast<std::size_t>(event)]; }
  bool empty() const;
  friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const HookHandlerConfig& value);
// Not an object: "invalid type: <found>, expected internally tagged enum HookHandlerConfig";
// no `type`: "missing field `type`"; another text: "unknown variant `x`, expected one of
// `command`, `http`, `mcp_tool`, `prompt`, `agent`".
void from_json(const nlohmann::json& in, HookHandlerConfig& value);
void to_json(nlohmann::ordered_json& out, const HookMatcherGroup& value);
void from_json(const nlohmann::json& in, HookMatcherGroup& value);
void to_json(nlohmann::ordered_json& out, const HooksConfig& value);
void from_json(const nlohmann::json& in, HooksConfig& value);

}  // namespace ov::core
