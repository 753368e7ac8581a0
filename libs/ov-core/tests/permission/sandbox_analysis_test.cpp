#include "ov/core/permission/sandbox_analysis.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "ov/testing/temp_dir.hpp"

namespace ov::core::permission {
namespace {

using nlohmann::json;

// A real workspace ("proj", with a "sub" directory) beside a directory outside it, reached
// through a symbolic link so that canonicalisation matters.
class SandboxAnalysisTest : public ::testing::Test {
 protected:
  SandboxAnalysisTest() {
    std::filesystem::create_directories(dir_ / "proj/sub");
    std::filesystem::create_directories(dir_ / "elsewhere");
    std::filesystem::create_directory_symlink(dir_ / "proj", dir_ / "link");
  }

  bool stays_inside(const std::string& command, const json& args = json::object()) {
    return workspace_command_stays_inside(command, args, workspace_);
  }

  ov::testing::TempDir dir_;
  ov::testing::ScopedEnv home_{"HOME", std::string("/home/u")};
  std::string workspace_ = (dir_ / "link").string();
};

TEST_F(SandboxAnalysisTest, AllowsOnlyCommandsWhoseTargetsStayInside) {
  struct Case {
    const char* command;
    bool inside;
  };
  const Case cases[] = {
      {"rm -rf build", true},
      {"rm -rf .", true},
      {"npm install", true},
      {"cp -r src dst", true},
      {"git rm -r old", true},
      {"git checkout -- file", true},
      {"sed -i 's/a/b/' *.txt", true},
      {"echo hi > /workspace/out.txt", true},
      {"echo hi > /workspace", true},
      {"tee \"out dir/f.txt\"", true},
      {"mkdir -p sub/a && touch sub/a/b", true},
      {"OUT=./build/x make", true},
      {"mv a.txt ../b.txt", false},
      {"cp x /etc/x", false},
      {"rm *.log", false},
      {"rm $TMPDIR/x", false},
      {"rm `pwd`/x", false},
      {"cat a >> ../log", false},
      {"touch ~/notes.txt", false},
      {"echo x>../escape", false},
      {"ln -s /etc/passwd ./p", false},
      {"rm -rf sub/../..", false},
      {"chmod 644 (../x)", false},
      {"git add ../other", false},
      {"echo hi > /workspace/../escape", false},
      {"OUT=../x make", false},
      {"cp a \\$HOME/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(stays_inside(c.command), c.inside);
  }
}

TEST_F(SandboxAnalysisTest, TheCwdArgumentMustStayInside) {
  EXPECT_TRUE(stays_inside("rm x", {{"cwd", "sub"}}));
  EXPECT_TRUE(stays_inside("rm ../x", {{"cwd", "sub"}})) << "../x from sub is still in the workspace";
  EXPECT_FALSE(stays_inside("rm ../../x", {{"cwd", "sub"}}));
  EXPECT_FALSE(stays_inside("ls", {{"cwd", (dir_ / "elsewhere").string()}})) << "even a harmless command";
  EXPECT_FALSE(stays_inside("ls", {{"cwd", "missing"}})) << "a directory that does not exist";
  // "/workspace" is the effective directory (the cwd), normalised before it is mapped.
  EXPECT_TRUE(stays_inside("echo a > /workspace/x", {{"cwd", "sub"}}));
  EXPECT_FALSE(stays_inside("echo a > /workspace/../x", {{"cwd", "sub"}}));
}

TEST_F(SandboxAnalysisTest, RefusesWithoutAUsableWorkingDirectory) {
  EXPECT_FALSE(workspace_command_stays_inside("rm x", json::object(), std::nullopt));
  EXPECT_FALSE(workspace_command_stays_inside("rm x", json::object(), (dir_ / "gone").string()));
}

}  // namespace
}  // namespace ov::core::permission
