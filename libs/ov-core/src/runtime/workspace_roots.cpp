#include "ov/core/runtime/workspace_roots.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "ov/base/text.hpp"

namespace fs = std::filesystem;

namespace ov::core {
namespace {


// The components of `p` without empty ones (a trailing separator yields an empty one).
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const std::vector<fs::path> a = components(path);
  const std::vector<fs::path> b = components(prefix);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

[[noreturn]] void refuse(const std::string& message) { throw WorkspaceFileError::invalid(message); }

}  // namespace

fs::path workspace_relative_path(const fs::path& root, std::string_view relative) {
  std::string_view text = trim_ascii_space(relative);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  if (text.find('\0') != std::string_view::npos) refuse("invalid path");
  const fs::path rel(text);
  if (rel.has_root_path()) refuse("path must be relative");
  fs::path joined = root;
  bool first = true;
  for (const fs::path& part : rel) {
    if (part == "..") refuse("path escapes workspace");
    if (part == ".") {
      if (first) refuse("path must not contain '.'");
    } else if (!part.empty()) {
      joined /= part;
    }
    first = false;
  }
  return joined;
}

void ensure_inside_workspace(const fs::path& root, const fs::path& candidate) {
  if (!starts_with_components(candidate, root)) refuse("path outside workspace");
}

fs::path resolve_workspace_read_path(const fs::path& root, std::string_view relative) {
  const fs::path joined = workspace_relative_path(root, relative);
  std::error_code ec;
  const fs::path real = fs::canonical(joined, ec);
  if (ec) refuse("path not found");
  ensure_inside_workspace(root, real);
  return real;
}

fs::path resolve_workspace_write_path(const WorkspaceWriteTarget& target, std::string_view relative) {
  switch (target.access) {
    case WorkspaceWriteAccess::Enabled:
      refuse("workspace writes are enabled");
    case WorkspaceWriteAccess::RemoteWritesDisabled:
      refuse("remote file writes are disabled; enable filesystem.allowRemoteWrites to allow them");
    case WorkspaceWriteAccess::ReadOnlyView:
      refuse("this view is read-only");
    case WorkspaceWriteAccess::ArchivedProject:
      refuse("this project is archived and read-only");
    case WorkspaceWriteAccess::Writable:
      break;
  }
  fs::path current = workspace_relative_path(target.root, relative);
  std::vector<fs::path> missing;  // components below the deepest existing ancestor, innermost first
  std::error_code ec;
  fs::path real = fs::canonical(current, ec);
  while (ec) {
    if (!current.has_filename() || !current.has_parent_path() || current.parent_path() == current) {
      refuse("invalid path");
    }
    // A link that resolves to nothing would be followed by the write to wherever it points;
    // its target cannot be checked, so it is refused rather than written through.
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(current, link_ec))) refuse("path outside workspace");
    missing.push_back(current.filename());
    current = current.parent_path();
    real = fs::canonical(current, ec);
  }
  if (!missing.empty() && !fs::is_directory(real, ec)) refuse("a path component is not a directory");
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
  ensure_inside_workspace(target.root, real);
  return real;
}

std::string workspace_display_path(const fs::path& root, const fs::path& path) {
  if (!starts_with_components(path, root)) return "";
  const std::vector<fs::path> all = components(path);
  fs::path rest;
  for (std::size_t i = components(root).size(); i < all.size(); ++i) rest /= all[i];
  std::string text = rest.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

WorkspaceWriteTarget resolve_knowledge_workspace_root(const KnowledgeRootResolver* resolver, std::string_view request) {
  if (resolver == nullptr || !*resolver) refuse(std::string("knowledge") + " root resolver not registered");
  const WorkspaceRoot found = (*resolver)(request);
  std::error_code ec;
  const fs::path root = fs::canonical(found.root, ec);
  if (ec) refuse("cannot resolve workspace root '" + found.root.string() + "': " + ec.message());
  if (!fs::is_directory(root, ec)) refuse("workspace root is not a directory: " + root.string());
  return {root, found.flag ? WorkspaceWriteAccess::ReadOnlyView : WorkspaceWriteAccess::Writable};
}

ProjectFolderScope parse_project_folder_scope(std::string_view scope) {
  std::string_view parts[3];
  std::string_view rest = scope;
  for (std::string_view& part : parts) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) refuse("invalid project folder scope");
    part = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  ProjectFolderScope out{std::string(parts[0]), std::string(parts[1]), 0, std::string(rest)};
  std::string_view index = parts[2];
  if (index.starts_with('+')) index.remove_prefix(1);
  const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), out.index);
  if (index.empty() || ec != std::errc() || end != index.data() + index.size() || out.base_id.empty() ||
      out.folder_path.empty()) {
    refuse("invalid project folder scope");
  }
  return out;
}

fs::path match_project_folder_root(const ProjectFolderScope& scope, const std::vector<std::string>& linked_dirs,
                                   const fs::path& project_root, const std::optional<fs::path>& session_working_dir) {
  if (scope.index < linked_dirs.size() && linked_dirs[scope.index] == scope.folder_path) {
    return linked_dirs[scope.index];
  }
  if (scope.base == "session" && scope.index == linked_dirs.size() && project_root == fs::path(scope.folder_path) &&
      (!session_working_dir || *session_working_dir != project_root)) {
    return project_root;
  }
  refuse("project folder is no longer attached");
}

}  // namespace ov::core
