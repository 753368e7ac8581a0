// A scratch directory that can list what it holds. Shared by the fs, process and rt tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "ov/testing/temp_dir.hpp"

namespace ov::test {

class ScratchDir : public ov::testing::TempDir {
 public:
  // Names of the entries directly in `dir` (sorted), to prove nothing was left behind.
  static std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

inline std::string read_file(const std::filesystem::path& file) { return ov::testing::TempDir::read(file); }

inline void write_file(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace ov::test
