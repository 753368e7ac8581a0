// The command line of orvo-agent-eval: the command tree with its help texts, and the
// conversion of a parse into ov::eval::Cli. CLI11 stays inside cli.cpp.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "ov/eval/command_line.hpp"

namespace ov::eval::app {

// The process must end without running a command: help or version (status 0, text for
// standard output) or a usage error (status 2, text for standard error).
struct CommandLineStop {
  int status = 0;
  std::string standard_output;
  std::string standard_error;
};

// Parses `args` (args[0] is the program name) without printing or exiting.
std::variant<Cli, CommandLineStop> parse_command_line(const std::vector<std::string>& args);

// parse_command_line on the process arguments; prints a stop's texts and throws
// ov::eval::CommandLineExit with its status.
Cli parse_cli(int argc, char** argv);

}  // namespace ov::eval::app
