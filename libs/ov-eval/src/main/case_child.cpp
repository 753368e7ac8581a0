#include "ov/eval/case_child.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"
#include "ov/eval/adapters/case_adapter.hpp"
#include "ov/eval/case_result_file.hpp"
#include "ov/eval/eval_plan.hpp"
#include "ov/eval/feature_wiring.hpp"
#include "ov/eval/network_isolation.hpp"

namespace ov::eval {
namespace {

using ov::eval_runtime::EvalStatus;

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

bool network_denied() { return environment_value(kEvalNetworkVariable) == std::string_view("deny"); }

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return 0;
  // The duration's count fits in 63 bits, so whole milliseconds do too; the clamp only
  // keeps the value's meaning explicit.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(std::min<std::int64_t>(millis, std::numeric_limits<std::int64_t>::max()));
}

// The private directory of one case, removed with everything in it when the step ends.
class IsolatedDirectory {
 public:
  IsolatedDirectory() {
    with_context("creating isolated adapter directory", [&] {
      std::string pattern = (std::filesystem::temp_directory_path() / "ov-eval-case-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw_last_os_error();
      path_ = pattern;
    });
  }
  ~IsolatedDirectory() {
    std::error_code ignored;  // a directory that cannot be removed must not hide the result
    std::filesystem::remove_all(path_, ignored);
  }
  IsolatedDirectory(const IsolatedDirectory&) = delete;
  IsolatedDirectory& operator=(const IsolatedDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string joined_error_chain(const std::exception_ptr& error) {
  std::string text;
  for (const std::string& part : error_chain(error)) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

}  // namespace

std::uint8_t parse_case_attempt(std::optional<std::string_view> value) {
  if (!value) return 1;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 1;
  unsigned number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 255) return 1;
  }
  return static_cast<std::uint8_t>(number);
}

ov::eval_runtime::CaseResult run_case_adapter_step(const std::filesystem::path& root,
                                                   const ov::eval_runtime::PlannedSuite& suite,
                                                   const ov::eval_runtime::PlannedCase& planned_case) {
  if (!network_denied()) throw Error("deterministic adapter requires network deny policy");
  const IsolatedDirectory isolated;
  // Everything the core writes from here on lands in this case's own directory; the core
  // creates "runtime" itself when an adapter starts it.
  const std::filesystem::path runtime_dir = isolated.path() / "runtime";
  if (::setenv("OV_DATA_DIR", runtime_dir.c_str(), 1) != 0) throw_last_os_error();
  wire_all_features();
  return adapters::run_case_adapter(root, isolated.path(), suite, planned_case);
}

void run_case(const std::filesystem::path& root, const RunCaseCommand& command) {
  check_network_isolation();
  if (!network_denied()) throw Error("isolated eval case requires OV_EVAL_NETWORK=deny");
  const EvalPlan plan = read_eval_plan(command.plan);
  check_eval_plan(root, plan);
  const auto suite = std::find_if(plan.suites.begin(), plan.suites.end(),
                                  [&](const PlannedSuite& s) { return s.id == command.suite; });
  if (suite == plan.suites.end()) throw Error(fmt::format("suite {} is not in plan", command.suite));
  const auto planned_case = std::find_if(suite->cases.begin(), suite->cases.end(),
                                         [&](const PlannedCase& c) { return c.id == command.case_id; });
  if (planned_case == suite->cases.end()) {
    throw Error(fmt::format("case {} is not in suite {}", command.case_id, command.suite));
  }
  const std::uint8_t attempt = parse_case_attempt(environment_value(kEvalAttemptVariable));

  const auto start = std::chrono::steady_clock::now();
  CaseResult result;
  try {
    result = run_case_adapter_step(root, *suite, *planned_case);
  } catch (...) {
    result = CaseResult{.suite_id = suite->id,
                        .case_id = planned_case->id,
                        .case_digest = planned_case->digest,
                        .status = EvalStatus::InfraError,
                        .duration_ms = 0,
                        .attempt = 0,
                        .checks = {},
                        .error = joined_error_chain(std::current_exception())};
  }
  result.attempt = attempt;
  result.duration_ms = elapsed_millis(start);
  write_case_result(command.output, result);
}

}  // namespace ov::eval
