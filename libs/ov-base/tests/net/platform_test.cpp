#include "ov/base/platform.hpp"

#include <gtest/gtest.h>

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
