// Helpers of the net module's tests: small executable scripts that stand in for desktop
// tools, and the shared temporary directory and environment helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ov/testing/temp_dir.hpp"

namespace ov::net_test {

using ov::testing::ScopedEnv;
using ov::testing::TempDir;

// Writes an executable shell script `name` into `dir`.
inline std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body) {
  const auto file = dir / name;
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
  return file;
}

}  // namespace ov::net_test
