#include "ov/base/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "net/net_test_support.hpp"

namespace ov {
namespace {

using net_test::TempDir;
using net_test::write_script;

TEST(SanitizePathComponent, ReplacesEveryUnsafeCharacterOnce) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"../a b", "___a_b"},
      {"\xc3\xa9", "_"},                   // one accented letter, two bytes
      {"a\xe2\x82\xac" "b", "a_b"},         // euro sign, three bytes
      {"\xf0\x9f\x98\x80", "_"},           // four-byte emoji
      {"Plan-2024_v1", "Plan-2024_v1"},
      {"", ""},
      {"/etc/passwd", "_etc_passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitize_path_component(c.input), c.expected);
  }
}

TEST(WorkflowModeText, ParsesAliasesAndFallsBackToOff) {
  struct Case {
    const char* input;
    std::optional<WorkflowMode> expected;
  };
  const Case cases[] = {
      {"  Ultra  ", WorkflowMode::Duzozuder}, {"duzozuder", WorkflowMode::Duzozuder},
      {"ENABLED", WorkflowMode::On},          {"on", WorkflowMode::On},
      {"disable", WorkflowMode::Off},         {"off", WorkflowMode::Off},
      {"yes", std::nullopt},                  {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_workflow_mode(c.input), c.expected);
    EXPECT_EQ(parse_workflow_mode_or_off(c.input), c.expected.value_or(WorkflowMode::Off));
  }
  EXPECT_EQ(to_string(WorkflowMode::Duzozuder), "duzozuder");
}

TEST(FindExecutable, SearchesPathInOrderAndSkipsNonExecutables) {
  TempDir first, second;
  write_script(second.path(), "tool", "exit 0");
  std::ofstream(first.path() / "tool") << "not executable";  // mode 0644: skipped
  std::filesystem::create_directory(first.path() / "dir-tool");
  const std::string path = first.path().string() + ":" + second.path().string();

  EXPECT_EQ(find_executable_in("tool", path), second.path() / "tool");
  EXPECT_EQ(find_executable_in("dir-tool", path), std::nullopt);
  EXPECT_EQ(find_executable_in("missing", path), std::nullopt);
  EXPECT_EQ(find_executable_in("", path), std::nullopt);
  // A name with a slash is a path, not a PATH search.
  EXPECT_EQ(find_executable_in((second.path() / "tool").string(), ""), second.path() / "tool");
  EXPECT_EQ(find_executable_in("./tool", path), std::nullopt);
  EXPECT_TRUE(find_executable("sh").has_value());
}

// Makes `dir` the working directory while it lives; the previous one is restored after.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(FindExecutable, EmptyPathEntriesDoNotMeanTheCurrentDirectory) {
  TempDir cwd, elsewhere;
  write_script(cwd.path(), "ov-cwd-tool", "echo from-cwd");
  write_script(elsewhere.path(), "ov-elsewhere-tool", "echo from-elsewhere");
  ScopedCurrentDir in_cwd(cwd.path());
  const std::string other = elsewhere.path().string();

  struct Case {
    std::string path_value;
    const char* name;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"", "ov-cwd-tool", std::nullopt},
      {":", "ov-cwd-tool", std::nullopt},
      {"::", "ov-cwd-tool", std::nullopt},
      {":/usr/bin:/bin", "ov-cwd-tool", std::nullopt},  // leading
      {"/usr/bin:/bin:", "ov-cwd-tool", std::nullopt},  // trailing
      {"/usr/bin::/bin", "ov-cwd-tool", std::nullopt},  // in the middle
      {":" + other + ":", "ov-cwd-tool", std::nullopt},
      // Non-empty entries around empty ones are still searched, in order.
      {"::" + other + "::", "ov-elsewhere-tool", elsewhere.path() / "ov-elsewhere-tool"},
      // An explicit "." is a deliberate choice and keeps its meaning.
      {".", "ov-cwd-tool", cwd.path() / "ov-cwd-tool"},
      {"/usr/bin:.", "ov-cwd-tool", cwd.path() / "ov-cwd-tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=\"" + c.path_value + "\" " + c.name);
    std::optional<std::filesystem::path> found = find_executable_in(c.name, c.path_value);
    if (found) found = found->lexically_normal();  // "." gives ".../dir/./name"
    EXPECT_EQ(found, c.expected);
  }

  // The process's own PATH goes through the same lookup, and so does running a tool.
  net_test::ScopedEnv path("PATH", ":/usr/bin::/bin:");
  EXPECT_EQ(find_executable("ov-cwd-tool"), std::nullopt);
  EXPECT_EQ(run_command_stdout("ov-cwd-tool", {}), std::nullopt);
  EXPECT_TRUE(find_executable("sh").has_value());
}

TEST(RunCommandStdout, AnswersOnlyForACleanExitWithText) {
  TempDir dir;
  net_test::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  write_script(dir.path(), "answer", "echo \"  $1 $2 \"; echo noise >&2");
  write_script(dir.path(), "fails", "echo partial; exit 3");
  write_script(dir.path(), "blank", "printf '  \\n\\t'");
  write_script(dir.path(), "binary", "printf 'a\\377b'");
  write_script(dir.path(), "reads", "cat; echo done");

  EXPECT_EQ(run_command_stdout("answer", {"two words", "x"}), "two words x");
  EXPECT_EQ(run_command_stdout("fails", {}), std::nullopt);
  EXPECT_EQ(run_command_stdout("blank", {}), std::nullopt);
  EXPECT_EQ(run_command_stdout("binary", {}), std::nullopt);
  EXPECT_EQ(run_command_stdout("no-such-tool-here", {}), std::nullopt);
  // Standard input is the null device, so a reader does not wait for input.
  EXPECT_EQ(run_command_stdout("reads", {}), "done");
}

}  // namespace
}  // namespace ov
