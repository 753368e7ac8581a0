#include "ov/core/runtime/default_agent.hpp"

#include <fmt/core.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "ov/base/atomic_file.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_queries.hpp"
#include "ov/base/text.hpp"

namespace ov::core {
namespace {

bool applies(const std::optional<std::string>& value) { return value && !trim_ascii_space(*value).empty(); }

}  // namespace

ResolvedAgentId resolve_default_agent_id_full(const AgentIdCandidates& candidates,
                                              const std::optional<std::string>& global_default) {
  if (applies(candidates.explicit_id)) {
    return {std::string(trim_ascii_space(*candidates.explicit_id)), AgentSource::Explicit};
  }
  const std::array<std::pair<const std::optional<std::string>*, AgentSource>, 6> levels = {{
      {&candidates.project, AgentSource::Project},
      {&candidates.topic, AgentSource::Topic},
      {&candidates.group, AgentSource::Group},
      {&candidates.channel, AgentSource::Channel},
      {&candidates.channel_account, AgentSource::ChannelAccount},
      {&global_default, AgentSource::GlobalDefault},
  }};
  for (const auto& [value, source] : levels) {
    if (applies(*value)) return {**value, source};
  }
  return {std::string(ov::kDefaultAgentId), AgentSource::BuiltinDefault};
}

ResolvedAgentId resolve_default_agent_id_full(const AgentIdCandidates& candidates) {
  return resolve_default_agent_id_full(candidates, cached_config()->default_agent_id);
}


namespace {

constexpr std::string_view kNewId = ov::kDefaultAgentId;
constexpr std::string_view kOldId = kLegacyDefaultAgentId;

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void log_rewrite(std::string_view label, std::int64_t rows) {
  if (rows <= 0) return;
  OV_LOG_INFO("agent", "migration", "{}: rewrote {} row(s) agent_id '{}' → '{}'", label, rows, kOldId, kNewId);
}

// Marks an abandoned configuration change: nothing to rewrite, so nothing is saved.
struct NothingToRewrite {};

// Replaces the old default agent id in one slot; true when it did.
bool replace_old_id(std::optional<std::string>& agent_id) {
  if (agent_id != kOldId) return false;
  agent_id = std::string(kNewId);
  return true;
}

bool rewrite_config(AppConfig& config) {
  bool changed = replace_old_id(config.default_agent_id);
  changed |= replace_old_id(config.recap.analysis_agent);
  // The channels' default, every account's agent and the agents of its group, topic and
  // channel entries.
  for_each_channel_agent_id(config.channels, [&](std::optional<std::string>& agent_id) {
    changed |= replace_old_id(agent_id);
  });
  return changed;
}

void rewrite_side_db(std::string_view label, const std::filesystem::path& file, std::string_view table) {
  if (!std::filesystem::exists(file)) return;
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE);
    db->setBusyTimeout(5000);
  } catch (...) {
    std::throw_with_nested(ov::Error(fmt::format("open {} at {}", label, file.string())));
  }
  if (const auto rows = rewrite_agent_id_column(*db, table, "agent_id")) log_rewrite(label, *rows);
}

void rewrite_memory_db() {
  const std::filesystem::path file = ov::memory_db_path();
  if (!std::filesystem::exists(file)) return;
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE);
    db->setBusyTimeout(5000);
  } catch (...) {
    std::throw_with_nested(ov::Error(fmt::format("open memory db at {}", file.string())));
  }
  struct Step {
    const char* table;
    const char* sql;
  };
  constexpr Step kSteps[] = {
      {"memories", "UPDATE memories SET scope_agent_id = ?1 WHERE scope_type = 'agent' AND scope_agent_id = ?2"},
      {"memory_claims", "UPDATE memory_claims SET scope_id = ?1 WHERE scope_type = 'agent' AND scope_id = ?2"},
      {"memory_profile_snapshots",
       "UPDATE memory_profile_snapshots SET scope_id = ?1 WHERE scope_type = 'agent' AND scope_id = ?2"},
  };
  std::int64_t total = 0;
  for (const Step& step : kSteps) {
    if (!session::table_exists_lenient(*db, step.table)) continue;
    SQLite::Statement update(*db, step.sql);
    update.bind(1, std::string(kNewId));
    update.bind(2, std::string(kOldId));
    total += update.exec();
  }
  log_rewrite("memory.db", total);
}

// Replaces "default" in the sub-agent allow and deny lists of every agent definition.
void rewrite_agent_definitions() {
  std::error_code ec;
  std::filesystem::directory_iterator it(ov::agents_dir(), ec);
  if (ec) return;  // no agents directory: nothing to rewrite
  std::size_t files = 0;
  for (const std::filesystem::directory_entry& entry : it) {
    const std::filesystem::path file = entry.path() / "agent.json";
    ov::json::Ordered doc;
    try {
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      std::stringstream text;
      text << in.rdbuf();
      doc = ov::json::parse_ordered(text.str());
    } catch (const std::exception&) {
      continue;  // unreadable definitions are the agent loader's to report
    }
    if (!doc.is_object() || !doc.contains("subagents") || !doc["subagents"].is_object()) continue;
    bool changed = false;
    for (const char* list : {"allowedAgents", "deniedAgents"}) {
      if (!doc["subagents"].contains(list) || !doc["subagents"][list].is_array()) continue;
      for (ov::json::Ordered& id : doc["subagents"][list]) {
        if (id.is_string() && id.get<std::string>() == kOldId) {
          id = std::string(kNewId);
          changed = true;
        }
      }
    }
    if (!changed) continue;
    ov::with_context(fmt::format("write migrated agent.json at {}", file.string()),
                     [&] { ov::atomic_write_preserving_mode(file, doc.dump(2)); });
    ++files;
  }
  if (files > 0) {
    OV_LOG_INFO("agent", "migration", "agents/*/agent.json: rewrote subagents allow/deny in {} file(s) '{}' → '{}'",
                files, kOldId, kNewId);
  }
}

