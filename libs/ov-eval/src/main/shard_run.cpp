#include "ov/eval/shard_run.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/subprocess.hpp"
#include "ov/base/time.hpp"
#include "ov/eval/case_child.hpp"
#include "ov/eval/case_result_file.hpp"
#include "ov/eval/json_file.hpp"
#include "ov/eval/shard_result.hpp"
#include "ov/eval_spec/canonical_json.hpp"

namespace ov::eval {
namespace {

using ov::eval_runtime::EvalStatus;
using Clock = std::chrono::steady_clock;

// The attempt's own directory; it holds only the child's result file and goes with it.
class AttemptDirectory {
 public:
  AttemptDirectory() {
    with_context("creating case subprocess directory", [&] {
      std::string pattern = (std::filesystem::temp_directory_path() / "ov-eval-attempt-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw_last_os_error();
      path_ = pattern;
    });
  }
  ~AttemptDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  AttemptDirectory(const AttemptDirectory&) = delete;
  AttemptDirectory& operator=(const AttemptDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::uint64_t saturating_millis(Clock::duration elapsed) {
  if (elapsed <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A limit far beyond any run but still representable as a steady-clock deadline.
Clock::duration timeout_duration(std::uint64_t seconds) {
  constexpr std::uint64_t kLongest = 100ULL * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

CaseResult synthesized_result(std::string_view suite_id, const PlannedCase& planned_case, std::uint8_t attempt,
                              Clock::time_point start, std::string error) {
  return CaseResult{.suite_id = std::string(suite_id),
                    .case_id = planned_case.id,
                    .case_digest = planned_case.digest,
                    .status = EvalStatus::InfraError,
                    .duration_ms = saturating_millis(Clock::now() - start),
                    .attempt = attempt,
                    .checks = {},
                    .error = std::move(error)};
}

std::filesystem::path own_executable() {
  return with_context("resolving eval executable", [] { return std::filesystem::read_symlink("/proc/self/exe"); });
}

}  // namespace

bool is_withheld_variable(std::string_view name) {
  const std::string upper = ascii_upper(name);
  const std::string_view u = upper;
  return u.ends_with("_API_KEY") || u.ends_with("_TOKEN") || u.find("OPENAI") != std::string_view::npos ||
         u.find("ANTHROPIC") != std::string_view::npos || u.find("PROVIDER_SECRET") != std::string_view::npos;
}

std::vector<std::string> case_child_environment(const std::vector<std::string>& inherited, std::uint8_t attempt) {
  std::vector<std::string> environment;
  environment.reserve(inherited.size() + 2);
  for (const std::string& entry : inherited) {
    const std::string_view name = name_of(entry);
    if (is_withheld_variable(name) || name == kEvalNetworkVariable || name == kEvalAttemptVariable) continue;
    environment.push_back(entry);
  }
  environment.push_back(fmt::format("{}=deny", kEvalNetworkVariable));
  environment.push_back(fmt::format("{}={}", kEvalAttemptVariable, attempt));
  return environment;
}

CaseResult run_isolated_case(const std::filesystem::path& root, const std::filesystem::path& plan_path,
                             std::string_view suite_id, const PlannedCase& planned_case, std::uint8_t attempt,
                             const CaseProcessOptions& options) {
  const AttemptDirectory directory;
  const std::filesystem::path result_path = directory.path() / "case-result.json";
  const std::filesystem::path program = options.program ? *options.program : own_executable();

  CommandSpec spec;
  spec.argv = {program.string(), "--root",           root.string(),   "_run-case",
               "--plan",         plan_path.string(), "--suite",       std::string(suite_id),
               "--case",         planned_case.id,    "--output",      result_path.string()};
  spec.environment = case_child_environment(current_environment(), attempt);
  spec.stdin_mode = StdioMode::Null;
  spec.stdout_mode = StdioMode::Inherit;
  spec.stderr_mode = StdioMode::Inherit;
  spec.new_process_group = true;  // a kill at the time-out reaches whatever the case started

  const Clock::time_point start = Clock::now();
  Subprocess child = with_context("spawning isolated eval case", [&] { return Subprocess::spawn(spec); });
  const Clock::time_point deadline = start + timeout_duration(planned_case.timeout_seconds);

  // The child's exit is waited for on its pidfd: the wait ends when it exits or at the
  // deadline, whichever comes first, with no polling interval in between.
  std::optional<ExitStatus> status = with_context("polling eval case", [&] { return child.try_wait(); });
  while (!status) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      child.kill();
      try {
        child.wait();
      } catch (const std::exception&) {
        // Already gone or not waitable: the attempt is over either way.
      }
      return synthesized_result(suite_id, planned_case, attempt, start,
                                fmt::format("case timed out after {} seconds", planned_case.timeout_seconds));
    }
    status = with_context("polling eval case", [&] { return child.wait_for(deadline - now); });
  }

  std::error_code ignored;
  if (!status->success() || !std::filesystem::exists(result_path, ignored)) {
    return synthesized_result(suite_id, planned_case, attempt, start,
                              fmt::format("case subprocess exited with {}", status->to_string()));
  }
  CaseResult result = read_case_result(result_path);
  result.attempt = attempt;
  return result;
}

void run_eval_shard(const std::filesystem::path& root, const std::filesystem::path& plan_path, const EvalPlan& plan,
                    const PlannedSuite& suite, std::uint16_t shard_index, std::uint16_t shard_total,
                    const std::filesystem::path& output, const CaseProcessOptions& options) {
  std::vector<const PlannedCase*> selected;
  for (const PlannedCase& planned_case : suite.cases) {
    if (ov::eval_spec::stable_shard_index(planned_case.id, shard_total) + 1 == shard_index) {
      selected.push_back(&planned_case);
    }
  }

  const std::string started_at = now_rfc3339_millis();
  std::vector<CaseResult> results;
  results.reserve(selected.size());
  for (const PlannedCase* planned_case : selected) {
    CaseResult result = run_isolated_case(root, plan_path, suite.id, *planned_case, 1, options);
    if (result.status == EvalStatus::InfraError) {
      result = run_isolated_case(root, plan_path, suite.id, *planned_case, 2, options);
    }
    results.push_back(std::move(result));
  }
  const std::string completed_at = now_rfc3339_millis();

  const UtcTimestamp start = parse_eval_timestamp(started_at, "shard startedAt");
  const UtcTimestamp completion = parse_eval_timestamp(completed_at, "shard completedAt");
  ShardResult shard{.schema_version = std::string(kShardResultSchemaVersion),
                    .reference = plan.reference,
                    .runner_digest = plan.runner_digest,
                    .suite_id = suite.id,
                    .suite_digest = suite.digest,
                    .shard_index = shard_index,
                    .shard_total = shard_total,
                    .started_at = started_at,
                    .completed_at = completed_at,
                    .duration_ms = wall_clock_duration_ms(start, completion),
                    .cases = std::move(results)};
  write_json_file(output, nlohmann::ordered_json(shard));
}

}  // namespace ov::eval
