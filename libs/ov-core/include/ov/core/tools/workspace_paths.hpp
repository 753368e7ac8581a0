// ov/core/tools/workspace_paths.hpp: the path helpers the workspace tools share: normalising a
// tool's path against the working directory, and finding the git work tree of a directory.
//
//   normalize_path("src/../a.cpp", "/w") == "/w/a.cpp"
//   git_toplevel("/w/src")                == "/w"   (when /w/.git exists)
//
// Thread safety: pure functions and read-only file-system lookups; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ov::core::tools {

// A path that starts with "/" (or any path without a working directory) stays as it is;
// another path is joined to `working_dir`. The result is normalised lexically.
std::filesystem::path normalize_path(std::string_view path, const std::optional<std::filesystem::path>& working_dir);

// The root of the git work tree containing `dir`: the nearest directory, from `dir` upwards,
// holding a ".git" entry (a directory, or the file of a linked work tree). Nothing when there
// is none or `dir` does not exist.
std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& dir);

}  // namespace ov::core::tools
