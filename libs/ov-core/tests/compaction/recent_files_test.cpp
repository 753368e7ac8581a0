#include "ov/core/compaction/recent_files.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ov::core::compaction {
namespace {

using RecentJson = nlohmann::json;

TEST(RecentFilesTest, ReadsFileToolCallsOfEveryShapeInOrderOfLatestUse) {
  const std::vector<RecentJson> items = {
      {{"role", "assistant"},
       {"tool_calls",
        {{{"id", "c1"}, {"function", {{"name", "edit"}, {"arguments", R"({"path":"src/a.cpp"})"}}}},
         {{"id", "c2"}, {"function", {{"name", "exec"}, {"arguments", R"({"path":"ignored"})"}}}},
         {{"id", "c3"}, {"function", {{"name", "write"}, {"arguments", "not RecentJson"}}}}}}},
      {{"type", "function_call"}, {"name", "read"}, {"call_id", "c4"}, {"arguments", R"({"file_path":"/abs/b.h"})"}},
      {{"role", "assistant"},
       {"content", {{{"type", "tool_use"}, {"id", "c5"}, {"name", "write"}, {"input", {{"path", "src/a.cpp"}}}}}}},
      {{"role", "user"}, {"content", "edit src/c.cpp please"}},
  };
  EXPECT_EQ(recover_recent_files_after_compaction(items), (std::vector<std::string>{"/abs/b.h", "src/a.cpp"}));
}

}  // namespace
}  // namespace ov::core::compaction
