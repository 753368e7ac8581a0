#include "ov/eval/repository.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"
#include "ov/eval_spec/suite_validation.hpp"

namespace ov::eval {
namespace {

std::filesystem::path canonical_or_throw(const std::filesystem::path& path, std::string context) {
  return ov::with_context(std::move(context), [&] {
    std::error_code ec;
    std::filesystem::path result = std::filesystem::canonical(path, ec);
    if (ec) throw OsError(ec.value());
    return result;
  });
}

std::filesystem::path current_directory() {
  return ov::with_context("reading current directory", [] {
    std::error_code ec;
    std::filesystem::path result = std::filesystem::current_path(ec);
    if (ec) throw OsError(ec.value());
    return result;
  });
}

// Both markers, symbolic links followed; errors while looking count as "not here".
bool holds_repository_markers(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "CMakeLists.txt", ec) &&
         std::filesystem::is_directory(dir / "evals", ec);
}

}  // namespace

std::filesystem::path find_repository_root_from(const std::filesystem::path& start) {
  std::filesystem::path dir = start;
  if (dir.is_relative()) {
    dir = current_directory() / dir;
  }
  while (true) {
    if (holds_repository_markers(dir)) {
      return canonical_or_throw(dir, "canonicalizing repository root");
    }
    // Dropping the last component of "/" (or of a trailing-separator form) changes nothing.
    std::filesystem::path parent = dir.has_relative_path() ? dir.parent_path() : dir;
    if (parent == dir) break;
    dir = std::move(parent);
  }
  throw Error("could not find repository root containing CMakeLists.txt and evals/");
}

std::filesystem::path resolve_repository_root(const std::optional<std::filesystem::path>& root) {
  if (root) return canonical_or_throw(*root, "canonicalizing --root");
  return find_repository_root_from(current_directory());
}

std::filesystem::path evals_dir(const std::filesystem::path& root) { return root / "evals"; }

std::filesystem::path suite_dir(const std::filesystem::path& root, std::string_view suite_id) {
  return evals_dir(root) / "suites" / std::filesystem::path(std::string(suite_id));
}

ov::eval_spec::SuiteManifest load_suite_manifest(const std::filesystem::path& root,
                                                 std::string_view suite_id) {
  // Suite ids also arrive from plan files and command lines: a name that is not an
  // identifier ("../x") must not pick a file outside evals/suites.
  ov::eval_spec::validate_eval_identifier("suite id", suite_id);
  const std::filesystem::path dir = suite_dir(root, suite_id);
  ov::eval_spec::SuiteManifest manifest = ov::eval_spec::read_suite_manifest(dir / "suite.json");
  ov::eval_spec::validate_suite_manifest(manifest, dir);
  if (manifest.id != suite_id) {
    throw Error(fmt::format("suite directory {} contains manifest for {}", suite_id, manifest.id));
  }
  return manifest;
}

}  // namespace ov::eval
