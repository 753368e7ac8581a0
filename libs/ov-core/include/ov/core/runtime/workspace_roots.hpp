// ov/core/runtime/workspace_roots.hpp: workspace roots and the guards on paths inside them.
//
// Features that list, read, write or delete files in a workspace (a session's, a project's, a
// folder attached to a project, the knowledge notes) take relative paths from outside. Every
// such path goes through these guards: it may not leave its root through "..", an absolute
// form or a symbolic link, and writes are refused in read-only and remote situations.
//
//   std::filesystem::path file = ov::core::resolve_workspace_read_path(root, "notes/a.md");
//   std::filesystem::path dest = ov::core::resolve_workspace_write_path(
//       {root, ov::core::WorkspaceWriteAccess::Writable}, "new/dir/file.md");
//
// Failures throw WorkspaceFileError. Nothing is created by the path checks.
// Thread safety: free functions, any thread; they read the file system as it is when called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/error.hpp"

namespace ov::core {

// The error of the workspace guards. Invalid: the request is refused (the message is for
// the user). Internal: a store failed. code() is "invalid" or "internal".
class WorkspaceFileError : public ov::CodedError {
 public:
  enum class Kind { Invalid, Internal };
  static WorkspaceFileError invalid(const std::string& message) { return {Kind::Invalid, message}; }
  static WorkspaceFileError internal(const std::string& message) { return {Kind::Internal, message}; }
  Kind kind() const noexcept { return kind_; }

 private:
  WorkspaceFileError(Kind kind, const std::string& message)
      : CodedError(kind == Kind::Invalid ? "invalid" : "internal", message), kind_(kind) {}
  Kind kind_;
};

// What a root resolver returns: the root directory and one flag (for session and project
// roots: the project is archived; for the knowledge root: the view is read-only).
struct WorkspaceRoot {
  std::filesystem::path root;
  bool flag = false;
};

// Whether and how a workspace may be written, in this order.
enum class WorkspaceWriteAccess {
  Enabled,                // writes enabled, but no root resolved
  RemoteWritesDisabled,   // a remote caller while remote writes are off
  ReadOnlyView,
  ArchivedProject,
  Writable,
};

struct WorkspaceWriteTarget {
  std::filesystem::path root;
  WorkspaceWriteAccess access = WorkspaceWriteAccess::Enabled;
};

// `relative` under `root`: surrounding white space trimmed, leading '/' removed (an absolute
// path is taken relative to the root). Throws Invalid "invalid path" (NUL byte), "path must not
// contain '.'" (a leading "." component), "path escapes workspace" (any ".." component). An
// empty path gives the root. Interior "." components are dropped.
std::filesystem::path workspace_relative_path(const std::filesystem::path& root, std::string_view relative);

// Throws Invalid "path outside workspace" unless `candidate` lies at or below `root`,
// compared component by component (so /a/bc is not inside /a/b).
void ensure_inside_workspace(const std::filesystem::path& root, const std::filesystem::path& candidate);

// The canonical path (symbolic links resolved) of an existing entry under `root`, which must
// be canonical. Throws Invalid "path not found", or "path outside workspace" when a link
// leads out of the root.
std::filesystem::path resolve_workspace_read_path(const std::filesystem::path& root, std::string_view relative);

// The path to write for `relative`: an existing target at its real location, a new one under
// the real location of its deepest existing ancestor. Refused states throw their fixed texts
// ("this view is read-only", ...); then "invalid path", "a path component is not a
// directory", "path outside workspace" (also for a dangling symbolic link, whose target
// could lie anywhere).
std::filesystem::path resolve_workspace_write_path(const WorkspaceWriteTarget& target, std::string_view relative);

// `path` relative to `root` with '/' separators, or "" when the path is not below the root.
std::string workspace_display_path(const std::filesystem::path& root, const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// Knowledge root

// The knowledge root resolver installed by the knowledge library: given the request, the
// notes root and whether the view is read-only. Throws WorkspaceFileError.
using KnowledgeRootResolver = std::function<WorkspaceRoot(std::string_view request)>;

// The write target of the knowledge notes. `resolver` null (not registered) gives
// "knowledge root resolver not registered"; its root is canonicalised ("cannot resolve
// workspace root '<root>': <error>") and must be a directory ("workspace root is not a
// directory: <root>"); the flag makes it a read-only view, else writable.
WorkspaceWriteTarget resolve_knowledge_workspace_root(const KnowledgeRootResolver* resolver, std::string_view request);

// ---------------------------------------------------------------------------------------
// Project folder scopes: "<base>:<base id>:<index>:<folder path>", split at the first three
// colons only (the folder path may hold colons).

struct ProjectFolderScope {
  std::string base;     // "project" or "session" (checked by the resolver)
  std::string base_id;  // the project's or the session's id
  std::uint64_t index = 0;
  std::string folder_path;
};

// Throws Invalid "invalid project folder scope" for a missing part, an index that is not a
// decimal number (an optional leading '+') or does not fit, an empty base id or folder path.
ProjectFolderScope parse_project_folder_scope(std::string_view scope);

// The root a parsed scope names in its project: the linked directory at `index` when it
// equals the folder path exactly; for base "session" with index == the number of linked
// directories, the project's own root when it equals the folder path and differs from the
// session's working directory. Anything else throws Invalid "project folder is no longer
// attached".
std::filesystem::path match_project_folder_root(const ProjectFolderScope& scope,
                                                const std::vector<std::string>& linked_dirs,
                                                const std::filesystem::path& project_root,
                                                const std::optional<std::filesystem::path>& session_working_dir);

}  // namespace ov::core
