// Path helpers shared by the workspace tools.
#include "ov/core/tools/workspace_paths.hpp"

#include <system_error>

namespace ov::core::tools {

std::filesystem::path normalize_path(std::string_view path, const std::optional<std::filesystem::path>& working_dir) {
  std::filesystem::path p(path);
  if (!path.starts_with('/') && working_dir) p = *working_dir / p;
  return p.lexically_normal();
}

std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path current = std::filesystem::weakly_canonical(dir, ec);
  if (ec || !std::filesystem::is_directory(current, ec)) return std::nullopt;
  while (true) {
    if (std::filesystem::exists(current / ".git", ec)) return current;
    std::filesystem::path parent = current.parent_path();
    if (parent == current || parent.empty()) return std::nullopt;
    current = std::move(parent);
  }
}

}  // namespace ov::core::tools
