#include "ov/eval_spec/asset_path.hpp"

#include <gtest/gtest.h>

#include "ov/base/error.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::eval_spec {
namespace {

namespace fs = std::filesystem;

// tmp/outside.txt, tmp/suite-other/b.patch, tmp/suite/fixtures/a.patch, and links inside
// the suite: one to the fixture, the others leading out of the suite.
class AssetPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("outside.txt", "secret\n");
    dir_.write("suite/fixtures/a.patch", "patch\n");
    dir_.write("suite-other/b.patch", "other\n");
    fs::create_symlink(dir_.path() / "outside.txt", suite_ / "link-out");
    fs::create_symlink("fixtures/a.patch", suite_ / "link-in");
    fs::create_directory_symlink("..", suite_ / "parent-link");
    // A sibling whose name starts with the suite's: a text prefix test would let it pass.
    fs::create_symlink("../suite-other/b.patch", suite_ / "link-sibling");
    root_ = fs::canonical(dir_.path());
  }

  // The message chain of the error `relative` fails with, outermost first.
  std::vector<std::string> failure(const fs::path& base, std::string_view relative) {
    try {
      resolve_eval_asset_path(base, relative);
    } catch (const std::exception& e) {
      return ov::error_chain(e);
    }
    return {"(resolved)"};
  }

  testing::TempDir dir_;
  fs::path suite_ = dir_.path() / "suite";
  fs::path root_;
};

TEST_F(AssetPathTest, ResolvesPlainPathsToTheCanonicalFile) {
  const fs::path expected = root_ / "suite/fixtures/a.patch";
  for (const char* relative : {"fixtures/a.patch", "fixtures/./a.patch", "fixtures//a.patch", "link-in"}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(resolve_eval_asset_path(suite_, relative), expected);
  }
  // A base given with a symbolic link or a relative spelling resolves the same way.
  fs::create_directory_symlink(suite_, dir_.path() / "suite-alias");
  EXPECT_EQ(resolve_eval_asset_path(dir_.path() / "suite-alias", "fixtures/a.patch"), expected);
}

TEST_F(AssetPathTest, RefusesPathsThatCouldLeaveTheBase) {
  struct Case {
    std::string relative;
    std::string message;
  };
  const std::string not_relative = "eval asset path must be a non-empty relative path: ";
  const std::string parent = "eval asset path may not contain parent/root components: ";
  const Case cases[] = {
      {"", not_relative},
      {"   ", not_relative + "   "},
      {"\t\n", not_relative + "\t\n"},
      {"\xe3\x80\x80", not_relative + "\xe3\x80\x80"},  // U+3000 ideographic space
      {"/etc/passwd", not_relative + "/etc/passwd"},
      {"//x", not_relative + "//x"},
      {"../x", parent + "../x"},
      {"./x", parent + "./x"},
      {".", parent + "."},
      {"a/../../x", parent + "a/../../x"},
      {"fixtures/../fixtures/a.patch", parent + "fixtures/../fixtures/a.patch"},
      {"fixtures/..", parent + "fixtures/.."},
      {"link-out", "eval asset escaped suite directory: " + (root_ / "outside.txt").string()},
      {"parent-link/outside.txt", "eval asset escaped suite directory: " + (root_ / "outside.txt").string()},
      {"link-sibling", "eval asset escaped suite directory: " + (root_ / "suite-other/b.patch").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("relative '" + c.relative + "'");
    EXPECT_EQ(failure(suite_, c.relative), std::vector<std::string>{c.message});
  }
}

TEST_F(AssetPathTest, ReportsMissingFilesWithTheSystemError) {
  const std::string enoent = "No such file or directory (os error 2)";
  EXPECT_EQ(failure(suite_, "missing.txt"),
            (std::vector<std::string>{"canonicalizing eval asset " + (root_ / "suite/missing.txt").string(), enoent}));
  // A leading blank is a relative name, not an absolute path.
  EXPECT_EQ(failure(suite_, " /x"),
            (std::vector<std::string>{"canonicalizing eval asset " + (root_ / "suite/ /x").string(), enoent}));
  // The base is checked before the asset.
  const fs::path missing_base = dir_.path() / "no-such-suite";
  EXPECT_EQ(failure(missing_base, "fixtures/a.patch"),
            (std::vector<std::string>{"canonicalizing eval suite directory " + missing_base.string(), enoent}));
}

}  // namespace
}  // namespace ov::eval_spec
