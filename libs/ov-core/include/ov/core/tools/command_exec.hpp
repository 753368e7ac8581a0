// ov/core/tools/command_exec.hpp: the machinery the exec tool hands a shell command to when
// it runs on this machine: under a pseudo-terminal, or through pipes with its output
// collected into the tool's result text and recorded in the process registry.
//
//   PtyRunResult r = run_pty_command({.command = "printf hi", .working_dir = dir,
//                                     .timeout_secs = 30, .max_output_bytes = 64 * 1024});
//
//   ov::Subprocess child = ov::Subprocess::spawn(spec_with_piped_stdout_and_stderr);
//   CommandOutput out = collect_command_output({.child = &child, .process_session_id = id, ...});
//   // out.text == "a\n[stderr] b\n[exit code: 1]"
//
// Output is bounded while it is read: a piped stream never holds more than the result's
// limit plus the truncation marker, whatever the command prints and however long it runs,
// and the registry's copies are bounded the same way (ov::append_process_output).
//
// Thread safety: every function may be called from any thread; each run is owned by its
// caller. The registry is updated one step at a time under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {
class Subprocess;
}  // namespace ov

namespace ov::core::tools {

// Appended when a pseudo-terminal run passed its deadline (25 bytes).
inline constexpr std::string_view kPtyTimeoutMarker = "\n[PTY: command timed out]";
// Appended when output was cut at its limit (23 bytes).
inline constexpr std::string_view kOutputTruncatedMarker = "\n... (output truncated)";

// One pseudo-terminal run.
struct PtyRunRequest {
  std::string command;                     // passed unchanged to `sh -c`
  std::string working_dir;                 // the directory resolved from the call's context
  std::optional<std::string> explicit_cwd; // the call's own resolved "cwd"; replaces working_dir
  std::vector<std::pair<std::string, std::string>> shell_env;  // the login shell's environment
  std::optional<std::string> shell_path;   // PATH to use when shell_env is empty
  std::vector<std::pair<std::string, std::string>> call_env;   // the call's "env" entries
  std::uint64_t timeout_secs = 0;          // 0: no deadline
  std::uint64_t max_output_bytes = 0;      // limit of `output` before its marker
  // Stops the run like its deadline does (without the marker): the child is killed and the
  // text read so far returned. Cancelling a turn must not leave a terminal child running.
  std::stop_token cancel;
};

struct PtyRunResult {
  std::string output;                      // the terminal's merged output, as read
  std::optional<std::uint32_t> exit_code;  // absent when stopped for size or the wait failed
};

// Runs `sh -c command` on a new 24x80 pseudo-terminal and collects what it prints.
// Blocking for the whole run: callers run it on the blocking pool. The child sees this
// process's environment with SHELL filled in when missing, then the login-shell pairs (or
// PATH = shell_path when there are none), then call_env, then ORVO_AGENT_EXECUTABLE = the
// running program. Output is decoded chunk by chunk (invalid or split UTF-8 becomes U+FFFD).
// Past `max_output_bytes` the text is cut at a character boundary, kOutputTruncatedMarker
// appended, the child's group killed and no exit code reported. Past the deadline the child
// is killed, kPtyTimeoutMarker appended and the killed child's code reported.
// Throws ov::Error only before the child runs: "Failed to open PTY: {error}", "Failed to
// spawn PTY command: {error}" or "Failed to clone PTY reader: {error}".
PtyRunResult run_pty_command(const PtyRunRequest& request);

// One piped run, started by the caller with standard output and standard error piped.
struct CommandOutputJob {
  ov::Subprocess* child = nullptr;        // borrowed for the call; reaped by it
  std::string process_session_id;         // the run's id in the process registry
  std::optional<std::string> job_id;      // the async job whose live output tail gets each chunk
  std::optional<std::uint32_t> pid;       // the child's id and process group
  std::uint64_t timeout_secs = 0;         // 0: no deadline
  std::uint64_t max_output_bytes = 0;     // limit of the result text before its marker
  bool stream_to_registry = false;        // append each chunk to the registry while running
};

// Waits for the child, reading both streams, and returns the tool's result text: standard
// output, then "[stderr] " and standard error on a line of its own when there is any, then
// "\n[exit code: {code}]" for a non-zero code ("Command completed with exit code {code}"
// when both were empty). The code is -1 when a signal ended the child. Over
// `max_output_bytes` the text is cut at a character boundary and kOutputTruncatedMarker
// appended. The registry entry gets the final text under "stdout" (or, when streaming, the
// exit-code line under "stderr") and is marked finished: completed for code 0, else failed.
// Errors (the entry marked failed first): "Command timed out after {n}s. If this command is
// expected to take longer, re-run with a higher timeout (e.g., exec timeout=3600), or
// timeout=0 to disable the exec command timeout." after killing the process group, and
// "Failed to execute command: {error}" when reading or waiting failed. Both are thrown as
// ov::Error.
std::string collect_command_output(const CommandOutputJob& job);

// Watches a registered run for the turn's cancellation: when `cancel` is stopped while the
// entry is still running, marks it failed with the reason "cancelled" and kills its process
// group; returns then, or as soon as (checked each second) the entry is missing or finished.
// Blocking: run it beside the run on a thread of its own.
void watch_process_cancellation(std::string_view process_session_id, std::stop_token cancel);

// The live output tails of async jobs (kept by the background-job service): receives a
// job's id and each raw chunk of its command's output. While none is installed, chunks are
// dropped. Installing an empty function removes it; the previous sink is returned.
using JobOutputTailSink = std::function<void(std::string_view job_id, std::string_view bytes)>;
JobOutputTailSink set_job_output_tail_sink(JobOutputTailSink sink);
// Appends `bytes` to the live output tail of `job_id` through the installed sink.
void append_job_output_tail(std::string_view job_id, std::string_view bytes);

}  // namespace ov::core::tools
