// ov/base/platform.hpp: small platform-facing utilities: finding an executable on PATH,
// running a desktop tool and reading its answer, building a shell command, turning an
// outside name into a safe path component, and reading a session's workflow mode.
//
// None of these report errors: a tool that cannot be started or answers nothing useful
// gives nullopt. Thread safety: no state; every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// The full path of the executable a PATH lookup finds, or nullopt. A bare name is looked
// up in the directories of PATH in order (empty entries are skipped: unlike a shell, they
// do not mean the current directory; an explicit "." does) and the first regular file with
// execute permission wins; a name containing '/' is checked as
// a path, relative to the current directory when not absolute.
std::optional<std::filesystem::path> find_executable(std::string_view name);
// The same lookup against an explicit PATH value.
std::optional<std::filesystem::path> find_executable_in(std::string_view name,
                                                        std::string_view path_value);

// Runs `program` (looked up on PATH) with `args`, standard input from /dev/null, and waits.
// Returns standard output trimmed of surrounding whitespace when the program started,
// exited with status 0, wrote valid UTF-8 and the trimmed text is not empty; else nullopt.
// Standard error is captured and discarded. A program still running after 10 seconds is
// killed and gives nullopt, so a hung desktop tool cannot hold its caller.
std::optional<std::string> run_command_stdout(std::string_view program,
                                              const std::vector<std::string>& args);

// A program and its arguments, not yet started.
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// "sh" with "-c" and the script. The caller adds environment, directory and streams.
CommandLine shell_command(std::string script);

// Every character that is not an ASCII letter, digit or '-' becomes '_' (one '_' per
// character, whatever its UTF-8 length), so the result is one safe file or directory name:
// "../a b" gives "___a_b".
std::string sanitize_path_component(std::string_view text);

enum class WorkflowMode { Off, On, Duzozuder };
// "off", "on", "duzozuder"
std::string_view to_string(WorkflowMode mode);
// Trimmed, ASCII-lower-cased: off/disable/disabled, on/enable/enabled, duzozuder/ultra.
std::optional<WorkflowMode> parse_workflow_mode(std::string_view text);
// Off where parse_workflow_mode gives nothing.
WorkflowMode parse_workflow_mode_or_off(std::string_view text);

}  // namespace ov
