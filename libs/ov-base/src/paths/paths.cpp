#include "ov/base/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/platform.hpp"

namespace ov {
namespace fs = std::filesystem;

namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

bool is_valid_id(std::string_view id, std::size_t max_length) {
  if (id.empty() || id.size() > max_length) return false;
  for (const char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

fs::path under_root(std::initializer_list<std::string_view> parts) {
  fs::path out = data_root_dir();
  for (const std::string_view part : parts) out /= fs::path(std::string(part));
  return out;
}

struct PlansSourceCell {
  std::mutex m;
  PlansDirSource source;  // guarded by m; set once
};

PlansSourceCell& plans_source_cell() {
  static PlansSourceCell cell;
  return cell;
}

}  // namespace

void validate_agent_id(std::string_view id) {
  if (!is_valid_agent_id(id)) {
    throw Error(fmt::format("Invalid agent ID: expected 1-{} ASCII letters, digits, '-' or '_'",
                            kMaxAgentIdLength));
  }
}

bool is_valid_agent_id(std::string_view id) { return is_valid_id(id, kMaxAgentIdLength); }

void validate_path_component(std::string_view name, std::string_view what) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    throw Error(fmt::format("invalid {}: expected a single path component", what));
  }
}

std::optional<fs::path> home_dir() {
  if (auto home = env_text("HOME")) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 512;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  struct passwd entry {};
  struct passwd* result = nullptr;
  // Retry with a larger buffer when the entry does not fit the reported size.
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(result->pw_dir);
}

fs::path data_root_dir() {
  if (auto dir = env_text("OV_DATA_DIR")) return fs::path(*dir);
  if (auto home = home_dir()) return *home / ".orvo-agent";
  throw Error("Cannot find home directory");
}

fs::path agents_dir() { return under_root({"agents"}); }

fs::path agent_dir(std::string_view agent_id) {
  validate_agent_id(agent_id);
  return under_root({"agents", agent_id});
}

fs::path agent_home_dir(std::string_view agent_id) {
  validate_agent_id(agent_id);
  return under_root({std::string(agent_id) + "-home"});
}

fs::path attachments_dir_for(std::string_view name) {
  validate_path_component(name, "attachments name");
  return under_root({"attachments", name});
}

fs::path backups_dir() { return under_root({"backups"}); }
fs::path autosave_dir() { return under_root({"backups", "autosave"}); }
fs::path background_jobs_dir() { return under_root({"background_jobs"}); }
fs::path background_jobs_db_path() { return under_root({"background_jobs.db"}); }

fs::path bootstrap_request_dir(std::string_view request_id) {
  if (!is_valid_id(request_id, 128)) throw Error("invalid bootstrap request id");
  return under_root({"bootstrap", request_id});
}

fs::path browser_extension_dir() { return under_root({"browser-extension"}); }
fs::path browser_extension_registry_path() {
  return under_root({"browser-extension", "registry.json"});
}
fs::path browser_profiles_dir() { return under_root({"browser-profiles"}); }
fs::path browser_runtime_dir() { return under_root({"browser", "runtime"}); }
fs::path canvas_dir() { return under_root({"canvas"}); }
fs::path canvas_db_path() { return under_root({"canvas", "canvas.db"}); }
fs::path canvas_projects_dir() { return under_root({"canvas", "projects"}); }

fs::path canvas_project_dir(std::string_view project_id) {
  if (!is_valid_id(project_id, 128)) throw Error("invalid canvas project id");
  return under_root({"canvas", "projects", project_id});
}

fs::path channels_dir() { return under_root({"channels"}); }

fs::path channel_dir(std::string_view name) {
  validate_path_component(name, "channel name");
  return under_root({"channels", name});
}

fs::path config_json_path() { return under_root({"config.json"}); }
fs::path credentials_dir() { return under_root({"credentials"}); }
fs::path auth_json_path() { return under_root({"credentials", "auth.json"}); }

fs::path mcp_credentials_path(std::string_view server) {
  validate_path_component(server, "MCP server name");
  return under_root({"credentials", "mcp", std::string(server) + ".json"});
}

fs::path external_memory_credentials_dir() {
  return under_root({"credentials", "external-memory"});
}
fs::path external_memory_sync_lock_path() {
  return under_root({"credentials", "external-memory", "sync.lock"});
}

fs::path external_memory_credentials_path(std::string_view provider) {
  validate_path_component(provider, "external memory provider name");
  return under_root({"credentials", "external-memory", std::string(provider) + ".json"});
}

fs::path external_memory_sync_state_path(std::string_view provider) {
  validate_path_component(provider, "external memory provider name");
  return under_root({"credentials", "external-memory", std::string(provider) + ".sync.json"});
}

