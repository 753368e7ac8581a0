#include "main/evidence_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/eval/json_file.hpp"
#include "ov/eval/plan_command.hpp"
#include "ov/eval_spec/canonical_json.hpp"

namespace ov::eval::testing {

ScopedEnvironment::ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string error_lines_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::string text;
    for (const std::string& line : error_chain(e)) text += line + "\n";
    return text;
  }
  return "(no error)";
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

PlannedRepository::PlannedRepository(EvalTier t) : tier(t) {
  repo.write_json("package.json", {{"name", "fixture"}, {"version", kAppVersion}});
  replan();
}

void PlannedRepository::replan() {
  plan = build_eval_plan(root(), tier, kCommit);
  write_json_file(plan_path(), nlohmann::ordered_json(plan));
}

ShardResult PlannedRepository::shard(const std::string& suite_id, std::uint16_t index,
                                     const std::map<std::string, CaseStatus>& statuses) const {
  const PlannedSuite* suite = nullptr;
  for (const PlannedSuite& s : plan.suites) {
    if (s.id == suite_id) suite = &s;
  }
  ShardResult shard;
  shard.schema_version = std::string(kShardResultSchemaVersion);
  shard.reference = plan.reference;
  shard.runner_digest = plan.runner_digest;
  shard.suite_id = suite_id;
  shard.suite_digest = suite != nullptr ? suite->digest : "0";
  shard.shard_index = index;
  shard.shard_total = suite != nullptr ? suite->shards : 1;
  shard.started_at = "2026-03-01T08:15:30.250Z";
  shard.completed_at = "2026-03-01T08:15:31.750Z";
  shard.duration_ms = 1500;
  if (suite == nullptr) return shard;
  for (const PlannedCase& c : suite->cases) {
    if (ov::eval_spec::stable_shard_index(c.id, suite->shards) + 1 != index) continue;
    CaseResult result;
    result.suite_id = suite_id;
    result.case_id = c.id;
    result.case_digest = c.digest;
    const auto status = statuses.find(c.id);
    result.status = status != statuses.end() ? status->second : CaseStatus::Passed;
    result.duration_ms = 7;
    result.attempt = 1;
    shard.cases.push_back(std::move(result));
  }
  return shard;
}

void PlannedRepository::write_all_shards(const std::map<std::string, CaseStatus>& statuses) const {
  for (const PlannedSuite& s : plan.suites) {
    for (std::uint16_t i = 1; i <= s.shards; ++i) {
      write_shard(root() / "shards" / (s.id + "-" + std::to_string(i)) / "shard.json", shard(s.id, i, statuses));
    }
  }
}

void write_shard(const std::filesystem::path& file, const ShardResult& shard) {
  write_json_file(file, nlohmann::ordered_json(shard));
}

}  // namespace ov::eval::testing
