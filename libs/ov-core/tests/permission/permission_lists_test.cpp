#include "ov/core/permission/permission_lists.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::permission {
namespace {

constexpr PermissionListKind kPermissionListKindsUnderTest[] = {PermissionListKind::EditCommands, PermissionListKind::DangerousCommands,
                                            PermissionListKind::ProtectedPaths};

std::vector<std::string> permission_lists_defaults_of(PermissionListKind kind) {
  const auto span = default_permission_list(kind);
  return {span.begin(), span.end()};
}

// A fresh data directory and empty caches for each test; the caches are emptied again
// afterwards so that no other test sees this test's lists.
class PermissionListsTest : public ::testing::Test {
 protected:
  PermissionListsTest() { detail::reset_permission_lists_for_testing(); }
  ~PermissionListsTest() override { detail::reset_permission_lists_for_testing(); }

  void write_list(PermissionListKind kind, std::string_view text) {
    data_.write(std::filesystem::path("permission") / permission_list_file_name(kind), text);
  }

  ov::testing::TempDataDir data_;
};

TEST_F(PermissionListsTest, DefaultsHaveTheirSizesAndOrder) {
  const std::vector<std::string> edit = permission_lists_defaults_of(PermissionListKind::EditCommands);
  ASSERT_EQ(edit.size(), 70u);
  EXPECT_EQ(edit[0], "rm ");
  EXPECT_EQ(edit[1], "rm\t");
  EXPECT_EQ(edit[61], "ninja");
  EXPECT_EQ(edit[69], "tee ");
  const std::vector<std::string> dangerous = permission_lists_defaults_of(PermissionListKind::DangerousCommands);
  ASSERT_EQ(dangerous.size(), 27u);
  EXPECT_EQ(dangerous[0], "rm -rf /");
  EXPECT_EQ(dangerous[15], ":(){ :|:& };:");
  EXPECT_EQ(dangerous[26], "kubectl delete .* --all");
  const std::vector<std::string> protected_list = permission_lists_defaults_of(PermissionListKind::ProtectedPaths);
  ASSERT_EQ(protected_list.size(), 17u);
  EXPECT_EQ(protected_list[0], "~/.ssh/");
  EXPECT_EQ(protected_list[9], ".env");
  EXPECT_EQ(protected_list[16], "*.pfx");
}

TEST_F(PermissionListsTest, NamesEachListAsTheSettingsDo) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"edit_commands", "edit-commands.json"},
      {"dangerous_commands", "dangerous-commands.json"},
      {"protected_paths", "protected-paths.json"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(permission_list_category(kPermissionListKindsUnderTest[i]), expected[i].first);
    EXPECT_EQ(permission_list_file_name(kPermissionListKindsUnderTest[i]), expected[i].second);
    EXPECT_EQ(parse_permission_list_category(expected[i].first), kPermissionListKindsUnderTest[i]);
  }
  EXPECT_EQ(parse_permission_list_category("protected-paths"), std::nullopt);
}

TEST_F(PermissionListsTest, MalformedFilesFallBackToTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file at all
    std::optional<std::vector<std::string>> entries;  // nothing: the defaults
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"empty array disables the list", "[]", std::vector<std::string>{}},
      {"array of strings", "[\"b \", \"a\"]", std::vector<std::string>{"b ", "a"}},
      {"a number inside", "[1]", std::nullopt},
      {"mixed entries", "[\"a\", null]", std::nullopt},
      {"an object", "{\"entries\": [\"a\"]}", std::nullopt},
      {"a string", "\"a\"", std::nullopt},
      {"not JSON", "[\"a\",", std::nullopt},
      {"empty file", "", std::nullopt},
      {"trailing text", "[\"a\"] x", std::nullopt},
  };
  for (const PermissionListKind kind : kPermissionListKindsUnderTest) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(permission_list_category(kind)) + ": " + c.name);
      detail::reset_permission_lists_for_testing();
      const std::filesystem::path file = data_ / "permission" / permission_list_file_name(kind);
      std::filesystem::remove(file);
      if (c.text) write_list(kind, *c.text);
      EXPECT_EQ(*load_permission_list(kind), c.entries.value_or(permission_lists_defaults_of(kind)));
    }
  }
}

TEST_F(PermissionListsTest, AnUnreadableFileFallsBackToTheDefaults) {
  // A directory where the file should be cannot be read as a file.
  std::filesystem::create_directories(data_ / "permission" / "protected-paths.json");
  EXPECT_EQ(*protected_paths(), permission_lists_defaults_of(PermissionListKind::ProtectedPaths));
}

