// ov/base/paths.hpp: the data directory and the name of every entry the foundation knows
// inside it.
//
// The data root is `OV_DATA_DIR` when that is set and not empty (taken unchanged: no
// expansion, no canonicalisation, a relative text gives relative paths), otherwise the home
// directory joined with ".orvo-agent". It is computed afresh on every call, so a change of
// `OV_DATA_DIR` applies to the next call.
//
// The accessors only compute paths: none creates, opens or checks anything (the core
// start-up creates the standard subdirectories once). Each throws ov::Error
// "Cannot find home directory" when no data root can be found, and the identifier checks
// named below when an argument is refused; nothing is joined then.
//
// Arguments that become one path component are checked so that no argument can leave its
// parent directory: agent ids by `validate_agent_id`, bootstrap request and canvas project
// ids by their own rule, a few names by `sanitize_path_component` (platform.hpp: every
// character other than an ASCII letter, digit or '-' becomes '_'), and every other name by
// `validate_path_component` (not empty, not "." or "..", no '/' and no NUL byte).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// The default agent's id; it passes validate_agent_id.
inline constexpr std::string_view kDefaultAgentId = "ov-main";
// Longest agent id accepted by validate_agent_id.
inline constexpr std::size_t kMaxAgentIdLength = 64;

// Throws ov::Error "Invalid agent ID: expected 1-64 ASCII letters, digits, '-' or '_'"
// unless `id` has 1 to 64 characters, each an ASCII letter, digit, '-' or '_'.
void validate_agent_id(std::string_view id);
// The same rule as a boolean.
bool is_valid_agent_id(std::string_view id);

// Throws ov::Error "invalid <what>: expected a single path component" when `name` is empty,
// "." or "..", or holds '/' or a NUL byte. `what` names the argument ("channel name").
void validate_path_component(std::string_view name, std::string_view what);

// The user's home directory: HOME when set and not empty, else the password database entry
// of the current user; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

std::filesystem::path data_root_dir();
std::filesystem::path agents_dir();
std::filesystem::path agent_dir(std::string_view agent_id);       // {data}/agents/{id}
std::filesystem::path agent_home_dir(std::string_view agent_id);  // {data}/{id}-home
std::filesystem::path attachments_dir_for(std::string_view name);
std::filesystem::path backups_dir();
std::filesystem::path autosave_dir();
std::filesystem::path background_jobs_dir();
std::filesystem::path background_jobs_db_path();
// Request id: 1 to 128 ASCII letters, digits, '-' or '_'; else "invalid bootstrap request id".
std::filesystem::path bootstrap_request_dir(std::string_view request_id);
std::filesystem::path browser_extension_dir();
std::filesystem::path browser_extension_registry_path();
std::filesystem::path browser_profiles_dir();
std::filesystem::path browser_runtime_dir();
std::filesystem::path canvas_dir();
std::filesystem::path canvas_db_path();
std::filesystem::path canvas_projects_dir();
// Project id: 1 to 128 ASCII letters, digits, '-' or '_'; else "invalid canvas project id".
std::filesystem::path canvas_project_dir(std::string_view project_id);
std::filesystem::path channels_dir();
std::filesystem::path channel_dir(std::string_view name);
std::filesystem::path config_json_path();
std::filesystem::path credentials_dir();
std::filesystem::path auth_json_path();
std::filesystem::path mcp_credentials_path(std::string_view server);  // credentials/mcp/{server}.json
std::filesystem::path external_memory_credentials_dir();
std::filesystem::path external_memory_sync_lock_path();
std::filesystem::path external_memory_credentials_path(std::string_view provider);  // {provider}.json
std::filesystem::path external_memory_sync_state_path(std::string_view provider);   // {provider}.sync.json
std::filesystem::path external_memory_compat_path(std::string_view provider);       // {provider}.compat.json
std::filesystem::path cron_db_path();
std::filesystem::path data_home_dir();
std::filesystem::path design_dir();
std::filesystem::path design_systems_dir(std::string_view name);
std::filesystem::path design_project_dir(std::string_view project_id);
std::filesystem::path design_artifacts_dir(std::string_view project_id, std::string_view name);
std::filesystem::path extension_browser_dir();
std::filesystem::path browser_synced_marker_path();
std::filesystem::path knowledge_dir();
// {data}/knowledge/{id}/sources, the id passed through sanitize_path_component.
std::filesystem::path knowledge_sources_dir(std::string_view knowledge_base_id);
std::filesystem::path logs_dir();
std::filesystem::path log_db_path();      // {data}/logs.db
std::filesystem::path log_config_path();  // {data}/log_config.json
std::filesystem::path memory_db_path();
std::filesystem::path permission_dir();
std::filesystem::path pets_dir();
std::filesystem::path projects_dir();
std::filesystem::path project_dir(std::string_view project_id);
std::filesystem::path project_workspace_dir(std::string_view project_id);
std::filesystem::path recap_dir();
std::filesystem::path session_dir(std::string_view session_id);
std::filesystem::path share_dir();
std::filesystem::path skills_dir();
std::filesystem::path stream_spool_dir();
std::filesystem::path updater_dir();
// {data}/updater/staging/{name}, the name passed through sanitize_path_component.
std::filesystem::path updater_staging_dir(std::string_view name);
std::filesystem::path user_config_path();
std::filesystem::path worktrees_dir();

// {data}/runtime.lock, or nothing when the data root cannot be determined.
std::optional<std::filesystem::path> runtime_lock_path();

// The plans directory: the text returned by the registered plans-directory source when it
// is not empty ("~" and "~/..." expanded against the home directory, any other text used
// unchanged, a relative one staying relative), otherwise {data}/plans.
std::filesystem::path plans_dir();

// {plans directory}/{agent id}/{name}: the agent id checked by validate_agent_id, then both
// passed through sanitize_path_component.
std::filesystem::path agent_plan_path(std::string_view agent_id, std::string_view name);

// A function returning the configured plans directory, or nothing.
using PlansDirSource = std::function<std::optional<std::string>()>;
// Registers the plans-directory source once. A second registration is refused (false) and
// leaves the first in place; the caller reports the refusal.
bool register_plans_dir_source(PlansDirSource source);

namespace detail {
// Test support only (production registers once and keeps the source): forgets the registered
// plans-directory source, so that a test can register one again.
void reset_plans_dir_source_for_testing();
}  // namespace detail

// Creates `dir` with all missing parents, then returns its canonical path. Throws ov::Error
// "Cannot create directory '<dir>': <system error>" or "Cannot resolve directory '<dir>':
// <system error>".
std::filesystem::path ensure_dir_canonical(const std::filesystem::path& dir);

}  // namespace ov
