// Test helpers for the evidence commands: a planned repository, shard results that match
// the plan, and the aggregate step that turns them into evidence.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "main/eval_repository.hpp"
#include "ov/eval/eval_evidence.hpp"
#include "ov/eval/eval_plan.hpp"
#include "ov/eval/shard_result.hpp"

namespace ov::eval::testing {

// Sets (or removes) an environment variable while alive and restores it after.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The message and every cause of the failure `fn` throws, one text; "(no error)" if none.
std::string error_lines_of(const std::function<void()>& fn);

std::string file_bytes(const std::filesystem::path& path);

// An evaluation repository with a package.json of version 0.77.0 and a plan of one tier
// written to root/"plan.json".
class PlannedRepository {
 public:
  explicit PlannedRepository(EvalTier tier = EvalTier::Weekly);

  // Rebuilds the plan (after a policy or suite change) and writes it again.
  void replan();

  const std::filesystem::path& root() const { return repo.root(); }
  std::filesystem::path plan_path() const { return root() / "plan.json"; }

  // Shard `index` of `suite_id` with every case of that shard passed, started at
  // 2026-03-01T08:15:30.250Z and completed 1.5 seconds later. `statuses` overrides by case id.
  ShardResult shard(const std::string& suite_id, std::uint16_t index,
                    const std::map<std::string, CaseStatus>& statuses = {}) const;

  // Writes every shard of every planned suite under root/"shards"/<suite>-<i>/shard.json.
  void write_all_shards(const std::map<std::string, CaseStatus>& statuses = {}) const;

  EvalRepository repo;
  EvalTier tier;
  EvalPlan plan;
};

void write_shard(const std::filesystem::path& file, const ShardResult& shard);

inline const std::string kAppVersion = "0.77.0";

}  // namespace ov::eval::testing
