// ov/core/permission/permission_engine.hpp: the permission engine, which decides for one
// tool call whether it may run now, must be approved first (and why) or is refused.
//
//   const ov::json::Value args = {{"command", "rm -rf /"}};
//   PermissionContext ctx{.tool_name = "exec", .args = &args, .permission_mode = PermissionMode::Yolo};
//   evaluate_tool_permission(ctx) == Decision::allow();  // and one "yolo_bypass" warning:
//   // "YOLO mode bypassed approval for tool 'exec' (dangerous command 'rm -rf /')"
//
// The engine asks nobody: callers act on the Decision (the smart judge may settle an Ask,
// the approval gate shows it). Order of the checks: a bound context-resource read, plan
// mode's tool policy, internal tools, YOLO, the strict checks (protected path, dangerous
// command, dangerous macOS action, raw CDP, external connector), AllowAlways rules of the
// session, project, agent and global scopes, ordinary macOS actions, the sandbox relaxation
// of edit commands, then the default or the smart mode's classification.
//
// This header also holds the session edited-files registry (the smart mode's memory of the
// files a session already changed) and the slot of the global dangerous-mode switch.
//
// Thread safety: any thread; each process-wide table has its own lock, held only briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/json.hpp"
#include "ov/core/agent/modes.hpp"
#include "ov/core/config/runtime_settings.hpp"
#include "ov/core/permission/approval_reason.hpp"

namespace ov::core::permission {

using ov::core::PermissionMode;
using ov::core::SandboxMode;

// The engine's input for one call, borrowed for the duration of the evaluation.
struct PermissionContext {
  std::optional<std::string> session_id;  // logs, session AllowAlways scope, edited files
  std::optional<std::string> project_id;  // project AllowAlways scope
  std::optional<std::string> agent_id;    // logs, agent AllowAlways scope
  std::optional<std::string> working_dir; // relative paths resolve against it
  std::optional<std::string> task_intent; // for the judge only: a scheduled run's intent
  std::string tool_name;
  std::vector<std::string> plan_allowed_tools;
  std::vector<std::string> plan_ask_tools;
  std::vector<std::string> custom_approval_tools;  // the agent's custom approval list
  const SmartModeConfig* smart_mode = nullptr;     // smart mode only
  const ov::json::Value* args = nullptr;           // the call's arguments; null reads as null
  SandboxMode sandbox_mode = SandboxMode::Off;
  PermissionMode permission_mode = PermissionMode::Default;
  bool dangerous_skip = false;           // the global YOLO switch (dangerous_mode_active)
  bool plan_restricted = false;          // plan mode's tool policy applies to this call
  bool custom_approval_enabled = false;  // the agent's custom approval list is switched on
  bool internal = false;                 // the tool's definition is marked internal
  bool bound_context_read = false;       // is_bound_context_resource_read for this call
  bool unattended = false;               // for the judge only: nobody can approve
};

// The engine's answer: Allow; Ask with the reason; Deny with the message that becomes the
// tool's error result.
struct Decision {
  enum class Kind : std::uint8_t { Allow, Ask, Deny };
  Kind kind = Kind::Allow;
  std::optional<ApprovalReason> reason;  // Ask only
  std::string message;                   // Deny only

  static Decision allow() { return {}; }
  static Decision ask(ApprovalReason reason) { return {Kind::Ask, std::move(reason), {}}; }
  static Decision deny(std::string message) { return {Kind::Deny, std::nullopt, std::move(message)}; }
  bool is_allow() const { return kind == Kind::Allow; }
  bool is_ask() const { return kind == Kind::Ask; }
  bool is_deny() const { return kind == Kind::Deny; }
  friend bool operator==(const Decision&, const Decision&) = default;
};

// "Allow", "Ask(DangerousCommand { matched_pattern: \"rm -rf /\" })", "Deny(\"...\")".
std::string debug_string(const Decision& decision);

// The decision for one call. Synchronous, never fails; reads the permission lists, the
// AllowAlways caches, the configuration snapshot (browser checks) and, for the sandbox
// relaxation, canonicalises two directories. Deny arises only from plan mode's allowed list:
// "Plan Mode active — tool '{tool}' is not in the allowed list".
Decision evaluate_tool_permission(const PermissionContext& context);

// Warns (category "permission", source "yolo_bypass") "YOLO mode bypassed approval for tool
// '{tool}' ({label})" with approval_reason_label of `reason`.
void log_yolo_bypass(const PermissionContext& context, const ApprovalReason& reason);

// ---- context resources frozen for the current turn

// One context resource frozen for a turn, with the turn it is bound to.
struct BoundContextResource {
  std::string resource_ref;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_run_id;
  std::optional<std::string> agent_id;
};

// The call's side of the binding: its session, turn run and agent, and the resources frozen
// for its turn.
struct BoundContextScope {
  std::optional<std::string> session_id;
  std::optional<std::string> turn_run_id;
  std::optional<std::string> agent_id;
  std::span<const BoundContextResource> resources;
};

// True for `read_context_resource` with a non-empty string "resource_ref" that names one of
// the scope's resources bound to the same session, turn run and agent (two absent ids are
// equal). Such a read is allowed even in plan mode: the turn froze that content itself.
bool is_bound_context_resource_read(std::string_view tool_name, const ov::json::Value& arguments,
                                    const BoundContextScope& scope);

// ---- the session edited-files registry

// The most paths the registry keeps per session; further paths are ignored.
inline constexpr std::size_t kSessionEditedPathsCap = 4096;

// Adds the paths a successful write, edit or apply_patch call changed (edited_paths against
// `working_dir`) to the session's set. Nothing without a session id. Tool execution calls it
// after a successful call in smart mode.
void record_session_edited_paths(std::string_view tool_name, const ov::json::Value& arguments,
                                 std::optional<std::string_view> session_id,
                                 std::optional<std::string_view> working_dir);
// True when `paths` is not empty and every path is in the session's set (false for a
// session without a set).
bool session_edited_paths_cover(std::string_view session_id, std::span<const std::string> paths);
// Drops the session's set; session deletion calls it.
void forget_session_edited_paths(std::string_view session_id);

// ---- the global dangerous-mode switch

// Reports whether every approval is skipped process-wide (the setting permission.globalYolo
// or the command-line flag). Installed at wiring time; an empty function removes it.
using DangerousModeSource = std::function<bool()>;
DangerousModeSource set_dangerous_mode_source(DangerousModeSource source);
// The installed source's answer; false while none is installed.
bool dangerous_mode_active();

}  // namespace ov::core::permission
