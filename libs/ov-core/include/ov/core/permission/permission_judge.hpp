// ov/core/permission/permission_judge.hpp: the per-call permission step: the guard for plan
// mode entered during the turn, the permission engine, and in smart mode the judge model
// that may settle an approvable call.
//
//   const ov::json::Value args = {{"path", "notes.md"}, {"content", "x"}};
//   Decision d = check_tool_permission({.tool_name = "write", .arguments = &args,
//                                       .session_id = "s1", .permission_mode = PermissionMode::Smart});
//
// The judge sees only reasons it may settle (never a strict one), answers within 5 seconds
// or not at all, and its verdicts are cached for 60 seconds per call (tool, arguments with
// members in any order, judge model, unattended flag and task intent). A judge that gives
// no verdict leaves the engine's Ask, or allows when the configured fallback is "allow".
//
// Thread safety: any thread; the verdict cache, the task-intent map and the plan-state
// source each have their own lock, never held across the model call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/json.hpp"
#include "ov/core/permission/approval_error.hpp"
#include "ov/core/permission/permission_engine.hpp"

namespace ov::core::permission {

// What the permission step needs of one call (the caller fills it from the call's context).
struct PermissionCallInput {
  std::string tool_name;
  const ov::json::Value* arguments = nullptr;  // borrowed; null reads as null
  bool internal = false;                       // the tool's definition is marked internal
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> working_dir;
  PermissionMode permission_mode = PermissionMode::Default;
  SandboxMode sandbox_mode = SandboxMode::Off;
  std::vector<std::string> plan_allowed_tools;  // non-empty: plan mode was on when the turn began
  std::vector<std::string> plan_ask_tools;
  std::vector<std::string> custom_approval_tools;
  bool custom_approval_enabled = false;
  bool bound_context_read = false;  // is_bound_context_resource_read for this call
  std::stop_token cancel;           // the turn's cancellation: an abandoned judge call is dropped
};

// The decision for one call: the plan-mode guard ("Plan Mode (state: {state}) just entered
// this turn — '{tool}' is denied. Use read/grep/glob/web_search/web_fetch/ask_user_question/
// submit_plan until the plan is approved."), then evaluate_tool_permission, then in smart
// mode the judge. A judge "deny" gives Deny "Smart judge denied: {reason}", "ask" gives Ask
// with SmartJudge. Never fails: every failure of the judge ends in the fallback. A cancelled
// call returns the engine's decision without waiting for the judge.
Decision check_tool_permission(const PermissionCallInput& input);

// The judge's prompt for a call (exactly the text sent to the model).
std::string build_judge_prompt(std::string_view tool_name, const ov::json::Value& arguments, bool unattended,
                               const std::optional<std::string>& task_intent,
                               const std::optional<std::string>& extra_prompt);

// The judge's reply read: the first balanced JSON object in `reply` with "decision" exactly
// "allow", "ask" or "deny" and an optional string "reason" (absent: empty). Nothing for a
// reply without such an object, another decision, or a field given twice.
struct JudgeVerdict {
  JudgeDecision decision = JudgeDecision::Ask;
  std::string reason;
  friend bool operator==(const JudgeVerdict&, const JudgeVerdict&) = default;
};
std::optional<JudgeVerdict> parse_judge_reply(std::string_view reply);

// The 64-bit cache key of a judge call: equal for equal inputs whatever the order of the
// arguments' object members.
std::uint64_t judge_cache_key(std::string_view tool_name, const ov::json::Value& arguments,
                              std::string_view provider_id, std::string_view model, bool unattended,
                              const std::optional<std::string>& task_intent);

// ---- the task intents of running scheduled sessions

// Registers the intent when a scheduled run starts; removes it when the run ends.
void register_task_intent(std::string_view session_id, std::string intent);
void remove_task_intent(std::string_view session_id);
// The registered intent of the session, or nothing.
std::optional<std::string> task_intent_for_session(std::string_view session_id);

// ---- the live plan state of sessions

// Reads a session's live plan state from the plan store (installed by the plan store at
// wiring time). While none is installed, the guard warns once and lets calls through.
using PlanStateSource = std::function<std::optional<PlanModeState>(std::string_view session_id)>;
PlanStateSource set_plan_state_source(PlanStateSource source);

// ---- test seams

// The judge's clock (steady by default) and its time-out (5 s by default); empty / nullopt
// restore the defaults. Tests only.
void set_judge_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> clock);
void set_judge_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);
// Empties the verdict cache.
void clear_judge_cache();

}  // namespace ov::core::permission
