// ov/eval_spec/asset_path.hpp: turning the relative asset paths named by suites, scenarios,
// profiles and fixtures into real files that cannot lie outside their base directory.
//
// Thread safety: reads the file system only; any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace ov::eval_spec {

// Resolves `relative` against `base_dir` and returns the canonical absolute path of the
// existing asset. Refuses, in this order and with these messages (paths shown unchanged):
//   - empty or white-space-only text, or text starting with '/':
//       "eval asset path must be a non-empty relative path: <relative>"
//   - a ".." component anywhere, or a leading "." component:
//       "eval asset path may not contain parent/root components: <relative>"
//   - a base directory that cannot be canonicalized (missing, unreadable):
//       "canonicalizing eval suite directory <base_dir>", the system error as cause
//   - an asset that cannot be canonicalized (missing):
//       "canonicalizing eval asset <canonical base>/<relative>", the system error as cause
//   - a canonical asset outside the canonical base (a symbolic link pointing out):
//       "eval asset escaped suite directory: <canonical asset>"
// Throws ov::Error (with the cause nested where there is one).
std::filesystem::path resolve_eval_asset_path(const std::filesystem::path& base_dir,
                                              std::string_view relative);

}  // namespace ov::eval_spec