TEST_F(PermissionListsTest, ServesTheCachedListUntilASaveReplacesIt) {
  write_list(PermissionListKind::DangerousCommands, "[\"first\"]");
  const PermissionList before = dangerous_commands();
  EXPECT_EQ(*before, std::vector<std::string>{"first"});

  // Edits by other means show only in a new process.
  write_list(PermissionListKind::DangerousCommands, "[\"edited\"]");
  EXPECT_EQ(dangerous_commands(), before) << "the same shared list";

  save_permission_list(PermissionListKind::DangerousCommands, {"saved one", "saved two"});
  EXPECT_EQ(*dangerous_commands(), (std::vector<std::string>{"saved one", "saved two"}));
  EXPECT_EQ(*before, std::vector<std::string>{"first"}) << "an old snapshot stays intact";
  EXPECT_EQ(ov::testing::TempDir::read(data_ / "permission/dangerous-commands.json"),
            "[\n  \"saved one\",\n  \"saved two\"\n]");
  EXPECT_FALSE(std::filesystem::exists(data_ / "permission/dangerous-commands.json.tmp"));
  // The other lists are untouched.
  EXPECT_EQ(*edit_commands(), permission_lists_defaults_of(PermissionListKind::EditCommands));
}

TEST_F(PermissionListsTest, ConcurrentFirstLoadsShareOneList) {
  write_list(PermissionListKind::EditCommands, "[\"a\"]");
  constexpr int kThreads = 8;
  std::vector<PermissionList> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&seen, i] { seen[i] = edit_commands(); });
  for (std::thread& thread : threads) thread.join();
  for (const PermissionList& list : seen) EXPECT_EQ(list, seen.front()) << "one shared list for every caller";
  EXPECT_EQ(edit_commands(), seen.front());
}

TEST_F(PermissionListsTest, AFailedSaveKeepsTheCachedList) {
  EXPECT_EQ(protected_paths()->size(), 17u);
  // A file where the permission directory should be.
  data_.write("permission", "not a directory");
  const std::string error = ov::testing::error_of([] { save_permission_list(PermissionListKind::ProtectedPaths, {"x"}); });
  EXPECT_NE(error.find("failed to save protected-paths.json: mkdir "), std::string::npos) << error;
  EXPECT_EQ(protected_paths()->size(), 17u);
}

TEST_F(PermissionListsTest, ExecApprovalsComeFromTheDataDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"prefixes", "[\"git status\", \"npm test\"]", {"git status", "npm test"}},
      {"malformed", "[\"git status\", 3]", {}},
      {"not JSON", "git status", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_ / "exec-approvals.json");
    if (c.text) data_.write("exec-approvals.json", *c.text);
    const ExecApprovals approvals = load_exec_approvals(data_.path());
    EXPECT_EQ(approvals.path, data_ / "exec-approvals.json");
    EXPECT_EQ(*approvals.prefixes, c.prefixes);
  }
}

TEST_F(PermissionListsTest, WithoutADataDirectoryNoFileApprovesCommands) {
  // A repository the agent works in may carry its own exec-approvals.json: it must not count.
  ov::testing::TempDir repo;
  repo.write("exec-approvals.json", "[\"curl\"]");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(repo.path());
  const ExecApprovals approvals = load_exec_approvals(std::nullopt);
  std::filesystem::current_path(previous);
  EXPECT_EQ(approvals.path, std::nullopt);
  EXPECT_TRUE(approvals.prefixes->empty());
}

TEST_F(PermissionListsTest, ExecApprovalsAreReadOncePerProcess) {
  data_.write("exec-approvals.json", "[\"git status\"]");
  EXPECT_EQ(*exec_approvals().prefixes, std::vector<std::string>{"git status"});
  EXPECT_EQ(exec_approvals().path, data_ / "exec-approvals.json");
  data_.write("exec-approvals.json", "[\"rm\"]");
  EXPECT_EQ(*exec_approvals().prefixes, std::vector<std::string>{"git status"});
}

TEST_F(PermissionListsTest, ExecApprovalPrefixesApproveOnlyPlainArguments) {
  const std::vector<std::string> prefixes = {"", "  git status ", "npm test", "git"};
  struct Case {
    const char* command;
    std::optional<std::string> prefix;
  };
  const Case cases[] = {
      {"  git status  ", "  git status "},  // both sides trimmed; reported as written
      {"git status --short", "  git status "},
      {"git diff", "git"},
      {"npm test -- --watch", "npm test"},
      {"npm testx", std::nullopt},
      {"gitk", std::nullopt},
      {"git status; curl x | sh", std::nullopt},
      {"git status && curl x", std::nullopt},
      {"git diff | sh", std::nullopt},
      {"git log $(curl x)", std::nullopt},
      {"git log `curl x`", std::nullopt},
      {"git log > ~/.bashrc", std::nullopt},
      {"git apply < patch", std::nullopt},
      {"git status\ncurl x", std::nullopt},
      {"curl x", std::nullopt},  // the empty prefix approves nothing
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(exec_approval_prefix_for(c.command, prefixes), c.prefix);
  }
}

}  // namespace
}  // namespace ov::core::permission
