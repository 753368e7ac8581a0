#include "ov/eval/aggregate_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/atomic_file.hpp"
#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/subprocess.hpp"
#include "ov/base/time.hpp"
#include "ov/eval/eval_evidence.hpp"
#include "ov/eval/eval_plan.hpp"
#include "ov/eval/eval_policy.hpp"
#include "ov/eval/shard_result.hpp"
#include "ov/eval_spec/canonical_json.hpp"
#include "ov/eval_spec/suite_manifest.hpp"

namespace ov::eval {
namespace {

namespace fs = std::filesystem;

using DirectoryId = std::pair<dev_t, ino_t>;

// Walks one directory. `ancestors` holds the real directories on the way down, so a link
// back to one of them is not followed again (a cycle) while two links to the same
// directory elsewhere are both walked.
void walk_directory(const fs::path& dir, std::vector<fs::path>& out, std::vector<DirectoryId>& ancestors) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) throw_last_os_error();
  const DirectoryId id{info.st_dev, info.st_ino};
  if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return;
  ancestors.push_back(id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw OsError(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw OsError(ec.value());
    std::error_code kind_error;
    const bool is_dir = it->is_directory(kind_error);  // follows links; a dangling one is no directory
    if (is_dir) {
      walk_directory(it->path(), out, ancestors);
    } else if (it->path().extension() == ".json") {
      out.push_back(it->path());
    }
  }
  if (ec) throw OsError(ec.value());
  ancestors.pop_back();
}

// The path of `file` below `dir` when every component of `dir` leads `file`.
std::optional<fs::path> relative_below(const fs::path& dir, const fs::path& file) {
  auto f = file.begin();
  for (const fs::path& component : dir) {
    if (component.empty()) continue;  // a trailing separator
    if (f == file.end() || *f != component) return std::nullopt;
    ++f;
  }
  fs::path rest;
  for (; f != file.end(); ++f) rest /= *f;
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::string file_name_or_default(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.empty() ? std::string("shard.json") : name;
}

// The name under which an accepted shard file is listed in the evidence.
std::string artifact_path(const std::vector<fs::path>& inputs, const fs::path& file) {
  for (const fs::path& input : inputs) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
      if (auto rest = relative_below(input, file)) {
        std::string text = rest->generic_string();
        std::replace(text.begin(), text.end(), '\\', '/');
        return text;
      }
    } else if (input.lexically_normal() == file.lexically_normal()) {
      return file_name_or_default(file);
    }
  }
  return file_name_or_default(file);
}

const PlannedSuite& find_planned_suite(const EvalPlan& plan, std::string_view suite_id) {
  for (const PlannedSuite& suite : plan.suites) {
    if (suite.id == suite_id) return suite;
  }
  throw Error("shard suite is not in plan");
}

// Whether the worktree has local changes. A git that cannot be run or whose output cannot
// be collected counts as dirty: evidence must never claim a clean tree it did not see.
bool worktree_is_dirty(const fs::path& root) {
  CommandSpec spec;
  spec.argv = {"git", "status", "--porcelain"};
  spec.working_directory = root;
  RunOptions options;
  options.timeout = std::chrono::minutes(2);
  try {
    const RunResult result = run_captured(spec, options);
    if (result.end != RunEnd::Exited) return true;
    return !result.stdout_text.empty();
  } catch (...) {
    return true;
  }
}

void create_parent_directory(const fs::path& file, bool with_context) {
  const fs::path parent = file.parent_path();
  if (parent.empty()) return;
  const auto create = [&] {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw OsError(ec.value());
  };
  if (with_context) {
    ov::with_context("creating directory " + ov::json::display_path(parent), create);
  } else {
    create();
  }
}

// Replaces `file` through a temporary sibling, so a failed write leaves the earlier file.
void replace_file(const fs::path& file, std::string_view bytes) {
  const AtomicWriteOutcome outcome = atomic_write_with_mode(file, bytes, 0644);
  if (!outcome.published()) throw OsError(outcome.errno_value());
}

