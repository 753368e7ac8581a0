#include "ov/core/session/project_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/session_db.hpp"

namespace ov::core::session {
namespace {

using ov::sqlite::optional_text;

std::vector<std::string> parse_linked_dirs(std::string_view project_id, const std::string& text) {
  std::vector<std::string> dirs;
  try {
    const nlohmann::json value = nlohmann::json::parse(text);
    if (!value.is_array()) throw ov::Error("not an array");
    for (const nlohmann::json& item : value) {
      if (!item.is_string()) throw ov::Error("an entry is not a string");
      dirs.push_back(item.get<std::string>());
    }
  } catch (const std::exception& e) {
    throw ov::Error(fmt::format("project {} has unreadable linked directories: {}", project_id, ov::error_text(e)));
  }
  return dirs;
}

}  // namespace

std::optional<ProjectRecord> get_project(SessionDB& db, std::string_view project_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement query(reader.db(),
                          "SELECT id, name, description, color, default_agent_id, default_model_id, created_at, "
                          "updated_at, archived, logo, working_dir, linked_dirs_json, sort_order "
                          "FROM projects WHERE id = ?1");
  query.bind(1, std::string(project_id));
  if (!query.executeStep()) return std::nullopt;
  ProjectRecord project;
  project.id = query.getColumn(0).getString();
  project.name = query.getColumn(1).getString();
  project.description = optional_text(query.getColumn(2));
  project.color = optional_text(query.getColumn(3));
  project.default_agent_id = optional_text(query.getColumn(4));
  project.default_model_id = optional_text(query.getColumn(5));
  project.created_at = query.getColumn(6).getInt64();
  project.updated_at = query.getColumn(7).getInt64();
  project.archived = query.getColumn(8).getInt64() != 0;
  project.logo = optional_text(query.getColumn(9));
  project.working_dir = optional_text(query.getColumn(10));
  project.linked_dirs = parse_linked_dirs(project_id, query.getColumn(11).getString());
  project.sort_order = query.getColumn(12).getInt64();
  return project;
}

std::shared_ptr<SessionDB> project_store() {
  try {
    return session_db();
  } catch (const ov::Error&) {
    return nullptr;  // not published yet
  }
}

}  // namespace ov::core::session
