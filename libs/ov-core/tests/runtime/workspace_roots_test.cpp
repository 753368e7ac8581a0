#include "ov/core/runtime/workspace_roots.hpp"

#include <gtest/gtest.h>

#include "ov/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace ov::core {
namespace {

// The message of the WorkspaceFileError `fn` throws, "" when it returns.
template <class F>
std::string refusal(F&& fn) {
  try {
    fn();
    return "";
  } catch (const WorkspaceFileError& e) {
    EXPECT_EQ(e.kind(), WorkspaceFileError::Kind::Invalid);
    return e.what();
  }
}

class WorkspacePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("ws/notes/a.md", "a");
    dir_.write("ws/readme.md", "r");
    dir_.write("outside/secret.txt", "s");
    fs::create_symlink(dir_ / "outside", root_ / "out-link");
    fs::create_symlink(dir_ / "outside/secret.txt", root_ / "secret-link");
    fs::create_symlink("notes", root_ / "notes-link");
    fs::create_symlink(dir_ / "outside/missing.txt", root_ / "dangling");
    dir_.write("ws-sibling/x.md", "x");
  }
  ov::testing::TempDir dir_;
  fs::path root_ = dir_ / "ws";
};

TEST_F(WorkspacePaths, RelativePathsAreJoinedOrRefused) {
  struct Case {
    std::string input;
    std::string joined;  // relative to the root; unused when refused
    const char* error;
  };
  const Case cases[] = {
      {"notes/a.md", "notes/a.md", ""},
      {"/notes/a.md", "notes/a.md", ""},
      {"  //notes/a.md \n", "notes/a.md", ""},
      {"notes/./a.md", "notes/a.md", ""},
      {"", "", ""},
      {"../x", "", "path escapes workspace"},
      {"a/../b", "", "path escapes workspace"},
      {"a/..", "", "path escapes workspace"},
      {"./x", "", "path must not contain '.'"},
      {std::string("a\0b", 3), "", "invalid path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.input + "]");
    fs::path joined;
    EXPECT_EQ(refusal([&] { joined = workspace_relative_path(root_, c.input); }), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(joined, c.joined.empty() ? root_ : root_ / c.joined);
    }
  }
}

