// ov/eval/eval_main.hpp: the process entry of orvo-agent-eval and its dispatch.
//
// The program's main() is three calls:
//   ov::eval::prepare_process();
//   return ov::eval::run_async_main([&] { return parse_cli(argc, argv); });
// run_async_main runs eval_main, which arms the parent watchdog, parses the command
// line through the given function, resolves the repository root and hands the command to
// its implementation. A failure becomes the "Error: ... Caused by:" report on standard
// error and status 1.
#pragma once

#include <filesystem>
#include <functional>

#include "ov/eval/command_line.hpp"

namespace ov::eval {

// Process preparation, before anything else: descriptors 0-2 that are not open are
// opened on /dev/null (read-write), and SIGPIPE is ignored so that writing to a closed
// pipe is an ordinary error. Aborts the process when the signal cannot be ignored.
void prepare_process();

// The evaluation main: watchdog, command line, repository root, dispatch (in this order;
// a malformed "OV_EVAL_PARENT_PID" fails before the command line is read). Throws the
// command's error; CommandLineExit passes through unchanged.
void eval_main(const std::function<Cli()>& parse_cli);

// Hands one parsed command to its implementation. `root` is the canonical repository root.
void dispatch_command(const std::filesystem::path& root, const EvalCommand& command);

// Runs eval_main and returns the process exit status: 0 on success, the status of a
// CommandLineExit, or 1 after printing the error report to standard error.
int run_async_main(const std::function<Cli()>& parse_cli);

}  // namespace ov::eval
