// The gate of every tool call: restrictions, the pre-use hook, background checks, the
// managed-home rule, approval, the start log, the plan-file rule, and the inline run under
// the time-out with its outcome log.

#include "ov/core/tools/tool_gate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/text.hpp"
#include "ov/core/agent/fingerprints.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/permission/approval_error.hpp"
#include "ov/core/permission/path_match.hpp"
#include "ov/core/permission/permission_engine.hpp"
#include "ov/core/system_prompt/tool_groups.hpp"
#include "ov/core/tools/approval_step.hpp"
#include "ov/core/tools/tool_registry.hpp"

namespace ov::core::tools {

namespace {

using Clock = std::chrono::steady_clock;

// How far the raw text of unparsable arguments is quoted back.
constexpr std::size_t kGateRawArgumentsQuoteBytes = 500;

struct GateSlots {
  std::mutex m;
  ToolGateSettings settings;         // guarded by m
  PreToolUseHooks hooks;             // guarded by m
  ManagedHomeCheck managed_home;     // guarded by m
  bool hooks_warned = false;         // guarded by m
  bool managed_home_warned = false;  // guarded by m
};

GateSlots& gate_slots() {
  static GateSlots slots;
  return slots;
}

std::string gate_fingerprint(std::string_view domain, std::string_view text) {
  return audit_fingerprint(domain, text).substr(0, 16);
}

std::optional<std::string> gate_string_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool gate_true_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return false;
  const auto it = arguments.find(key);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

bool gate_has_key(const nlohmann::json& arguments, const char* key) {
  return arguments.is_object() && arguments.contains(key);
}

// The legacy exec lifecycle the arguments ask for: "background", "yield_ms",
// "background/yield_ms", or empty.
std::string gate_legacy_exec_mode(const nlohmann::json& arguments) {
  const bool background = gate_true_argument(arguments, "background");
  const bool yield = gate_has_key(arguments, "yield_ms");
  if (background && yield) return "background/yield_ms";
  if (background) return "background";
  if (yield) return "yield_ms";
  return {};
}

std::string gate_normalized_tool_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    out.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Publishes rewritten arguments to the caller and stops the call when it refuses them.
void gate_publish_arguments(const ToolExecContext& context, const nlohmann::json& arguments) {
  if (!context.cells) return;
  if (std::optional<std::string> refusal = context.report_rewritten_arguments(arguments)) throw ov::Error(*refusal);
}

PreToolUseHooks gate_hooks() {
  GateSlots& slots = gate_slots();
  bool warn = false;
  PreToolUseHooks hooks;
  {
    std::lock_guard lock(slots.m);
    hooks = slots.hooks;
    if (!hooks.dispatch && !slots.hooks_warned) warn = slots.hooks_warned = true;
  }
  if (warn) OV_LOG_WARN("hooks", "dispatch", "pre-use hooks are not wired in this process; no PreToolUse hook fires");
  return hooks;
}

ManagedHomeCheck gate_managed_home() {
  GateSlots& slots = gate_slots();
  bool warn = false;
  ManagedHomeCheck check;
  {
    std::lock_guard lock(slots.m);
    check = slots.managed_home;
    if (!check && !slots.managed_home_warned) warn = slots.managed_home_warned = true;
  }
  if (warn) {
    OV_LOG_WARN("tool", "managed_home", "managed home sessions are not wired in this process; no session is one");
  }
  return check;
}

// The permission mode pre-use hooks are told about.
std::string_view gate_hook_permission_mode(const ToolExecContext& context) {
  if (context.permission_mode == PermissionMode::Yolo || permission_override_active()) return "bypass";
  if (!context.plan_mode_allowed_tools.empty()) return "plan";
  if (context.permission_mode == PermissionMode::Smart) return "smart";
  return "default";
}

// Whether the tool starts durable work that a managed home session must delegate.
bool gate_starts_durable_work(std::string_view tool, const nlohmann::json& arguments) {
  static constexpr std::array<std::string_view, 6> kDurableTools = {
      "manage_cron", "acp_spawn", "team", "workflow", "loop_reschedule", "enter_plan_mode"};
  static constexpr std::array<std::string_view, 12> kInspectingActions = {
      "list", "status", "get", "history", "poll", "log", "wait", "cancel", "stop", "kill", "remove", "delete"};
  if (tool == "sessions_create" || tool == "sessions_send") return false;
  if (std::find(kDurableTools.begin(), kDurableTools.end(), tool) == kDurableTools.end()) return false;
  if (const std::optional<std::string> action = gate_string_argument(arguments, "action")) {
    if (std::find(kInspectingActions.begin(), kInspectingActions.end(), *action) != kInspectingActions.end()) {
      return false;
    }
  }
  return true;
}

bool gate_is_long_term_memory_tool(std::string_view tool) {
  static constexpr std::array<std::string_view, 8> kMemoryTools = {
      "recall_memory", "save_memory",  "update_memory", "delete_memory",
      "memory_get",    "update_core_memory", "core_memory", "project_memory"};
  return std::find(kMemoryTools.begin(), kMemoryTools.end(), tool) != kMemoryTools.end();
}

std::optional<std::string> gate_plans_dir() {
  try {
    return ov::plans_dir().string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What the handler's own thread leaves for the waiting caller.
struct GateHandlerRun {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;                // guarded by m
  std::optional<std::string> text;  // guarded by m
  std::exception_ptr error;         // guarded by m
};

std::string gate_timeout_text(std::string_view tool, std::uint64_t seconds) {
  return fmt::format(
      "Tool '{}' execution timed out after {}s. The operation was cancelled. This may be caused by network issues, "
      "an unresponsive API, or a slow provider. Please check your network connection and provider configuration, "
      "or increase toolTimeout in Settings > System.",
      tool, seconds);
}

// Runs the handler under `deadline`: on a thread of its own, so that a handler that ignores
// its cancellation can be abandoned `grace` after the deadline.
std::string gate_run_with_deadline(const std::shared_ptr<ToolHandler>& handler, const nlohmann::json& arguments,
                                   ToolExecContext handler_context, std::string_view tool,
                                   std::chrono::milliseconds timeout, std::chrono::milliseconds grace) {
  const std::shared_ptr<ChildCancellation> cancellation = handler_context.child_cancel();
  handler_context.cancel = cancellation->token();
  auto run = std::make_shared<GateHandlerRun>();
  // The thread owns copies of everything it touches: it may outlive this call.
  std::thread([handler, arguments, handler_context, cancellation, run]() mutable {
    std::optional<std::string> text;
    std::exception_ptr error;
    try {
      text = handler->run(arguments, handler_context);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(run->m);
      run->text = std::move(text);
      run->error = error;
      run->done = true;
    }
    run->cv.notify_all();
  }).detach();

  std::unique_lock lock(run->m);
  if (!run->cv.wait_for(lock, timeout, [&] { return run->done; })) {
    cancellation->cancel();
    // The handler gets the grace period to stop; whatever it then returns is discarded.
    run->cv.wait_for(lock, grace, [&] { return run->done; });
    const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    OV_LOG_ERROR("tool", "execution", "Tool '{}' timed out after {}s — forcefully cancelled", tool, seconds);
    throw ov::Error(gate_timeout_text(tool, seconds));
  }
  if (run->error) std::rethrow_exception(run->error);
  return std::move(*run->text);
}

}  // namespace

ToolGateSettings set_tool_gate_settings(ToolGateSettings settings) {
  GateSlots& slots = gate_slots();
  std::lock_guard lock(slots.m);
  return std::exchange(slots.settings, settings);
}

PreToolUseHooks set_pre_tool_use_hooks(PreToolUseHooks hooks) {
  GateSlots& slots = gate_slots();
  std::lock_guard lock(slots.m);
  return std::exchange(slots.hooks, std::move(hooks));
}

ManagedHomeCheck set_managed_home_check(ManagedHomeCheck check) {
  GateSlots& slots = gate_slots();
  std::lock_guard lock(slots.m);
  return std::exchange(slots.managed_home, std::move(check));
}

bool list_matches_tool(const std::vector<std::string>& list, std::string_view name) {
  if (list.empty()) return false;
  const std::string normalized = gate_normalized_tool_name(name);
  for (const std::string& entry : list) {
    if (entry == name) return true;
    const std::string pattern = gate_normalized_tool_name(ov::trim_ascii_space(entry));
    if (pattern.empty()) continue;
    if (pattern.back() == '*') {
      if (normalized.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) return true;
    } else if (pattern == normalized) {
      return true;
    }
  }
  return false;
}

bool is_plan_file(std::string_view path, const std::optional<std::string>& plans_dir) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Resolve "." and ".." first: "x/.orvo-agent/plans/../../README.md" is README.md.
  const std::string normalized = permission::normalize_path_lexically(slashed);
  if (std::filesystem::path(normalized).extension() != ".md") return false;
  // Inside a plans directory: a ".orvo-agent" component, then "plans", then the file below.
  const std::string marker = ".orvo-agent/plans/";
  for (std::size_t at = normalized.find(marker); at != std::string::npos; at = normalized.find(marker, at + 1)) {
    const bool component_start = at == 0 || normalized[at - 1] == '/';
    if (component_start && normalized.size() > at + marker.size()) return true;
  }
  if (plans_dir && !plans_dir->empty()) {
    std::string dir = *plans_dir;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    const std::string normalized_dir = permission::normalize_path_lexically(dir);
    if (normalized != normalized_dir && permission::path_within(normalized, normalized_dir)) return true;
  }
  return false;
}

std::string execute_tool_with_raw_arguments(const ToolRegistry& registry, std::string_view name,
                                            std::string_view raw_arguments, const ToolExecContext& context) {
  nlohmann::json arguments;
  try {
    arguments = ov::json::parse(raw_arguments);
  } catch (const ov::json::JsonError& e) {
    std::string raw(raw_arguments);
    if (raw.size() > kGateRawArgumentsQuoteBytes) {
      raw = fmt::format("{}...(truncated, total {}B)",
                        ov::truncate_at_char_boundary(raw_arguments, kGateRawArgumentsQuoteBytes), raw_arguments.size());
    }
    throw ov::Error(fmt::format("Invalid JSON arguments for tool '{}': {}. Raw arguments: {}", name, e.what(), raw));
  }
  return execute_tool_with_context(registry, name, arguments, context);
}

std::string execute_tool_with_context(std::string_view name, const nlohmann::json& arguments,
                                      const ToolExecContext& context) {
  ToolRegistry& registry = tool_registry();
  registry.freeze();
  return execute_tool_with_context(registry, name, arguments, context);
}

std::string execute_tool_with_context(const ToolRegistry& registry, std::string_view name,
                                      const nlohmann::json& given_arguments, const ToolExecContext& context) {
  // 1. Start.
  const Clock::time_point start = Clock::now();
  const std::string tool = registry.canonical_name_of(name);
  const ov::core::ConfigSnapshot config = cached_config();

  // 2. Restrictions of the context.
  if (context.tool_restriction && !system_prompt::tool_in_group(*context.tool_restriction, tool)) {
    throw ov::Error("Tool is unavailable in this restricted context");
  }
  // The agent's tool switches are not part of this program yet; of their decision only the
  // incognito rule holds here: an incognito session keeps no long-term memory.
  if (context.incognito && gate_is_long_term_memory_tool(tool)) {
    throw ov::Error(
        fmt::format("Incognito restriction: long-term memory tool '{}' is unavailable in this session.", name));
  }
  if (std::optional<std::string> hidden = context.workflow_visibility_error(tool)) throw ov::Error(*hidden);
  const auto listed = [&](const std::vector<std::string>& list) {
    return list_matches_tool(list, name) || list_matches_tool(list, tool);
  };
  if (tool != "session_continue") {
    if (listed(context.denied_tools)) {
      throw ov::Error(
          fmt::format("Tool policy restriction: tool '{}' is denied in the current agent context.", name));
    }
    if (!context.skill_allowed_tools.empty() && tool != "read_context_resource" && !listed(context.skill_allowed_tools)) {
      throw ov::Error(fmt::format("Skill restriction: tool '{}' is not allowed by the active skill.", name));
    }
    if (!context.plan_mode_allowed_tools.empty() && tool != "read_context_resource" &&
        !listed(context.plan_mode_allowed_tools)) {
      throw ov::Error(fmt::format("Plan Mode restriction: tool '{}' is not allowed during planning. Allowed: {}", name,
                                  fmt::join(context.plan_mode_allowed_tools, ", ")));
    }
  }

  nlohmann::json arguments = given_arguments;

  // 3. The pre-use hook.
  bool hook_allow = false;
  bool hook_ask = false;
  if (!context.in_background_job && context.tool_restriction != std::optional<std::uint8_t>(2)) {
    const PreToolUseHooks hooks = gate_hooks();
    if (hooks.dispatch && (!hooks.has_handlers || hooks.has_handlers(context.working_dir))) {
      nlohmann::json input = {{"hook_event_name", "PreToolUse"},
                              {"cwd", context.effective_working_dir()},
                              {"permission_mode", gate_hook_permission_mode(context)},
                              {"agent_id", context.agent_id.value_or(std::string(ov::kDefaultAgentId))},
                              {"tool_name", std::string(name)},
                              {"tool_input", arguments},
                              {"tool_use_id", context.call_id}};
      input["session_id"] = context.session_id ? nlohmann::json(*context.session_id) : nlohmann::json(nullptr);
      const PreToolUseOutcome outcome = hooks.dispatch(input);
      if (outcome.blocked) {
        const std::string message = ov::trim_ascii_space(outcome.block_message).empty()
                                        ? std::string("Tool blocked by a PreToolUse hook (continue:false).")
                                        : outcome.block_message;
        throw permission::ToolApprovalError::denied_by_policy(tool, message);
      }
      hook_ask = outcome.ask;
      hook_allow = outcome.allow;
      if (outcome.updated_input) {
        arguments = *outcome.updated_input;
        OV_LOG_INFO("hooks", "dispatch", "PreToolUse rewrote tool_input for '{}'", name);
        gate_publish_arguments(context, arguments);
      }
    }
  }

  // 4. Legacy exec background requests become async job requests.
  const bool async_enabled = config->async_tools.enabled;
  if (tool == "exec" && !context.in_background_job && !gate_legacy_exec_mode(arguments).empty() &&
      context.background_mode != BackgroundMode::Never && async_enabled && arguments.is_object()) {
    arguments.erase("background");
    arguments.erase("yield_ms");
    arguments["run_in_background"] = true;
    OV_LOG_INFO("tool", "exec", "Migrating legacy exec background/yield_ms request to async job dispatch");
    gate_publish_arguments(context, arguments);
  }

  // 5. run_in_background: no tool of this program declares a background policy, so none
  // supports a generic background job; every call runs inline.
  const bool run_in_background = gate_true_argument(arguments, "run_in_background");
  if (run_in_background) {
    const std::string legacy = gate_legacy_exec_mode(arguments);
    if (tool == "exec" && !legacy.empty()) {
      throw ov::Error(fmt::format(
          "exec background conflict: do not combine `run_in_background` with exec `{}` mode. Choose one lifecycle: "
          "use `run_in_background` for an async job whose result is delivered through `job_status` / task "
          "notification, or use `background` / `yield_ms` for an exec process session managed with "
          "`process(action=\"poll\"|\"log\"|\"kill\")`.",
          legacy));
    }
    throw ov::Error(fmt::format("tool '{}' does not support generic `run_in_background` execution", tool));
  }

  // 6. Managed home sessions delegate durable work.
  if (const ManagedHomeCheck managed_home = gate_managed_home()) {
    if (managed_home(context) &&
        (gate_starts_durable_work(tool, arguments) || (tool == "exec" && !gate_legacy_exec_mode(arguments).empty()))) {
      throw ov::Error(
          "Orvo background work must use sessions_create/send so its allowance, Stop and follow-up stay attached to "
          "one lightweight item. Delegate only remaining work, first verify completed or unknown actions, and do not "
          "replay the original request. Existing explicit dispatch receipts remain authoritative.");
    }
  }

  // 7. Permission and approval.
  const bool pre_approved = context.auto_approve || context.external_pre_approved;
  const ApprovalStepResult approval = run_approval_step({.tool_name = tool,
                                                         .arguments = arguments,
                                                         .context = context,
                                                         .pre_approved = pre_approved,
                                                         .hook_allow = hook_allow,
                                                         .hook_ask = hook_ask});
  ApprovalOrigin origin = ApprovalOrigin::PolicyAllow;
  if (approval.origin) {
    origin = *approval.origin;
  } else if (context.external_pre_approved) {
    origin = ApprovalOrigin::ExternalPreApproved;
  } else if (pre_approved) {
    origin = ApprovalOrigin::AutoApprove;
  } else if (context.permission_mode == PermissionMode::Yolo || permission_override_active()) {
    origin = ApprovalOrigin::Yolo;
  }

  // 8. The start log: sizes and fingerprints, never the arguments.
  const std::string source = "tools::" + tool;
  {
    const std::string json = ov::json::dump(arguments);
    const nlohmann::json details = {{"arguments_size_bytes", json.size()},
                                    {"arguments_fingerprint", gate_fingerprint("tool-execution-arguments", json)}};
    OV_LOG_INFO(ov::logging::LogExtras{.details = details.dump(), .session_id = context.session_id,
                                       .agent_id = context.agent_id},
                "tool", source, "Tool '{}' started", tool);
  }

  // 9. Plan files.
  if (!context.plan_file_only_tools.empty() && (tool == "write" || tool == "edit" || tool == "apply_patch")) {
    std::optional<std::string> path = gate_string_argument(arguments, "file_path");
    if (!path) path = gate_string_argument(arguments, "path");
    if (path && !path->empty() && !is_plan_file(*path, gate_plans_dir())) {
      throw ov::Error(fmt::format(
          "Plan Mode restriction: cannot modify '{}'. During planning, only plan files (under .orvo-agent/plans/) can "
          "be edited. Use submit_plan to finalize the plan.",
          *path));
    }
  }

  // 10. The inline run.
  ToolGateSettings settings;
  {
    GateSlots& slots = gate_slots();
    std::lock_guard lock(slots.m);
    settings = slots.settings;
  }
  std::optional<std::chrono::milliseconds> timeout;
  if (!context.no_tool_timeout) {
    if (settings.tool_timeout) {
      timeout = *settings.tool_timeout;
    } else if (config->tool_timeout > 0) {
      timeout = std::chrono::seconds(config->tool_timeout);
    }
  }
  ToolExecContext handler_context = context;
  handler_context.approval_origin = origin;
  if (approval.exec_approved) handler_context.exec_pre_approved = true;

  const auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  try {
    std::string output;
    const std::shared_ptr<ToolHandler> handler = tool_handler_for(registry, tool);
    if (timeout && timeout->count() > 0) {
      output = gate_run_with_deadline(handler, arguments, std::move(handler_context), tool, *timeout,
                                      settings.timeout_grace);
    } else {
      output = handler->run(arguments, handler_context);
    }
    const std::uint64_t ms = elapsed_ms();
    const nlohmann::json details = {{"duration_ms", ms},
                                    {"output_size_bytes", output.size()},
                                    {"output_fingerprint", gate_fingerprint("tool-execution-output", output)}};
    OV_LOG_INFO(ov::logging::LogExtras{.details = details.dump(), .session_id = context.session_id,
                                       .agent_id = context.agent_id},
                "tool", source, "Tool '{}' completed in {}ms", tool, ms);
    if (context.permission_mode == PermissionMode::Smart && context.session_id) {
      // Smart mode lets later edits of the files this session already changed through.
      const std::string working_dir = context.working_dir_or_default();
      permission::record_session_edited_paths(tool, arguments, *context.session_id, working_dir);
    }
    return output;
  } catch (const std::exception& e) {
    const std::uint64_t ms = elapsed_ms();
    const std::string error = ov::error_text(e);
    const nlohmann::json details = {{"duration_ms", ms},
                                    {"error_size_bytes", error.size()},
                                    {"error_fingerprint", gate_fingerprint("tool-execution-error", error)}};
    OV_LOG_ERROR(ov::logging::LogExtras{.details = details.dump(), .session_id = context.session_id,
                                        .agent_id = context.agent_id},
                 "tool", source, "Tool '{}' failed in {}ms", tool, ms);
    throw;
  }
}

}  // namespace ov::core::tools
