#include "ov/core/runtime/workspace_root_resolvers.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "ov/base/paths.hpp"
#include "ov/core/runtime/core_hooks.hpp"
#include "ov/core/session/project_store.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_lookup.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/base/text.hpp"

namespace fs = std::filesystem;

namespace ov::core {
namespace {

std::shared_ptr<session::SessionDB> open_project_store() {
  std::shared_ptr<session::SessionDB> store = session::project_store();
  if (!store) throw WorkspaceFileError::internal("project db not initialized");
  return store;
}

std::optional<session::ProjectRecord> read_project(session::SessionDB& store, std::string_view project_id) {
  try {
    return session::get_project(store, project_id);
  } catch (const std::exception& e) {
    throw WorkspaceFileError::internal(ov::error_text(e));
  }
}

std::optional<session::SessionMeta> read_session(std::string_view session_id) {
  try {
    return session::session_db()->get_session(session_id);
  } catch (const std::exception& e) {
    throw WorkspaceFileError::internal(ov::error_text(e));
  }
}

// The project's own root: its working directory, else its default workspace (created).
fs::path project_root_of(const session::ProjectRecord& project) {
  if (project.working_dir && !is_ascii_blank(*project.working_dir)) return fs::path(*project.working_dir);
  try {
    const fs::path dir = ov::project_workspace_dir(project.id);
    fs::create_directories(dir);
    return dir;
  } catch (const std::exception& e) {
    throw WorkspaceFileError::invalid(ov::error_text(e));
  }
}

}  // namespace

WorkspaceRoot session_workspace_root(std::string_view session_id) {
  std::optional<fs::path> dir = session::session_working_dir(session_id);
  if (!dir) throw WorkspaceFileError::invalid("session has no working directory");
  const std::optional<session::SessionMeta> meta = read_session(session_id);
  if (!meta) throw WorkspaceFileError::invalid("session not found");
  bool archived = false;
  if (meta->project_id) {
    std::shared_ptr<session::SessionDB> store = open_project_store();
    if (std::optional<session::ProjectRecord> project = read_project(*store, *meta->project_id)) {
      archived = project->archived;
    }
  }
  return {*dir, archived};
}

WorkspaceRoot project_workspace_root(std::string_view project_id) {
  std::shared_ptr<session::SessionDB> store = open_project_store();
  const std::optional<session::ProjectRecord> project = read_project(*store, project_id);
  if (!project) throw WorkspaceFileError::invalid("project not found");
  return {project_root_of(*project), project->archived};
}

WorkspaceRoot project_folder_workspace_root(std::string_view scope_text) {
  const ProjectFolderScope scope = parse_project_folder_scope(scope_text);
  std::string project_id;
  std::optional<fs::path> session_dir;
  if (scope.base == "project") {
    project_id = scope.base_id;
  } else if (scope.base == "session") {
    const std::optional<session::SessionMeta> meta = read_session(scope.base_id);
    if (!meta) throw WorkspaceFileError::invalid("session not found");
    if (!meta->project_id) throw WorkspaceFileError::invalid("session is not attached to a project");
    project_id = *meta->project_id;
    session_dir = session::session_working_dir(*meta);
  } else {
    throw WorkspaceFileError::invalid("invalid base scope for project folder");
  }
  std::shared_ptr<session::SessionDB> store = open_project_store();
  const std::optional<session::ProjectRecord> project = read_project(*store, project_id);
  if (!project) throw WorkspaceFileError::invalid("project not found");
  // The project's own root matters only for the session form that names it.
  const bool names_own_root = scope.base == "session" && scope.index == project->linked_dirs.size();
  const fs::path own_root = names_own_root ? project_root_of(*project) : fs::path();
  return {match_project_folder_root(scope, project->linked_dirs, own_root, session_dir), project->archived};
}

WorkspaceRootResolvers core_workspace_root_resolvers(KnowledgeRootResolver knowledge) {
  return {std::move(knowledge), session_workspace_root, project_workspace_root, project_folder_workspace_root};
}

namespace {
std::mutex g_resolvers_mutex;
std::unique_ptr<const WorkspaceRootResolvers> g_resolvers;  // written once, under the mutex
}  // namespace

bool install_workspace_root_resolvers(WorkspaceRootResolvers resolvers) {
  {
    std::lock_guard lock(g_resolvers_mutex);
    if (!g_resolvers) {
      g_resolvers = std::make_unique<const WorkspaceRootResolvers>(std::move(resolvers));
      return true;
    }
  }
  report_duplicate_hook_registration("workspace_root_resolvers", "workspace root resolvers");
  return false;
}

const WorkspaceRootResolvers* workspace_root_resolvers() {
  std::lock_guard lock(g_resolvers_mutex);
  return g_resolvers.get();
}

}  // namespace ov::core
