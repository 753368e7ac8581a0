// ov/testing/build_paths.hpp: the paths the build gives a test program, such as its fixture
// folder and the programs it starts.
//   std::filesystem::path(OV_TEST_DATA_DIR) / "config/full_config.json"
//
// The build writes them beside the program, into "<program>.paths" ("NAME=path" lines), not
// into its objects: no object then holds an absolute path of the checkout, and ccache reuses
// the objects when the same sources are built in another folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ov::testing {

// The path the build set under `name`. Throws std::runtime_error when the program's paths
// file cannot be read and std::out_of_range for a name it does not hold. Thread safe.
inline const char* build_path(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> paths = [] {
    const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/exe").string() + ".paths";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read the build paths " + file.string());
    std::map<std::string, std::string, std::less<>> read;
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) read.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return read;
  }();
  const auto found = paths.find(name);
  if (found == paths.end()) throw std::out_of_range("no build path named " + std::string(name));
  return found->second.c_str();
}

}  // namespace ov::testing

// This library's tests/data folder.
#define OV_TEST_DATA_DIR (::ov::testing::build_path("OV_TEST_DATA_DIR"))
// The evaluation program.
#define OV_EVAL_PROGRAM (::ov::testing::build_path("OV_EVAL_PROGRAM"))
// The helper program that the stream-recovery test kills mid-run.
#define OV_STREAM_CRASH_CHILD (::ov::testing::build_path("OV_STREAM_CRASH_CHILD"))
