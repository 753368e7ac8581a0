// Test helpers: starting the real orvo-agent-eval program with
// chosen arguments, environment and standard streams, waiting for it with a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ov/testing/temp_dir.hpp"

namespace ov::eval::testing {

using ov::testing::TempDir;

// What happens to the program's standard output.
enum class StdoutMode {
  Capture,     // a pipe read by the test
  Closed,      // descriptor 1 not open at all
  BrokenPipe,  // a pipe whose reading end is already closed
};

struct ProgramOptions {
  std::vector<std::string> args;  // without the program name
  // Variables to set (a value) or remove (nullopt) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  StdoutMode stdout_mode = StdoutMode::Capture;
  std::chrono::milliseconds deadline{10'000};
};

struct ProgramRun {
  int status = -1;  // exit status; 128 + signal number when a signal ended it
  bool timed_out = false;  // killed by the helper at the deadline
  std::string standard_output;
  std::string standard_error;
};

// Starts the program in a process group of its own (so that a group kill stays inside it),
// with standard input on /dev/null, and waits until it ends or the deadline passes.
ProgramRun run_program(const ProgramOptions& options);

// The path of the built program.
std::filesystem::path program_path();

}  // namespace ov::eval::testing