fs::path external_memory_compat_path(std::string_view provider) {
  validate_path_component(provider, "external memory provider name");
  return under_root({"credentials", "external-memory", std::string(provider) + ".compat.json"});
}

fs::path cron_db_path() { return under_root({"cron.db"}); }
fs::path data_home_dir() { return under_root({"home"}); }
fs::path design_dir() { return under_root({"design"}); }

fs::path design_systems_dir(std::string_view name) {
  validate_path_component(name, "design system name");
  return under_root({"design", "systems", name});
}

fs::path design_project_dir(std::string_view project_id) {
  validate_path_component(project_id, "design project id");
  return under_root({"design", "projects", project_id});
}

fs::path design_artifacts_dir(std::string_view project_id, std::string_view name) {
  validate_path_component(project_id, "design project id");
  validate_path_component(name, "design artifact name");
  return under_root({"design", "projects", project_id, "artifacts", name});
}

fs::path extension_browser_dir() { return under_root({"extension", "browser"}); }
fs::path browser_synced_marker_path() { return under_root({"extension", ".browser-synced"}); }
fs::path knowledge_dir() { return under_root({"knowledge"}); }

fs::path knowledge_sources_dir(std::string_view knowledge_base_id) {
  return under_root({"knowledge", sanitize_path_component(knowledge_base_id), "sources"});
}
fs::path logs_dir() { return under_root({"logs"}); }
fs::path log_db_path() { return under_root({"logs.db"}); }
fs::path log_config_path() { return under_root({"log_config.json"}); }
fs::path memory_db_path() { return under_root({"memory.db"}); }
fs::path permission_dir() { return under_root({"permission"}); }
fs::path pets_dir() { return under_root({"pets"}); }
fs::path projects_dir() { return under_root({"projects"}); }

fs::path project_dir(std::string_view project_id) {
  validate_path_component(project_id, "project id");
  return under_root({"projects", project_id});
}

fs::path project_workspace_dir(std::string_view project_id) {
  validate_path_component(project_id, "project id");
  return under_root({"projects", project_id, "workspace"});
}

fs::path recap_dir() { return under_root({"recap"}); }

fs::path session_dir(std::string_view session_id) {
  validate_path_component(session_id, "session id");
  return under_root({"sessions", session_id});
}

fs::path share_dir() { return under_root({"share"}); }
fs::path skills_dir() { return under_root({"skills"}); }
fs::path stream_spool_dir() { return under_root({"stream_spool"}); }
fs::path updater_dir() { return under_root({"updater"}); }

fs::path updater_staging_dir(std::string_view name) {
  return under_root({"updater", "staging", sanitize_path_component(name)});
}
fs::path user_config_path() { return under_root({"user.json"}); }
fs::path worktrees_dir() { return under_root({"worktrees"}); }

std::optional<fs::path> runtime_lock_path() {
  try {
    return under_root({"runtime.lock"});
  } catch (const Error&) {
    // Without a data root there is no lock to take; the caller runs as Secondary.
    return std::nullopt;
  }
}

bool register_plans_dir_source(PlansDirSource source) {
  PlansSourceCell& cell = plans_source_cell();
  std::lock_guard lock(cell.m);
  if (cell.source) return false;
  cell.source = std::move(source);
  return true;
}

void detail::reset_plans_dir_source_for_testing() {
  PlansSourceCell& cell = plans_source_cell();
  std::lock_guard lock(cell.m);
  cell.source = nullptr;
}

fs::path plans_dir() {
  PlansDirSource source;
  {
    PlansSourceCell& cell = plans_source_cell();
    std::lock_guard lock(cell.m);
    source = cell.source;
  }
  // The source is called outside the lock: it reads the configuration, which may log.
  std::optional<std::string> configured = source ? source() : std::nullopt;
  if (configured && !configured->empty()) {
    const std::string& text = *configured;
    if (text.front() != '~') return fs::path(text);
    const std::optional<fs::path> home = home_dir();
    if (!home) return fs::path(text);
    const std::string_view rest =
        text.starts_with("~/") ? std::string_view(text).substr(2) : std::string_view(text).substr(1);
    return rest.empty() ? *home : *home / fs::path(std::string(rest));
  }
  return under_root({"plans"});
}

fs::path agent_plan_path(std::string_view agent_id, std::string_view name) {
  validate_agent_id(agent_id);
  return plans_dir() / sanitize_path_component(agent_id) / sanitize_path_component(name);
}

fs::path ensure_dir_canonical(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    throw Error(fmt::format("Cannot create directory '{}': {}", dir.string(), ec.message()));
  }
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) {
    throw Error(fmt::format("Cannot resolve directory '{}': {}", dir.string(), ec.message()));
  }
  return canonical;
}

}  // namespace ov
