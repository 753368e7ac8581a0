#include "ov/core/session/session_lookup.hpp"

#include <exception>
#include <memory>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/text.hpp"
#include "ov/core/session/project_store.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace fs = std::filesystem;

namespace ov::core::session {

std::optional<fs::path> resolve_working_dir(const WorkingDirQuery& query) {
  if (query.working_dir && !is_ascii_blank(*query.working_dir)) return fs::path(*query.working_dir);
  if (query.kind == "design" && query.design_workspace) {
    if (std::optional<fs::path> dir = query.design_workspace(query.session_id)) return dir;
  }
  if (!query.project_id) return std::nullopt;
  const std::string& project_id = *query.project_id;
  if (query.project_working_dir) {
    try {
      const std::optional<std::string> dir = query.project_working_dir(project_id);
      if (dir && !is_ascii_blank(*dir)) return fs::path(*dir);
    } catch (const std::exception& e) {
      OV_LOG_WARN("session", "resolve_working_dir", "project {} lookup failed, falling back to default workspace: {}",
                  project_id, ov::error_text(e));
    }
  }
  try {
    const fs::path dir = project_workspace_dir(project_id);
    fs::create_directories(dir);
    return dir;
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "ensure_workspace", "failed to create default workspace for project {}: {}", project_id,
                ov::error_text(e));
    return std::nullopt;
  }
}

std::optional<fs::path> session_working_dir(const SessionMeta& session) {
  WorkingDirQuery query;
  query.session_id = session.id;
  query.kind = session.kind;
  query.working_dir = session.working_dir;
  query.project_id = session.project_id;
  if (std::shared_ptr<SessionDB> store = project_store()) {
    query.project_working_dir = [store](std::string_view project_id) -> std::optional<std::string> {
      std::optional<ProjectRecord> project = get_project(*store, project_id);
      if (!project) return std::nullopt;
      return project->working_dir;
    };
  }
  return resolve_working_dir(query);
}

std::optional<SessionMeta> lookup_session(std::optional<std::string_view> session_id) {
  if (!session_id) return std::nullopt;
  std::shared_ptr<SessionDB> db = project_store();  // nullptr until start-up published it
  if (!db) return std::nullopt;
  try {
    return db->get_session(*session_id);
  } catch (const std::exception&) {
    // Best effort by contract: callers that need the error read the session themselves.
    return std::nullopt;
  }
}

std::optional<fs::path> session_working_dir(std::optional<std::string_view> session_id) {
  const std::optional<SessionMeta> meta = lookup_session(session_id);
  if (!meta) return std::nullopt;
  return session_working_dir(*meta);
}

}  // namespace ov::core::session
