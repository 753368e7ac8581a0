// ov/eval/repository.hpp: the source repository that holds the evaluation assets, and
// the suite manifests inside it.
//
// The repository top is the directory that holds both a regular file "CMakeLists.txt"
// and a directory "evals" (symbolic links followed). Layout under the canonical root:
//   evals/                       evals_dir(root)
//   evals/suites/<id>/           suite_dir(root, id)
//   evals/suites/<id>/suite.json the suite's manifest (eval-suite.v1)
//
// Thread safety: any thread; resolve_repository_root(nullopt) reads the process-wide
// current directory, so it sees whatever another thread last set there.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "ov/eval_spec/suite_manifest.hpp"

namespace ov::eval {

// With `root` (the --root option): its canonical absolute path, not tested for the
// markers ("canonicalizing --root" over the system error when it does not exist).
// Without: walks up from the current directory ("reading current directory") to the
// first directory holding both markers and returns it canonicalized ("canonicalizing
// repository root"); throws "could not find repository root containing CMakeLists.txt
// and evals/" when no directory up to the file-system root does.
std::filesystem::path resolve_repository_root(const std::optional<std::filesystem::path>& root);

// Same walk, starting at `start` instead of the current directory.
std::filesystem::path find_repository_root_from(const std::filesystem::path& start);

// root/"evals".
std::filesystem::path evals_dir(const std::filesystem::path& root);

// root/"evals"/"suites"/suite_id, unchanged (the id is not checked here).
std::filesystem::path suite_dir(const std::filesystem::path& root, std::string_view suite_id);

// Reads suite_dir(root, id)/"suite.json" ("reading JSON <path>" / "parsing JSON <path>"),
// validates it against the suite directory (the validator's first failing rule), and
// refuses a manifest whose id is not `suite_id` exactly: "suite directory <suite_id>
// contains manifest for <manifest id>".
ov::eval_spec::SuiteManifest load_suite_manifest(const std::filesystem::path& root,
                                                 std::string_view suite_id);

}  // namespace ov::eval
