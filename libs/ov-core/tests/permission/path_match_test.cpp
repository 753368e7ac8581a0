#include "ov/core/permission/path_match.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "ov/testing/temp_dir.hpp"

namespace ov::core::permission {
namespace {

// Every test that expands "~" pins the home directory.
class PathMatchTest : public ::testing::Test {
 protected:
  ov::testing::ScopedEnv home_{"HOME", std::string("/home/u")};
};

TEST_F(PathMatchTest, ExpandsTildeOnlyAtTheStart) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"~", "/home/u"},           {"~/.ssh/id_rsa", "/home/u/.ssh/id_rsa"}, {"~/", "/home/u/"},
      {"~user/x", "~user/x"},     {"a/~/b", "a/~/b"},                       {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expand_tilde(c.in), c.out);
  }
}

TEST_F(PathMatchTest, SubstringSearchFoldsOnlyAsciiLetters) {
  struct Case {
    const char* haystack;
    const char* needle;
    bool found;
  };
  const Case cases[] = {
      {"RM -r build", "rm ", true},  {"farm x", "rm ", true},    {"rmdir x", "rm ", false},
      {"ninja-build", "ninja", true}, {"abc", "", true},          {"ab", "abc", false},
      {"ÄRM x", "ärm", false},       // no Unicode case folding: Ä and ä differ
      {"x\tRM\ty", "rm\t", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
    EXPECT_EQ(contains_ignore_ascii_case(c.haystack, c.needle), c.found);
  }
}

TEST_F(PathMatchTest, CommandPatternsKnowOnlyDotStar) {
  struct Case {
    const char* command;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"delete from users where 1=1", "DELETE FROM .* WHERE 1", true},
      {"DD IF=/tmp/img OF=/dev/disk2", "dd if=.* of=/dev/", true},
      {"dd of=/dev/sda if=/tmp/img", "dd if=.* of=/dev/", false},  // order matters
      {"rm  -rf /", "rm -rf /", false},                            // nothing is normalised
      {"sudo rm -rf /", "rm -rf /", true},
      {"kubectl delete pods --all", "kubectl delete .* --all", true},
      {"kubectl delete --all", "kubectl delete .* --all", false},  // " --all" needs its own space
      {"echo a.b", "a.b", true},
      {"echo axb", "a.b", false},  // "." alone is literal
      {"anything", ".*", true},    // only empty pieces
      {"x $HOME", "$HOME", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " / " + c.pattern);
    EXPECT_EQ(command_matches_pattern(c.command, c.pattern), c.matches);
  }
}

TEST_F(PathMatchTest, GlobsMatchTheWholeTextWithoutOverlap) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"*", "", true},          {"*", "any/thing", true},   {"a*a", "a", false},      {"a*a", "aa", true},
      {"*.key", "x.KEY", false}, {"*.key", "/x/y.key", true}, {"*secret*", "/a/secrets.json", true},
      {"a?c", "abc", false},    {"a?c", "a?c", true},        {"abc", "abc", true},     {"abc", "abcd", false},
      {"/srv/*/y", "/srv/x/y", true}, {"/srv/*/y", "/srv/x/z", false}, {"a*b*c", "a-c-b", false},
      {"a*b*c", "axbyc", true}, {"**", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches);
  }
}

TEST_F(PathMatchTest, NormalisesPathsTextually) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/a/../../b/./c/", "/b/c"},
      {"../x/../../y", "../../y"},
      {"./", "."},
      {"", "."},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"/..", "/"},
      {"a/b/../..", "."},
      {"x/.orvo-agent/plans/../../README.md", "x/README.md"},
      {"a/\xff/b", "a/\xEF\xBF\xBD/b"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_path_lexically(c.in), c.out);
  }
}

