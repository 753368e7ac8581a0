// ov/core/permission/permission_lists.hpp: the three user-editable permission lists (edit
// commands, dangerous commands, protected paths), their built-in defaults and process-wide
// caches, and the exec approvals file with its safe command-prefix test.
//
//   PermissionList list = dangerous_commands();   // shared, immutable snapshot
//   for (const std::string& pattern : *list) ...
//
//   if (auto prefix = exec_approval_prefix_for(command, *exec_approvals().prefixes))
//     ...  // approved without asking: `command` is `prefix` plus harmless arguments
//
// The lists live as JSON arrays of strings in {data}/permission/: "edit-commands.json",
// "dangerous-commands.json", "protected-paths.json". A missing, unreadable or malformed
// file (anything but an array of strings), or no data directory at all, gives the list's
// defaults; an empty array is a valid empty list. A list is read once per process and then
// served from its cache until save_permission_list replaces it.
//
// Thread safety: every function may be called from any thread. Each list's cache has its
// own reader-writer lock, held only to copy the shared pointer; a snapshot stays valid while
// the cache is replaced.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core::permission {

// A shared, immutable list of entries, in list order. Never null.
using PermissionList = std::shared_ptr<const std::vector<std::string>>;

enum class PermissionListKind { EditCommands, DangerousCommands, ProtectedPaths };

// The settings category: "edit_commands", "dangerous_commands", "protected_paths".
std::string_view permission_list_category(PermissionListKind kind);
// The kind of a settings category, or nothing for another text.
std::optional<PermissionListKind> parse_permission_list_category(std::string_view category);
// The file name in the permission directory: "edit-commands.json", ...
std::string_view permission_list_file_name(PermissionListKind kind);
// The built-in entries of the list, in order (70 edit commands, 27 dangerous commands, 17
// protected paths). Entries are used exactly as written, spaces included.
std::span<const std::string> default_permission_list(PermissionListKind kind);

// The current list of that kind: the cached one, else the file's (or the defaults) stored
// in the cache first. Never fails.
PermissionList load_permission_list(PermissionListKind kind);
PermissionList edit_commands();
PermissionList dangerous_commands();
PermissionList protected_paths();

// Writes `entries` as pretty-printed JSON (two-space indentation) to the list's file
// through "<name>.json.tmp" and a rename, creating the permission directory, then makes
// them the cached list. Throws ov::Error "failed to save <file>" with the failing step
// ("mkdir <dir>", "write <tmp>", "rename <tmp> → <file>") as its cause; the cache is then
// unchanged.
void save_permission_list(PermissionListKind kind, std::vector<std::string> entries);

// The exec approvals: command prefixes that the exec approval step accepts without asking.
struct ExecApprovals {
  // "exec-approvals.json" in the data directory; nothing when there is no data directory
  // (then there are no prefixes: a file in the current directory must never approve).
  std::optional<std::filesystem::path> path;
  // Never null; empty when the file is missing, unreadable or not an array of strings.
  std::shared_ptr<const std::vector<std::string>> prefixes;
};

// Reads the exec approvals of one data directory (nothing: no data directory). Never fails.
ExecApprovals load_exec_approvals(const std::optional<std::filesystem::path>& data_dir);

// The process-wide exec approvals, read once on the first call from the data directory of
// that moment and kept for the life of the process (a copy of the shared value).
ExecApprovals exec_approvals();

// The first prefix (in list order) that approves `command`, or nothing. The command's
// surrounding white space is trimmed; a prefix approves it when, after trimming the
// prefix's own surrounding white space (an empty prefix approves nothing):
//   - the command begins with the prefix and the prefix ends at a word boundary (the
//     command ends there or continues with white space): "git status" approves
//     "git status --short" but not "git statusx" nor "git status-evil";
//   - the rest of the command after the prefix holds none of ";" "&" "|" "$(" "`" "<" ">"
//     nor a line break, so that "git status; curl x | sh" or "git log $(rm -rf ~)" is not
//     approved by "git status" / "git log".
std::optional<std::string> exec_approval_prefix_for(std::string_view command, std::span<const std::string> prefixes);

namespace detail {
// Test support only: empties the three list caches and the exec approvals, so that the
// next call reads the files of the current OV_DATA_DIR again.
void reset_permission_lists_for_testing();
}  // namespace detail

}  // namespace ov::core::permission