void migrate() {
  const std::filesystem::path root = ov::data_root_dir();
  const std::filesystem::path marker = root / kAgentIdRenameMarker;
  if (std::filesystem::exists(marker)) return;

  // All three renames are attempted so that every conflict is reported at once.
  bool clear = rename_path_if_present(ov::agents_dir() / kOldId, ov::agents_dir() / kNewId);
  clear &= rename_path_if_present(ov::agent_home_dir(kOldId), ov::agent_home_dir(kNewId));
  clear &= rename_path_if_present(ov::plans_dir() / kOldId, ov::plans_dir() / kNewId);
  if (!clear) {
    OV_LOG_WARN("agent", "migration",
                "aborting migration: directory conflict between legacy 'default' and new '{}' agent dirs. Resolve "
                "manually (merge or delete one); rerun the app to retry.",
                kNewId);
    return;
  }

  std::shared_ptr<session::SessionDB> sessions;
  try {
    sessions = session::session_db();
  } catch (const ov::Error&) {
    // No session store in this process: nothing of it to rewrite.
  }
  if (sessions) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kColumns = {{
        {"sessions", "agent_id"},
        {"team_members", "agent_id"},
        {"teams", "lead_agent_id"},
        {"subagent_runs", "parent_agent_id"},
        {"subagent_runs", "child_agent_id"},
        {"projects", "default_agent_id"},
    }};
    auto writer = sessions->lock_writer();
    std::int64_t total = 0;
    for (const auto& [table, column] : kColumns) total += rewrite_agent_id_column(writer.db(), table, column).value_or(0);
    log_rewrite("sessions.db", total);
  }

  std::shared_ptr<ov::logging::LogDb> logs;
  try {
    logs = ov::logging::log_db();
  } catch (const ov::Error&) {
    // No log database in this process.
  }
  if (logs) {
    std::int64_t rows = 0;
    logs->with_connection([&](SQLite::Database& db) {
      SQLite::Statement update(db, "UPDATE logs SET agent_id = ?1 WHERE agent_id = ?2");
      update.bind(1, std::string(kNewId));
      update.bind(2, std::string(kOldId));
      rows = update.exec();
    });
    log_rewrite("logs.db", rows);
  }

  rewrite_side_db("background_jobs.db", ov::background_jobs_db_path(), "background_jobs");
  rewrite_side_db("canvas.db", ov::canvas_db_path(), "canvas_projects");
  rewrite_memory_db();
  rewrite_agent_definitions();

  try {
    // mutate_config takes the write locks, names the autosave copy after category and source,
    // re-reads the file and saves; throwing from the change abandons the save.
    mutate_config("migration", "agent.id_rename", [](AppConfig& config) {
      if (!rewrite_config(config)) throw NothingToRewrite{};
      OV_LOG_INFO("agent", "migration", "config.json: rewrote agent_id '{}' → '{}'", kOldId, kNewId);
    });
  } catch (const NothingToRewrite&) {
  }

  ov::with_context(fmt::format("write migration sentinel {}", marker.string()),
                   [&] { ov::atomic_write_preserving_mode(marker, ""); });
  OV_LOG_INFO("agent", "migration", "renamed default agent id '{}' → '{}' (sentinel: {})", kOldId, kNewId,
              marker.string());
}

}  // namespace

bool rename_path_if_present(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) return true;
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
    OV_LOG_WARN("agent", "migration", "skipping rename: both {} and {} exist; resolve manually", from.string(),
                to.string());
    return false;
  }
  std::filesystem::create_directories(to.parent_path(), ec);  // a failure shows in the rename
  std::filesystem::rename(from, to, ec);
  if (ec) {
    ov::with_context(fmt::format("rename {} → {}", from.string(), to.string()),
                     [&] { throw ov::Error(ec.message()); });
  }
  OV_LOG_INFO("agent", "migration", "renamed {} → {}", from.string(), to.string());
  return true;
}

std::optional<std::int64_t> rewrite_agent_id_column(SQLite::Database& db, std::string_view table,
                                                    std::string_view column) {
  // The names are spliced into the statement, so only plain identifiers pass.
  if (!is_identifier(table) || !is_identifier(column)) {
    throw ov::Error(fmt::format("invalid table or column name `{}`.`{}`", table, column));
  }
  SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 LIMIT 1");
  exists.bind(1, std::string(table));
  if (!exists.executeStep()) return std::nullopt;
  SQLite::Statement update(db, fmt::format("UPDATE {0} SET {1} = ?1 WHERE {1} = ?2", table, column));
  update.bind(1, std::string(kNewId));
  update.bind(2, std::string(kOldId));
  return update.exec();
}

bool rewrite_agent_id_in_json(nlohmann::ordered_json& value) {
  bool changed = false;
  if (value.is_array()) {
    for (auto& element : value) changed |= rewrite_agent_id_in_json(element);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "agent_id" && member.is_string() && member.get<std::string>() == kOldId) {
        member = std::string(kNewId);
        changed = true;
      } else {
        changed |= rewrite_agent_id_in_json(member);
      }
    }
  }
  return changed;
}

void run_default_agent_id_migration() {
  try {
    migrate();
  } catch (const std::exception& e) {
    OV_LOG_ERROR("agent", "migration", "default-agent-id rename migration failed: {}", ov::error_text(e));
  }
}

}  // namespace ov::core