TEST_F(WorkspacePaths, ReadsResolveLinksBeforeTheContainmentCheck) {
  struct Case {
    const char* input;
    const char* real;  // relative to the temp dir
    const char* error;
  };
  const Case cases[] = {
      {"notes/a.md", "ws/notes/a.md", ""},
      {"notes-link/a.md", "ws/notes/a.md", ""},
      {"secret-link", "", "path outside workspace"},
      {"out-link/secret.txt", "", "path outside workspace"},
      {"notes/missing.md", "", "path not found"},
      {"dangling", "", "path not found"},
      {"../ws-sibling/x.md", "", "path escapes workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    fs::path real;
    EXPECT_EQ(refusal([&] { real = resolve_workspace_read_path(root_, c.input); }), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(real, dir_ / c.real);
    }
  }
}

TEST_F(WorkspacePaths, WritesResolveUnderTheRealLocationOfTheDeepestExistingAncestor) {
  struct Case {
    const char* input;
    const char* real;  // relative to the temp dir
    const char* error;
  };
  const Case cases[] = {
      {"readme.md", "ws/readme.md", ""},
      {"new/dir/file.md", "ws/new/dir/file.md", ""},
      {"notes-link/b.md", "ws/notes/b.md", ""},
      {"readme.md/x", "", "a path component is not a directory"},
      {"out-link/new.txt", "", "path outside workspace"},
      {"secret-link", "", "path outside workspace"},
      {"dangling", "", "path outside workspace"},
      {"../outside/new.txt", "", "path escapes workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    fs::path real;
    EXPECT_EQ(refusal([&] { real = resolve_workspace_write_path({root_, WorkspaceWriteAccess::Writable}, c.input); }),
              c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(real, dir_ / c.real);
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "new")) << "the check must not create anything";
}

TEST_F(WorkspacePaths, WritesAreRefusedInEveryStateButWritable) {
  struct Case {
    WorkspaceWriteAccess access;
    const char* error;
  };
  const Case cases[] = {
      {WorkspaceWriteAccess::Enabled, "workspace writes are enabled"},
      {WorkspaceWriteAccess::RemoteWritesDisabled,
       "remote file writes are disabled; enable filesystem.allowRemoteWrites to allow them"},
      {WorkspaceWriteAccess::ReadOnlyView, "this view is read-only"},
      {WorkspaceWriteAccess::ArchivedProject, "this project is archived and read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(refusal([&] { resolve_workspace_write_path({root_, c.access}, "readme.md"); }), c.error);
  }
}

TEST_F(WorkspacePaths, ContainmentAndDisplayCompareWholeComponents) {
  EXPECT_EQ(refusal([&] { ensure_inside_workspace(root_, dir_ / "ws-sibling/x.md"); }), "path outside workspace");
  EXPECT_EQ(refusal([&] { ensure_inside_workspace(root_, root_ / "notes"); }), "");
  EXPECT_EQ(refusal([&] { ensure_inside_workspace(root_, root_); }), "");
  EXPECT_EQ(workspace_display_path(root_, root_ / "notes/a.md"), "notes/a.md");
  EXPECT_EQ(workspace_display_path(root_, dir_ / "ws-sibling/x.md"), "");
  EXPECT_EQ(workspace_display_path(root_, root_), "");
}

TEST_F(WorkspacePaths, KnowledgeRootIsCanonicalAndCarriesItsReadOnlyFlag) {
  EXPECT_EQ(refusal([&] { resolve_knowledge_workspace_root(nullptr, "kb"); }), "knowledge root resolver not registered");
  const KnowledgeRootResolver via_link = [&](std::string_view) { return WorkspaceRoot{dir_ / "ws/notes-link", true}; };
  const WorkspaceWriteTarget t = resolve_knowledge_workspace_root(&via_link, "kb");
  EXPECT_EQ(t.root, root_ / "notes");
  EXPECT_EQ(t.access, WorkspaceWriteAccess::ReadOnlyView);
  const KnowledgeRootResolver file = [&](std::string_view) { return WorkspaceRoot{root_ / "readme.md", false}; };
  EXPECT_EQ(refusal([&] { resolve_knowledge_workspace_root(&file, "kb"); }),
            "workspace root is not a directory: " + (root_ / "readme.md").string());
  const KnowledgeRootResolver missing = [&](std::string_view) { return WorkspaceRoot{root_ / "nope", false}; };
  EXPECT_EQ(refusal([&] { resolve_knowledge_workspace_root(&missing, "kb"); }).rfind("cannot resolve workspace root '", 0), 0u);
}

TEST(ProjectFolderScope, ParsesFourPartsAndMatchesTheAttachedFolder) {
  const ProjectFolderScope s = parse_project_folder_scope("project:p1:0:/home/u/data");
  EXPECT_EQ(s.base, "project");
  EXPECT_EQ(s.base_id, "p1");
  EXPECT_EQ(s.index, 0u);
  EXPECT_EQ(s.folder_path, "/home/u/data");
  EXPECT_EQ(parse_project_folder_scope("session:s1:+2:C:/a:b").folder_path, "C:/a:b");

  const char* bad[] = {"project:p1:0", "project::0:/x", "project:p1::/x", "project:p1:0:", "project:p1:-1:/x",
                       "project:p1:1x:/x", "project:p1:99999999999999999999:/x", "project:p1:+:/x"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(refusal([&] { parse_project_folder_scope(text); }), "invalid project folder scope");
  }

  const std::vector<std::string> linked = {"/home/u/data", "/srv/other"};
  EXPECT_EQ(match_project_folder_root(s, linked, "/p/root", std::nullopt), "/home/u/data");
  // After the user detaches the folder the same scope no longer resolves.
  EXPECT_EQ(refusal([&] { match_project_folder_root(s, {"/srv/other"}, "/p/root", std::nullopt); }),
            "project folder is no longer attached");
  // A session scope one past the linked folders names the project's own root, unless that is
  // already the session's own directory.
  const ProjectFolderScope own = parse_project_folder_scope("session:s1:2:/p/root");
  EXPECT_EQ(match_project_folder_root(own, linked, "/p/root", fs::path("/elsewhere")), "/p/root");
  EXPECT_EQ(refusal([&] { match_project_folder_root(own, linked, "/p/root", fs::path("/p/root")); }),
            "project folder is no longer attached");
  EXPECT_EQ(refusal([&] { match_project_folder_root(parse_project_folder_scope("project:p1:2:/p/root"), linked, "/p/root",
                                                    std::nullopt); }),
            "project folder is no longer attached");
}

}  // namespace
}  // namespace ov::core