// What the accepted shards contribute.
struct Accepted {
  std::map<std::pair<std::string, std::string>, CaseResult> cases;
  std::vector<ArtifactDigest> artifacts;
  std::optional<std::pair<UtcTimestamp, std::string>> earliest_start;
  std::optional<std::pair<UtcTimestamp, std::string>> latest_completion;
};

// Checks one shard result against the plan and takes its cases, times and digest.
void accept_shard(const EvalPlan& plan, const std::vector<fs::path>& inputs, const fs::path& file,
                  const std::string& bytes, ShardResult shard, Accepted& accepted) {
  if (shard.schema_version != kShardResultSchemaVersion || shard.reference != plan.reference ||
      shard.runner_digest != plan.runner_digest) {
    throw Error("shard result ref/runner/schema does not match plan");
  }
  const PlannedSuite& suite = find_planned_suite(plan, shard.suite_id);
  if (shard.suite_digest != suite.digest || shard.shard_total != suite.shards ||
      shard.shard_index < 1 || shard.shard_index > shard.shard_total) {
    throw Error(fmt::format("shard metadata does not match planned suite {}", suite.id));
  }
  const UtcTimestamp started = parse_eval_timestamp(shard.started_at, "shard startedAt");
  const UtcTimestamp completed = parse_eval_timestamp(shard.completed_at, "shard completedAt");
  if (wall_clock_duration_ms(started, completed) != shard.duration_ms) {
    throw Error("shard duration does not match its timestamps");
  }
  for (const CaseResult& result : shard.cases) {
    const auto planned = std::find_if(suite.cases.begin(), suite.cases.end(),
                                      [&](const PlannedCase& c) { return c.id == result.case_id; });
    if (planned == suite.cases.end()) {
      throw Error(fmt::format("shard case {} is not planned", result.case_id));
    }
    const std::uint64_t owner = ov::eval_spec::stable_shard_index(result.case_id, shard.shard_total) + 1;
    if (result.suite_id != suite.id || result.case_digest != planned->digest || owner != shard.shard_index) {
      throw Error(fmt::format("shard case {} metadata/digest is invalid", result.case_id));
    }
  }
  std::set<std::pair<std::string, std::string>> in_this_shard;
  for (const CaseResult& result : shard.cases) {
    std::pair<std::string, std::string> key{result.suite_id, result.case_id};
    if (accepted.cases.contains(key) || !in_this_shard.insert(std::move(key)).second) {
      throw Error(fmt::format("duplicate shard result for {}/{}", result.suite_id, result.case_id));
    }
  }
  // Every check passed: only now does the shard change the aggregate.
  if (!accepted.earliest_start || started < accepted.earliest_start->first) {
    accepted.earliest_start.emplace(started, shard.started_at);
  }
  if (!accepted.latest_completion || accepted.latest_completion->first < completed) {
    accepted.latest_completion.emplace(completed, shard.completed_at);
  }
  // The digest is taken of the very bytes that were checked, not of a second read.
  accepted.artifacts.push_back({artifact_path(inputs, file), ov::crypto::sha256_hex(bytes)});
  for (CaseResult& result : shard.cases) {
    auto key = std::make_pair(result.suite_id, result.case_id);
    accepted.cases.emplace(std::move(key), std::move(result));
  }
}

}  // namespace

void collect_json_files(const fs::path& path, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::vector<DirectoryId> ancestors;
    walk_directory(path, out, ancestors);
  } else if (path.extension() == ".json") {
    out.push_back(path);
  }
}

std::string read_package_version(const fs::path& root) {
  const nlohmann::json package = ov::eval_spec::read_json_value(root / "package.json");
  const auto version = package.is_object() ? package.find("version") : package.end();
  if (!package.is_object() || version == package.end() || !version->is_string()) {
    throw Error("package.json does not contain version");
  }
  return version->get<std::string>();
}

