// Test support: a scratch repository in a fresh temporary directory, removed at the end.
#pragma once

#include <filesystem>
#include <string>

#include "ov/testing/temp_dir.hpp"

namespace ov::eval::testing {

// A scratch directory that tests make into a repository with add_markers().
class TempRepository : public ov::testing::TempDir {
 public:
  const std::filesystem::path& root() const { return path(); }

  // Both repository markers at root/relative.
  void add_markers(const std::filesystem::path& relative = {}) const {
    write(relative / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\n");
    std::filesystem::create_directories(root() / relative / "evals");
  }
};

// Reads a whole file as bytes.
inline std::string read_file_bytes(const std::filesystem::path& path) { return ov::testing::TempDir::read(path); }

}  // namespace ov::eval::testing
