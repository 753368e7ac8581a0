// Test helper: a small evaluation repository in a temporary directory, with the
// repository's own JSON Schemas, two tier policies, two suites and a version lock that
// matches them. Tests then change one thing and look at what the commands say.
//
// Suites: "alpha" (coding_fixture_patch, weekly and release, 2 shards, suite timeout 600,
// cases a1 with asset cases/a1.txt and its own timeout 120, a2 with asset cases/a2.txt)
// and "beta" (memory_retrieval_scale, weekly only, 3 shards, one case b1 without asset).
// The weekly policy names alpha then beta; the release policy names alpha.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/program_runner.hpp"

namespace ov::eval::testing {

class EvalRepository {
 public:
  EvalRepository();

  const std::filesystem::path& root() const { return dir_.path(); }

  // Writes `text` to root/relative, creating directories.
  void write(const std::string& relative, std::string_view text) const;
  void write_json(const std::string& relative, const nlohmann::json& value) const;
  nlohmann::json read_json(const std::string& relative) const;

  // Recomputes the version lock from the current policies and suites.
  void lock_current_content() const;

 private:
  TempDir dir_;
};

// The product version of this checkout (package.json's "version").
std::string package_version();

// A 40-digit commit reference.
inline const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

}  // namespace ov::eval::testing
