#include "ov/eval/repository.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/temp_repository.hpp"
#include "ov/base/error.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using ::testing::HasSubstr;
using testing::TempRepository;

// The full "outer: inner" text of what `fn` throws, or "" when it does not throw.
constexpr std::string_view kSuiteManifest = R"({
  "schemaVersion": "eval-suite.v1",
  "id": "SUITE_ID",
  "version": "1",
  "capability": "memory_dreaming",
  "adapter": "dreaming_golden",
  "tiers": ["weekly"],
  "runnerClass": "hosted_linux",
  "networkPolicy": "deny",
  "shards": 1,
  "timeoutSeconds": 60,
  "thresholds": {},
  "cases": [{"id": "first", "tags": []}]
})";

std::string manifest_with_id(std::string_view id) {
  std::string text(kSuiteManifest);
  text.replace(text.find("SUITE_ID"), 8, id);
  return text;
}

TEST(RepositoryRoot, WalksUpFromANestedDirectoryPastASubProject) {
  TempRepository repo;
  repo.add_markers();
  // A sub-project on the way holds CMakeLists.txt but no evals/: it is not the top.
  repo.write("tools/sub/CMakeLists.txt", "project(sub)\n");
  const std::filesystem::path nested = repo.root() / "tools" / "sub" / "src" / "deep";
  std::filesystem::create_directories(nested);

  EXPECT_EQ(find_repository_root_from(nested), repo.root());
  EXPECT_EQ(find_repository_root_from(repo.root()), repo.root());
}

TEST(RepositoryRoot, WalkFromTheCurrentDirectoryWhenNoRootIsGiven) {
  TempRepository repo;
  repo.add_markers();
  const std::filesystem::path nested = repo.root() / "a" / "b" / "c";
  std::filesystem::create_directories(nested);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(nested);
  std::filesystem::path found;
  const std::string error = error_of([&] { found = resolve_repository_root(std::nullopt); });
  std::filesystem::current_path(before);

  EXPECT_EQ(error, "");
  EXPECT_EQ(found, repo.root());
}

TEST(RepositoryRoot, MarkersMustBeAFileAndADirectory) {
  struct Case {
    const char* name;
    void (*arrange)(const TempRepository&);
  };
  const Case cases[] = {
      {"evals is a regular file",
       [](const TempRepository& r) {
         r.write("CMakeLists.txt", "");
         r.write("evals", "not a directory");
       }},
      {"CMakeLists.txt is a directory",
       [](const TempRepository& r) {
         std::filesystem::create_directories(r.root() / "CMakeLists.txt");
         std::filesystem::create_directories(r.root() / "evals");
       }},
      {"evals missing", [](const TempRepository& r) { r.write("CMakeLists.txt", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRepository repo;
    c.arrange(repo);
    std::filesystem::create_directories(repo.root() / "x" / "y");
    EXPECT_EQ(error_of([&] { find_repository_root_from(repo.root() / "x" / "y"); }),
              "could not find repository root containing CMakeLists.txt and evals/");
  }
}

TEST(RepositoryRoot, MarkersReachedThroughSymbolicLinksCount) {
  TempRepository repo;
  repo.write("real/CMakeLists.txt", "");
  std::filesystem::create_directories(repo.root() / "real-evals");
  std::filesystem::create_directories(repo.root() / "top" / "inner");
  std::filesystem::create_symlink(repo.root() / "real" / "CMakeLists.txt",
                                  repo.root() / "top" / "CMakeLists.txt");
  std::filesystem::create_directory_symlink(repo.root() / "real-evals",
                                            repo.root() / "top" / "evals");

  EXPECT_EQ(find_repository_root_from(repo.root() / "top" / "inner"), repo.root() / "top");
}

TEST(RepositoryRoot, ExplicitRootIsCanonicalizedButNotTested) {
  TempRepository repo;  // no markers at all
  std::filesystem::create_directories(repo.root() / "plain");
  std::filesystem::create_directory_symlink(repo.root() / "plain", repo.root() / "link");

  EXPECT_EQ(resolve_repository_root(repo.root() / "link" / "." ), repo.root() / "plain");
  EXPECT_THAT(error_of([&] { resolve_repository_root(repo.root() / "missing"); }),
              ::testing::StartsWith("canonicalizing --root: No such file or directory"));
}

TEST(RepositoryLayout, SuiteDirectoryIsJoinedUnchecked) {
  const std::filesystem::path root = "/repo";
  EXPECT_EQ(evals_dir(root), std::filesystem::path("/repo/evals"));
  EXPECT_EQ(suite_dir(root, "dreaming"), std::filesystem::path("/repo/evals/suites/dreaming"));
}

TEST(LoadSuiteManifest, ReadsAndValidatesTheSuiteOfTheRequestedId) {
  TempRepository repo;
  repo.add_markers();
  repo.write("evals/suites/dreaming/suite.json", manifest_with_id("dreaming"));

  const ov::eval_spec::SuiteManifest manifest = load_suite_manifest(repo.root(), "dreaming");
  EXPECT_EQ(manifest.id, "dreaming");
  ASSERT_EQ(manifest.cases.size(), 1u);
  EXPECT_EQ(manifest.cases[0].id, "first");
}

TEST(LoadSuiteManifest, RefusesBrokenOrForeignManifests) {
  TempRepository repo;
  repo.add_markers();
  repo.write("evals/suites/a/suite.json", manifest_with_id("b"));
  repo.write("evals/suites/bad-json/suite.json", "{\"schemaVersion\": ");
  std::string unsupported = manifest_with_id("old");
  unsupported.replace(unsupported.find("eval-suite.v1"), 13, "eval-suite.v0");
  repo.write("evals/suites/old/suite.json", unsupported);
  // A manifest outside evals/suites that a crafted id would reach.
  repo.write("evals/suite.json", manifest_with_id("outside"));

  const std::string suites = (repo.root() / "evals" / "suites").string();
  struct Case {
    const char* suite;
    std::string starts_with;
  };
  const Case cases[] = {
      {"a", "suite directory a contains manifest for b"},
      {"bad-json", "parsing JSON " + suites + "/bad-json/suite.json: EOF while parsing a value"},
      {"missing", "reading JSON " + suites + "/missing/suite.json"},
      {"old", "suite old has unsupported schemaVersion"},
      {"..", "suite id must contain only ASCII letters, numbers, '-' or '_': .."},
      {"a/../../", "suite id must contain only ASCII letters, numbers, '-' or '_'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    EXPECT_THAT(error_of([&] { load_suite_manifest(repo.root(), c.suite); }),
                ::testing::StartsWith(c.starts_with));
  }
}

}  // namespace
}  // namespace ov::eval
