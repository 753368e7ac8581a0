#include "ov/core/permission/permission_engine.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/base/text.hpp"
#include "ov/core/permission/allow_always.hpp"
#include "ov/core/permission/call_classifiers.hpp"
#include "ov/core/permission/path_match.hpp"
#include "ov/core/permission/sandbox_analysis.hpp"

namespace ov::core::permission {
namespace {

const ov::json::Value& engine_null_args() {
  static const ov::json::Value null_value;
  return null_value;
}

bool engine_contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An id that is present and not blank.
std::optional<std::string_view> engine_present_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const std::string_view trimmed = ov::trim_ascii_space(*id);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool engine_is_ascii_high(std::string_view text) {
  constexpr std::string_view kHigh = "high";
  if (text.size() != kHigh.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHigh[i]) return false;
  }
  return true;
}

// ---- the session edited-files registry

struct EditedFilesRegistry {
  std::mutex m;
  std::unordered_map<std::string, std::unordered_set<std::string>> sessions;  // guarded by m
};

EditedFilesRegistry& edited_files_registry() {
  static EditedFilesRegistry* registry = new EditedFilesRegistry();  // never destroyed
  return *registry;
}

// ---- the dangerous-mode switch

std::mutex g_dangerous_source_m;
DangerousModeSource g_dangerous_source;  // guarded by g_dangerous_source_m

// The AllowAlways scopes in order: session (only with rules in memory), project, agent,
// global. True at the first scope whose allow list covers the call.
bool engine_allow_always_covers(const PermissionContext& context, const ov::json::Value& args) {
  const std::optional<std::string_view> working_dir =
      context.working_dir ? std::optional<std::string_view>(*context.working_dir) : std::nullopt;
  const auto covers = [&](const PermissionRules& rules) {
    return allow_always_allows(context.tool_name, args, working_dir, rules);
  };
  if (const auto session = engine_present_id(context.session_id)) {
    if (const std::optional<PermissionRules> rules = session_allow_always_rules(*session)) {
      if (covers(*rules)) return true;
    }
  }
  if (const auto project = engine_present_id(context.project_id)) {
    if (covers(project_allow_always_rules(*project))) return true;
  }
  if (const auto agent = engine_present_id(context.agent_id)) {
    if (covers(agent_allow_always_rules(*agent))) return true;
  }
  return covers(global_allow_always_rules());
}

}  // namespace

std::string debug_string(const Decision& decision) {
  switch (decision.kind) {
    case Decision::Kind::Allow:
      return "Allow";
    case Decision::Kind::Ask:
      return fmt::format("Ask({})", decision.reason ? debug_string(*decision.reason) : std::string("?"));
    case Decision::Kind::Deny:
      return fmt::format("Deny({})", nlohmann::json(decision.message).dump());
  }
  return "Allow";
}

void log_yolo_bypass(const PermissionContext& context, const ApprovalReason& reason) {
  OV_LOG_WARN(ov::logging::LogExtras{.session_id = context.session_id, .agent_id = context.agent_id}, "permission",
              "yolo_bypass", "YOLO mode bypassed approval for tool '{}' ({})", context.tool_name,
              approval_reason_label(reason));
}

