// The core's built-in tools in their fixed order.

#include "ov/core/tools/builtin_registry.hpp"

#include <string_view>

namespace ov::core::tools {

namespace {

struct BuiltinToolRow {
  std::string_view name;
  std::vector<std::string_view> aliases;
};

}  // namespace

std::vector<ToolRegistration> builtin_tool_registrations() {
  // The handlers of these tools come with the tool libraries of the core; a row without one
  // only reserves its names until then.
  static const std::vector<BuiltinToolRow> kBuiltinToolRows = {
      {"exec", {}},
      {"process", {}},
      {"read", {"read_file"}},
      {"read_context_resource", {}},
      {"tool_result_meta", {}},
      {"tool_result_read", {}},
      {"write", {"write_file"}},
      {"edit", {"patch_file"}},
      {"ls", {"list_dir"}},
      {"lsp", {}},
      {"grep", {}},
      {"find", {}},
      {"apply_patch", {}},
      {"web_search", {}},
      {"web_fetch", {}},
      {"save_memory", {}},
      {"recall_memory", {}},
      {"update_memory", {}},
      {"delete_memory", {}},
      {"update_core_memory", {}},
      {"core_memory", {}},
      {"project_memory", {}},
      {"send_notification", {}},
      {"subagent", {}},
      {"team", {}},
      {"memory_get", {}},
      {"agents_list", {}},
      {"sessions_create", {}},
      {"sessions_list", {}},
      {"session_status", {}},
      {"sessions_search", {}},
      {"sessions_history", {}},
      {"sessions_send", {}},
      {"assistant_research", {}},
      {"assistant_research_report", {}},
      {"assistant_report", {}},
      {"image", {}},
      {"issue_report", {}},
      {"pdf", {}},
      {"ask_user_question", {}},
      {"enter_plan_mode", {}},
      {"submit_plan", {}},
      {"task_create", {}},
      {"task_update", {}},
      {"task_list", {}},
      {"loop_status", {}},
      {"loop_reschedule", {}},
      {"loop_stop", {}},
      {"loop_record_progress", {}},
      {"loop_watch", {}},
      {"loop_unwatch", {}},
      {"job_status", {}},
      {"schedule_wakeup", {}},
      {"runtime_cancel", {}},
      {"session_continue", {}},
      {"tool_search", {}},
      {"peek_sessions", {}},
      {"get_settings", {}},
      {"update_settings", {}},
      {"list_settings_backups", {}},
      {"restore_settings_backup", {}},
      {"send_attachment", {}},
  };
  std::vector<ToolRegistration> out;
  out.reserve(kBuiltinToolRows.size());
  for (const BuiltinToolRow& row : kBuiltinToolRows) {
    ToolRegistration r;
    r.name = std::string(row.name);
    for (std::string_view alias : row.aliases) r.aliases.emplace_back(alias);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ov::core::tools
