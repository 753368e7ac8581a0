#include "ov/core/session/session_lookup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace ov::core::session {
namespace {

TEST(WorkingDir, FallsBackFromSessionToDesignToProjectToDefaultWorkspace) {
  ov::testing::TempDataDir data;
  WorkingDirQuery q;
  q.session_id = "s1";
  q.kind = "regular";
  q.working_dir = "  /my/dir ";
  EXPECT_EQ(resolve_working_dir(q), fs::path("  /my/dir "));  // non-blank: unchanged

  q.working_dir = "   ";
  EXPECT_EQ(resolve_working_dir(q), std::nullopt);  // no project, no directory

  q.kind = "design";
  q.design_workspace = [](std::string_view id) { return std::optional<fs::path>("/design/" + std::string(id)); };
  EXPECT_EQ(resolve_working_dir(q), fs::path("/design/s1"));

  q.kind = "regular";
  q.project_id = "p1";
  q.project_working_dir = [](std::string_view) { return std::optional<std::string>("/proj/dir"); };
  EXPECT_EQ(resolve_working_dir(q), fs::path("/proj/dir"));

  for (auto lookup : std::vector<std::function<std::optional<std::string>(std::string_view)>>{
           [](std::string_view) { return std::optional<std::string>(" "); },
           [](std::string_view) -> std::optional<std::string> { throw ov::Error("disk on fire"); },
           nullptr}) {
    q.project_working_dir = lookup;
    const std::optional<fs::path> dir = resolve_working_dir(q);
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
    EXPECT_EQ(dir->filename(), "workspace");
    EXPECT_EQ(dir->string().rfind(data.path().string() + "/", 0), 0u) << *dir;
  }
}

}  // namespace
}  // namespace ov::core::session