Decision evaluate_tool_permission(const PermissionContext& context) {
  const ov::json::Value& args = context.args != nullptr ? *context.args : engine_null_args();
  const std::optional<std::string_view> working_dir =
      context.working_dir ? std::optional<std::string_view>(*context.working_dir) : std::nullopt;
  const ToolCall call{context.tool_name, args, working_dir};

  // 1. A turn may always re-read what it froze for itself.
  if (context.tool_name == "read_context_resource" && context.bound_context_read) {
    OV_LOG_INFO(ov::logging::LogExtras{.session_id = context.session_id, .agent_id = context.agent_id}, "permission",
                "bound_context_resource_allow", "Allowed immutable context-resource read for session={} agent={}",
                context.session_id.value_or("<none>"), context.agent_id.value_or("<none>"));
    return Decision::allow();
  }

  // 2. Plan mode's tool policy: neither the permission mode, nor the dangerous skip, nor
  // AllowAlways rules apply while it restricts the call.
  if (context.plan_restricted) {
    if (!engine_contains(context.plan_allowed_tools, context.tool_name)) {
      return Decision::deny(
          fmt::format("Plan Mode active \xE2\x80\x94 tool '{}' is not in the allowed list", context.tool_name));
    }
    if (context.internal) return Decision::allow();
    if (auto reason = check_protected_paths(call)) return Decision::ask(std::move(*reason));
    if (auto reason = match_dangerous_command(call)) return Decision::ask(std::move(*reason));
    if (auto reason = classify_mac_control_action(call)) return Decision::ask(std::move(*reason));
    if (auto reason = check_external_connector(call)) return Decision::ask(std::move(*reason));
    if (engine_contains(context.plan_ask_tools, context.tool_name)) return Decision::ask(ApprovalReason::plan_mode_ask());
    if (auto reason = classify_default_approval(call)) return Decision::ask(std::move(*reason));
    return Decision::allow();
  }

  // 3. Internal tools.
  if (context.internal) return Decision::allow();

  // 4. YOLO: everything runs; the risky findings are logged.
  if (context.dangerous_skip || context.permission_mode == PermissionMode::Yolo) {
    using Check = std::optional<ApprovalReason> (*)(const ToolCall&);
    static constexpr Check kYoloLogged[] = {
        &check_protected_paths,      &match_dangerous_command,
        &classify_mac_control_action, &check_browser_evaluate,
        [](const ToolCall& c) { return check_browser_raw_cdp(c); },
        &check_browser_chrome_access, &check_browser_download_action,
        &check_external_connector,
    };
    for (const Check check : kYoloLogged) {
      if (const std::optional<ApprovalReason> reason = check(call)) log_yolo_bypass(context, *reason);
    }
    return Decision::allow();
  }

  // 5. Strict checks of the default and smart modes.
  if (auto reason = check_protected_paths(call)) return Decision::ask(std::move(*reason));
  if (auto reason = match_dangerous_command(call)) return Decision::ask(std::move(*reason));
  std::optional<ApprovalReason> mac_reason = classify_mac_control_action(call);
  if (mac_reason && is_strict(*mac_reason)) return Decision::ask(std::move(*mac_reason));
  if (auto reason = check_browser_raw_cdp(call)) return Decision::ask(std::move(*reason));
  if (auto reason = check_external_connector(call)) return Decision::ask(std::move(*reason));

  // 6. AllowAlways rules.
  if (engine_allow_always_covers(context, args)) return Decision::allow();

  // 7. Ordinary macOS actions, once no rule covered them.
  if (mac_reason) return Decision::ask(std::move(*mac_reason));

  // 8. Edit commands that stay inside a sandbox-mounted workspace.
  if ((context.sandbox_mode == SandboxMode::Workspace || context.sandbox_mode == SandboxMode::Trusted) &&
      context.tool_name == "exec" && check_edit_command(call)) {
    const auto command = args.is_object() ? args.find("command") : args.end();
    if (args.is_object() && command != args.end() && command->is_string() &&
        workspace_command_stays_inside(command->get_ref<const std::string&>(), args, working_dir)) {
      return Decision::allow();
    }
  }

  // 9. Default mode.
  if (context.permission_mode != PermissionMode::Smart) {
    if (auto reason = classify_default_approval(call)) return Decision::ask(std::move(*reason));
    if (context.custom_approval_enabled && engine_contains(context.custom_approval_tools, context.tool_name)) {
      return Decision::ask(ApprovalReason::agent_custom_list());
    }
    return Decision::allow();
  }

  // 10. Smart mode: the model's own confidence, then the files this session already changed.
  const bool judge_only = context.smart_mode != nullptr && context.smart_mode->strategy == SmartModeStrategy::JudgeModel;
  if (!judge_only && args.is_object()) {
    const auto confidence = args.find("_confidence");
    if (confidence != args.end() && confidence->is_string() &&
        engine_is_ascii_high(confidence->get_ref<const std::string&>())) {
      return Decision::allow();
    }
  }
  if (const auto session = engine_present_id(context.session_id)) {
    const std::vector<std::string> paths = edited_paths(context.tool_name, args, working_dir);
    if (session_edited_paths_cover(*session, paths)) return Decision::allow();
  }
  if (auto reason = classify_default_approval(call)) return Decision::ask(std::move(*reason));
  return Decision::allow();
}

bool is_bound_context_resource_read(std::string_view tool_name, const ov::json::Value& arguments,
                                    const BoundContextScope& scope) {
  if (tool_name != "read_context_resource" || !arguments.is_object()) return false;
  const auto ref = arguments.find("resource_ref");
  if (ref == arguments.end() || !ref->is_string() || ref->get_ref<const std::string&>().empty()) return false;
  const std::string& wanted = ref->get_ref<const std::string&>();
  return std::any_of(scope.resources.begin(), scope.resources.end(), [&](const BoundContextResource& r) {
    return r.resource_ref == wanted && r.session_id == scope.session_id && r.turn_run_id == scope.turn_run_id &&
           r.agent_id == scope.agent_id;
  });
}

void record_session_edited_paths(std::string_view tool_name, const ov::json::Value& arguments,
                                 std::optional<std::string_view> session_id,
                                 std::optional<std::string_view> working_dir) {
  if (!session_id) return;
  const std::vector<std::string> paths = edited_paths(tool_name, arguments, working_dir);
  EditedFilesRegistry& registry = edited_files_registry();
  for (const std::string& path : paths) {
    std::lock_guard lock(registry.m);
    auto& set = registry.sessions[std::string(*session_id)];
    if (set.size() < kSessionEditedPathsCap || set.count(path) != 0) set.insert(path);
  }
}

bool session_edited_paths_cover(std::string_view session_id, std::span<const std::string> paths) {
  if (paths.empty()) return false;
  EditedFilesRegistry& registry = edited_files_registry();
  for (const std::string& path : paths) {
    std::lock_guard lock(registry.m);
    const auto found = registry.sessions.find(std::string(session_id));
    if (found == registry.sessions.end() || found->second.count(path) == 0) return false;
  }
  return true;
}

void forget_session_edited_paths(std::string_view session_id) {
  EditedFilesRegistry& registry = edited_files_registry();
  std::lock_guard lock(registry.m);
  registry.sessions.erase(std::string(session_id));
}

DangerousModeSource set_dangerous_mode_source(DangerousModeSource source) {
  std::lock_guard lock(g_dangerous_source_m);
  return std::exchange(g_dangerous_source, std::move(source));
}

bool dangerous_mode_active() {
  DangerousModeSource source;
  {
    std::lock_guard lock(g_dangerous_source_m);
    source = g_dangerous_source;
  }
  return source && source();
}

}  // namespace ov::core::permission
