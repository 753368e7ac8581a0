// ov/core/runtime/workspace_root_resolvers.hpp: the roots of session and project workspaces,
// read from the process's session and project stores, and the process-wide slot that hands
// the four root resolvers to the features that list and edit workspace files.
//
//   WorkspaceRoot root = ov::core::session_workspace_root(session_id);   // throws WorkspaceFileError
//
// init_runtime installs the resolvers once; a knowledge library that wired nothing leaves the
// knowledge entry empty, and the knowledge lookup then fails with its "not registered" text.
// Thread safety: any thread.
#pragma once

#include <functional>
#include <string_view>

#include "ov/core/runtime/workspace_roots.hpp"

namespace ov::core {

// The root of a session's workspace (its working directory) with the project's archived flag.
// Invalid "session has no working directory", "session not found"; Internal for store failures
// and "project db not initialized".
WorkspaceRoot session_workspace_root(std::string_view session_id);
// A project's root: its working directory when set, else its default workspace (created).
// Internal "project db not initialized" or a read error; Invalid "project not found".
WorkspaceRoot project_workspace_root(std::string_view project_id);
// The root a project folder scope names (see parse_project_folder_scope).
WorkspaceRoot project_folder_workspace_root(std::string_view scope);

using WorkspaceRootResolver = std::function<WorkspaceRoot(std::string_view id)>;

// The four resolvers, in their fixed order.
struct WorkspaceRootResolvers {
  KnowledgeRootResolver knowledge;  // empty until the knowledge library registers one
  WorkspaceRootResolver session;
  WorkspaceRootResolver project;
  WorkspaceRootResolver project_folder;
};

// The core's resolvers with the given knowledge entry.
WorkspaceRootResolvers core_workspace_root_resolvers(KnowledgeRootResolver knowledge = {});

// Fills the slot "workspace_root_resolvers" once. A second call keeps the first resolvers,
// reports the duplicate and returns false.
bool install_workspace_root_resolvers(WorkspaceRootResolvers resolvers);
// The installed resolvers, or nullptr before start-up installed them.
const WorkspaceRootResolvers* workspace_root_resolvers();

}  // namespace ov::core
