// ov/core/system_prompt/environment_scan.hpp: the environment part of a system prompt: the
// local date and the top-level entries of the working directory and of linked project
// directories.
//
//   std::optional<std::string> text = run_environment_scan({.working_dir = "/w"});
//
// Blocking (it lists directories and runs `date`); callers run it on the blocking pool.
// Thread safety: any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov::core::system_prompt {

// Entries listed per directory at most; the rest is counted in one line.
inline constexpr std::size_t kEnvironmentEntryLimit = 200;

struct EnvironmentScanInputs {
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::filesystem::path> linked_project_dirs;
};

// The local date (from "date +%Y-%m-%d %Z"), then "# Files in Working Directory" with the
// working directory's top-level entries (directories end with "/"), then "# Files in Linked
// Project Directories" with each linked directory's entries. Unreadable directories and a
// failing `date` are left out; nothing when no part remains.
std::optional<std::string> run_environment_scan(const EnvironmentScanInputs& inputs);

}  // namespace ov::core::system_prompt
