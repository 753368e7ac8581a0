// A fresh temporary directory that serves as OV_DATA_DIR while the object lives; the
// previous value of OV_DATA_DIR comes back and the directory is removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ov/base/ids.hpp"

namespace ov::testing {

class TempDataDir {
 public:
  TempDataDir()
      : path_(std::filesystem::temp_directory_path() / ("ov-test-" + ov::new_uuid_v4())) {
    std::filesystem::create_directories(path_);
    if (const char* old = ::getenv("OV_DATA_DIR")) previous_ = old;
    ::setenv("OV_DATA_DIR", path_.c_str(), 1);
  }
  ~TempDataDir() {
    if (previous_) {
      ::setenv("OV_DATA_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("OV_DATA_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// Sets (or, with nullopt, unsets) one environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace ov::testing