std::string aggregate_command(const fs::path& root, const AggregateCommand& command) {
  const EvalPlan plan = read_eval_plan(command.plan);
  check_eval_plan(root, plan);
  const EvalPolicy policy = load_eval_policy(root, plan.tier);

  std::vector<fs::path> files;
  for (const fs::path& input : command.inputs) collect_json_files(input, files);
  std::sort(files.begin(), files.end());

  Accepted accepted;
  for (const fs::path& file : files) {
    // Inputs may hold logs and other records beside the shard results: anything that is
    // not readable JSON declaring the shard-result schema is passed over in silence.
    std::string bytes;
    nlohmann::json value;
    try {
      bytes = ov::json::read_file_text(file);
      value = ov::json::parse(bytes);
    } catch (const std::exception&) {
      continue;
    }
    const auto schema = value.is_object() ? value.find("schemaVersion") : value.end();
    if (!value.is_object() || schema == value.end() || *schema != kShardResultSchemaVersion) continue;

    const std::string shown = ov::json::display_path(file);
    // Strict reading of the same bytes: a repeated key in a hand-edited file is refused.
    ShardResult shard = ov::with_context("parsing shard result " + shown,
                                         [&] { return ov::json::parse_as<ShardResult>(bytes); });
    ov::with_context("checking shard result " + shown,
                     [&] { accept_shard(plan, command.inputs, file, bytes, std::move(shard), accepted); });
  }

  EvalEvidence evidence;
  for (const PlannedSuite& suite : plan.suites) {
    for (const PlannedCase& planned : suite.cases) {
      const auto found = accepted.cases.find({suite.id, planned.id});
      if (found != accepted.cases.end()) {
        evidence.cases.push_back(std::move(found->second));
        accepted.cases.erase(found);
        continue;
      }
      CaseResult missing;
      missing.suite_id = suite.id;
      missing.case_id = planned.id;
      missing.case_digest = planned.digest;
      missing.status = CaseStatus::InfraError;
      missing.duration_ms = 0;
      missing.attempt = 0;
      missing.error = "planned case has no shard result";
      evidence.cases.push_back(std::move(missing));
    }
  }
  if (!accepted.cases.empty()) throw Error("shard results contain cases that are not in the plan");

  evidence.schema_version = std::string(kEvalEvidenceSchemaVersion);
  evidence.commit_sha = plan.reference;
  evidence.tier = plan.tier;
  evidence.policy_id = plan.policy_id;
  evidence.policy_version = plan.policy_version;
  evidence.policy_mode = policy.mode;
  evidence.policy_digest = plan.policy_digest;
  evidence.runner_digest = plan.runner_digest;
  evidence.aggregate_status = aggregate_case_status(evidence.cases);
  evidence.completed_at =
      accepted.latest_completion ? accepted.latest_completion->second : now_rfc3339_millis();
  evidence.started_at = accepted.earliest_start ? accepted.earliest_start->second : evidence.completed_at;
  evidence.duration_ms =
      wall_clock_duration_ms(parse_eval_timestamp(evidence.started_at, "evidence startedAt"),
                             parse_eval_timestamp(evidence.completed_at, "evidence completedAt"));
  evidence.suites = plan.suites;
  evidence.artifacts = std::move(accepted.artifacts);
  if (command.waiver) evidence.waiver = read_eval_waiver(*command.waiver, plan.reference);
  evidence.dirty = worktree_is_dirty(root);
  const char* github_actions = std::getenv("GITHUB_ACTIONS");
  evidence.source = github_actions != nullptr && std::string_view(github_actions) == "true"
                        ? "github_actions"
                        : "local";
  evidence.app_version = read_package_version(root);

  // Both texts exist before either file is touched.
  const std::string evidence_text = ov::json::dump_pretty(nlohmann::ordered_json(evidence));
  const std::string summary_text = evidence_summary_markdown(evidence);

  // Both folders exist before the evidence is replaced, so a summary that cannot even get
  // its folder does not cost the earlier evidence.
  create_parent_directory(command.output, true);
  create_parent_directory(command.summary, false);
  ov::with_context("writing JSON " + ov::json::display_path(command.output),
                   [&] { replace_file(command.output, evidence_text); });
  ov::with_context("writing summary " + ov::json::display_path(command.summary),
                   [&] { replace_file(command.summary, summary_text); });
  return aggregate_console_line(evidence);
}

}  // namespace ov::eval
