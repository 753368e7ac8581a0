#include "ov/eval/eval_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/runtime.hpp"
#include "ov/eval/aggregate_command.hpp"
#include "ov/eval/parent_watchdog.hpp"
#include "ov/eval/pending_commands.hpp"
#include "ov/eval/plan_command.hpp"
#include "ov/eval/repository.hpp"
#include "ov/eval/validate_command.hpp"
#include "ov/eval/verify_evidence_command.hpp"

namespace ov::eval {
namespace {

// Writes a command's output to standard output. A failed write (a reader that went away,
// a full disk) is the command's failure, reported like any other error.
void write_standard_output(const std::string& text) {
  if (text.empty()) return;
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0) {
    const int error = errno;
    std::clearerr(stdout);
    throw Error(fmt::format("writing to standard output: {}",
                            error != 0 ? std::strerror(error) : "short write"));
  }
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `fd` itself here.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != -1 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    fatal(fmt::format("failed to ignore SIGPIPE: {}", std::strerror(errno)));
  }
}

void dispatch_command(const std::filesystem::path& root, const EvalCommand& command) {
  std::visit(Overloaded{
                 [&](const ValidateCommand&) { write_standard_output(validate_command(root)); },
                 [&](const PlanCommand& c) { write_standard_output(plan_command(root, c)); },
                 [&](const RunCommand& c) { run_shard_command(root, c); },
                 [&](const AggregateCommand& c) { write_standard_output(aggregate_command(root, c)); },
                 [&](const VerifyEvidenceCommand& c) { write_standard_output(verify_evidence_command(root, c)); },
                 [&](const RunCaseCommand& c) { run_case_command(root, c); },
             },
             command);
}

void eval_main(const std::function<Cli()>& parse_cli) {
  arm_parent_watchdog_from_environment();
  const Cli cli = parse_cli();
  const std::filesystem::path root = resolve_repository_root(cli.root);
  dispatch_command(root, cli.command);
}

int run_async_main(const std::function<Cli()>& parse_cli) {
  // eval_main runs as a task of the process runtime while this thread waits. The task hands
  // its failure back as a value: it is the program's result, not a fault of a stray task.
  ov::rt::Runtime* runtime = nullptr;
  try {
    runtime = &ov::rt::runtime();
  } catch (...) {
    fatal("Failed building the Runtime: " + error_text(std::current_exception()));
  }
  std::future<std::exception_ptr> outcome = runtime->spawn("eval_main", [&]() -> std::exception_ptr {
    try {
      eval_main(parse_cli);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  });
  std::exception_ptr failure;
  try {
    failure = outcome.get();
  } catch (...) {
    failure = std::current_exception();
  }
  // Outstanding work is cancelled and every runtime thread joined before the status exists.
  ov::rt::shutdown();
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const CommandLineExit& exit) {
    return exit.status();
  } catch (...) {
    const std::string report = format_error_report(std::current_exception());
    // Nothing more can be done if standard error itself is gone.
    (void)!std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace ov::eval
