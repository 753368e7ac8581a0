// ov/testing/build_paths.hpp: the paths the build gives a test program, such as its fixture
// folder and the programs it starts.
//   std::filesystem::path(OV_TEST_DATA_DIR) / "config/full_config.json"
//
// They live in one small source that the build generates for each test program, so that no
// other object holds an absolute path of the checkout and ccache can reuse those objects
// when the same sources are built in another folder.
#pragma once

#include <string_view>

namespace ov::testing {

// The path the build set under `name`. Throws std::out_of_range for a name it did not set.
const char* build_path(std::string_view name);

}  // namespace ov::testing

// This library's tests/data folder.
#define OV_TEST_DATA_DIR (::ov::testing::build_path("OV_TEST_DATA_DIR"))
// The evaluation program.
#define OV_EVAL_PROGRAM (::ov::testing::build_path("OV_EVAL_PROGRAM"))
// The helper program that the stream-recovery test kills mid-run.
#define OV_STREAM_CRASH_CHILD (::ov::testing::build_path("OV_STREAM_CRASH_CHILD"))
