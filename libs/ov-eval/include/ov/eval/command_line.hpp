// ov/eval/command_line.hpp: the parsed command line of orvo-agent-eval.
//
// The parser itself lives with the program (apps/orvo-agent-eval); this header holds the
// typed value it produces and that eval_main dispatches on, so the library never sees the
// parser. One struct per subcommand; `EvalCommand` holds exactly one of them.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/eval_spec/suite_manifest.hpp"

namespace ov::eval {

using ov::eval_spec::EvalTier;

// Output form of `plan`. Wire texts: "json" (the default), "github".
enum class PlanFormat { Json, Github };
std::string_view to_string(PlanFormat value);

// `validate`: no options of its own.
struct ValidateCommand {
  bool operator==(const ValidateCommand&) const = default;
};

// `plan --tier T --ref R [--output O] [--format F]`.
struct PlanCommand {
  EvalTier tier = EvalTier::Weekly;
  std::string reference;  // kept exactly as typed, blanks included
  std::optional<std::filesystem::path> output;
  PlanFormat format = PlanFormat::Json;
  bool operator==(const PlanCommand&) const = default;
};

// `run --plan P --suite S --shard i/n --output O`. The shard text is checked by the
// pre-run checks, not by the parser.
struct RunCommand {
  std::filesystem::path plan;
  std::string suite;
  std::string shard;
  std::filesystem::path output;
  bool operator==(const RunCommand&) const = default;
};

// `aggregate --plan P --inputs I [--inputs I ...] --output O --summary S [--waiver W]`.
struct AggregateCommand {
  std::filesystem::path plan;
  std::vector<std::filesystem::path> inputs;  // command-line order, at least one
  std::filesystem::path output;
  std::filesystem::path summary;
  std::optional<std::filesystem::path> waiver;
  bool operator==(const AggregateCommand&) const = default;
};

// `verify-evidence --evidence E --ref R --tier T [--tag G] [--allow-local]`.
struct VerifyEvidenceCommand {
  std::filesystem::path evidence;
  std::string reference;
  EvalTier tier = EvalTier::Weekly;
  std::optional<std::string> tag;
  bool allow_local = false;  // hidden local-inspection escape hatch
  bool operator==(const VerifyEvidenceCommand&) const = default;
};

// `_run-case --plan P --suite S --case C --output O` (hidden; the per-case child of `run`).
struct RunCaseCommand {
  std::filesystem::path plan;
  std::string suite;
  std::string case_id;
  std::filesystem::path output;
  bool operator==(const RunCaseCommand&) const = default;
};

// The chosen subcommand. The real-model `model` group is attached by a later change and
// gets its own alternative then.
using EvalCommand = std::variant<ValidateCommand, PlanCommand, RunCommand, AggregateCommand,
                                 VerifyEvidenceCommand, RunCaseCommand>;

// The whole parsed command line.
struct Cli {
  std::optional<std::filesystem::path> root;  // --root; absent means "discover"
  EvalCommand command;
  bool operator==(const Cli&) const = default;
};

// Thrown by the command-line layer when the process must end without running a command:
// after --help/--version (status 0) or after a usage error (status 2). Whatever had to be
// printed has been printed. The program entry turns it into the exit status; it is not an
// error report.
class CommandLineExit : public std::exception {
 public:
  explicit CommandLineExit(int status) : status_(status) {}
  int status() const noexcept { return status_; }
  const char* what() const noexcept override { return "command line handled"; }

 private:
  int status_;
};

}  // namespace ov::eval