TEST_F(PathMatchTest, NormalisingNeverFollowsSymbolicLinks) {
  ov::testing::TempDir dir;
  std::filesystem::create_directories(dir / "real/inner");
  std::filesystem::create_directory_symlink(dir / "real/inner", dir / "link");
  // Through the file system, link/.. would be real; lexically it is the directory itself.
  EXPECT_EQ(normalize_path_lexically((dir / "link/../x").string()), (dir / "x").string());
}

TEST_F(PathMatchTest, ResolvesAgainstTheWorkingDirectory) {
  struct Case {
    const char* path;
    std::optional<std::string> working_dir;
    const char* out;
  };
  const Case cases[] = {
      {"src/../main.c", std::string("/srv/app"), "/srv/app/main.c"},
      {"/etc/hosts", std::string("/srv/app"), "/etc/hosts"},
      {"notes.txt", std::string("~/w"), "/home/u/w/notes.txt"},
      {"../../..", std::string("/srv/app"), "/"},
      {"a/./b", std::nullopt, "a/b"},
      {"~/x", std::string("/w"), "/w/~/x"},  // the path's own "~" is the caller's job
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<std::string_view> wd =
        c.working_dir ? std::optional<std::string_view>(*c.working_dir) : std::nullopt;
    EXPECT_EQ(resolve_permission_path(c.path, wd), c.out);
  }
}

TEST_F(PathMatchTest, PathWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* prefix;
    bool within;
  };
  const Case cases[] = {
      {"/proj/app", "/proj/app/", true},   {"/proj/apple", "/proj/app", false}, {"/proj/app/src/x", "/proj/app", true},
      {"/work", "/proj/app", false},       {"/srv/x/y", "/srv/*/y", true},       {"/anything", "/", true},
      {"relative", "/", false},            {"/data/a/cache", "/data/*/cache", true},
      {"/data/a/cache/x", "/data/*/cache", false}, {"/data/a/b", "/data/*", true},
      {"/data/a/cache/", "/data/*/cache/", true},  // trailing slashes go before the glob too
      {"C:\\w\\x", "C:\\w\\", false},      // backslashes are trimmed, never separators inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.prefix);
    EXPECT_EQ(path_within(c.path, c.prefix), c.within);
  }
}

TEST_F(PathMatchTest, MatchesProtectedPathsByPatternForm) {
  const std::vector<std::string> patterns = {"~/.ssh/",  "/etc/",  ".env",  ".env.*",  "*secret*",
                                             "*.pem",    "/usr/local/etc", "~/.aws/config"};
  struct Case {
    const char* path;
    std::optional<std::string> pattern;
  };
  const Case cases[] = {
      {"/home/u/.ssh", "~/.ssh/"},
      {"/home/u/.ssh/id_rsa", "~/.ssh/"},
      {"/home/u/.sshx", std::nullopt},
      {"/etc", "/etc/"},
      {"/etcetera", std::nullopt},
      {"/repo/.env", ".env"},
      {"/repo/.envrc", std::nullopt},
      {"/app/.env.local", ".env.*"},
      {"/repo/config/secrets.json", "*secret*"},
      {"/x/server.pem", "*.pem"},
      {"/x/server.PEM", std::nullopt},
      {"/usr/local/etc/nginx.conf", "/usr/local/etc"},
      {"/home/u/.aws/config", "~/.aws/config"},
      {"/home/u/.aws/configs", std::nullopt},
      // The first matching entry in list order is the one reported.
      {"/etc/secret.pem", "/etc/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(match_protected_path(c.path, patterns), c.pattern);
  }
}

TEST_F(PathMatchTest, FindsThePathLikeWordsOfACommand) {
  struct Case {
    const char* command;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", {"/home/u/.ssh/id_rsa"}},
      {"cat notes.txt", {"notes.txt"}},
      {"ls -la", {}},
      {"cat 'a b/c'", {"b/c'"}},
      {"cat \"./x/../y\"", {"y"}},
      {"cp  a/b\u00a0c.d", {"a/b", "c.d"}},  // Unicode white space splits too
      {"echo ~", {"/home/u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(command_path_tokens(c.command), c.tokens);
  }
}

TEST_F(PathMatchTest, PicksEachToolsPathArgument) {
  using nlohmann::json;
  struct Case {
    const char* tool;
    json args;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"read", {{"path", "~/a"}}, "/home/u/a"},
      {"write", {{"file_path", "b"}}, "b"},
      {"edit", {{"path", "a"}, {"file_path", "b"}}, "a"},
      {"edit", {{"path", 3}, {"file_path", "b"}}, std::nullopt},  // present but not a string: no fallback
      {"lsp", {{"file_path", "c"}}, "c"},
      {"feishu_drive_upload_media", {{"file_path", "x"}}, std::nullopt},
      {"feishu_drive_download_media", {{"path", "x"}}, "x"},
      {"loop_watch", {{"spec", {{"path", "/w"}}}}, "/w"},
      {"loop_watch", {{"path", "/w"}}, std::nullopt},
      {"exec", {{"cwd", "~/repo"}, {"command", "ls"}}, "/home/u/repo"},
      {"apply_patch", {{"cwd", "/w"}}, "/w"},
      {"web_fetch", {{"path", "/x"}}, std::nullopt},
      {"read", json::array({"path"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(tool_path_argument(c.tool, c.args), c.path);
  }
}

TEST_F(PathMatchTest, ReadsThePathsOfAPatch) {
  const std::string patch =
      "*** Begin Patch\r\n"
      "*** Update File: src/a.rs\r\n"
      "*** Move to: src/b.rs\n"
      "  *** Add File:   ~/notes/x.md  \n"
      "*** Delete File: ./old/../gone.txt\n"
      "+*** Add File: not/a/header\n"
      "*** Update File: src/a.rs\n"
      "*** End Patch";
  EXPECT_EQ(apply_patch_paths(patch),
            (std::vector<std::string>{"src/a.rs", "src/b.rs", "/home/u/notes/x.md", "gone.txt", "src/a.rs"}));
}

TEST_F(PathMatchTest, EditedPathsResolveAgainstTheWorkingDirectory) {
  using nlohmann::json;
  struct Case {
    const char* tool;
    json args;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"write", {{"path", "src/../a.c"}}, {"/w/a.c"}},
      {"edit", {{"file_path", "/etc/hosts"}}, {"/etc/hosts"}},
      {"apply_patch", {{"input", "*** Add File: x\n*** Update File: /y/z\n"}}, {"/w/x", "/y/z"}},
      {"apply_patch", {{"input", 5}}, {}},
      {"read", {{"path", "a"}}, {}},
      {"write", json::object(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(edited_paths(c.tool, c.args, "/w"), c.paths);
  }
}

TEST_F(PathMatchTest, SafePrefixNeedsAWordBoundaryAndPlainArguments) {
  struct Case {
    const char* command;
    const char* prefix;
    bool approved;
  };
  const Case cases[] = {
      {"git status", "git status", true},
      {"git status --short", "git status", true},
      {"git status\t-s", "git status", true},
      {"git statusx", "git status", false},
      {"gitk", "git", false},
      {"git status-evil", "git status", false},
      {"npm run build", "npm run ", true},  // a prefix ending in white space is its own boundary
      {"git status; curl x | sh", "git status", false},
      {"git status && rm -rf ~", "git status", false},
      {"git status || true", "git status", false},
      {"git log $(rm -rf ~)", "git log", false},
      {"git log `id`", "git log", false},
      {"git log > /etc/passwd", "git log", false},
      {"git log < /dev/zero", "git log", false},
      {"git log\nrm -rf ~", "git log", false},
      {"git log\r\nrm -rf ~", "git log", false},
      {"git log $HOME", "git log", true},  // a plain variable runs nothing
      {"cd x; ls", "cd x;", true},        // what the prefix itself holds was approved as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " / " + c.prefix);
    EXPECT_EQ(command_has_safe_prefix(c.command, c.prefix), c.approved);
  }
}

}  // namespace
}  // namespace ov::core::permission
