#include "ov/eval/validate_command.hpp"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/eval/eval_policy.hpp"
#include "ov/eval/repository.hpp"
#include "ov/eval_spec/json_schema.hpp"
#include "ov/eval_spec/suite_digest.hpp"

namespace ov::eval {
namespace {

using ov::eval_spec::read_json_value;

constexpr std::string_view kVersionLockSchemaVersion = "eval-version-lock.v1";

struct SuiteReport {
  std::string id;
  std::size_t cases = 0;
  std::string digest;
};

std::string versioned_key(std::string_view id, std::string_view version) {
  return fmt::format("{}@{}", id, version);
}

bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void validate_against(const nlohmann::json& instance, const nlohmann::json& schema,
                      const std::filesystem::path& file, std::string_view schema_name) {
  with_context(fmt::format("validating {} against {} schema", file.string(), schema_name),
               [&] { ov::eval_spec::validate_json_schema(instance, schema); });
}

// Checks one section of the lock against the digests computed from the repository.
void check_lock_section(const nlohmann::json& lock, const std::string& section,
                        const std::map<std::string, std::string>& computed) {
  const auto found = lock.find(section);
  if (found == lock.end() || !found->is_object()) {
    throw Error(fmt::format("version lock is missing {}", section));
  }
  // Form first, over every entry: older versions stay in the lock and must stay well formed.
  for (const auto& [key, value] : found->items()) {
    if (!value.is_string()) throw Error(fmt::format("version lock entry {} is not a string", key));
    if (!is_sha256_hex(value.get_ref<const std::string&>())) {
      throw Error(fmt::format("version lock entry {} is not a SHA-256 digest", key));
    }
  }
  for (const auto& [key, digest] : computed) {
    const auto entry = found->find(key);
    if (entry == found->end() || !entry->is_string()) {
      throw Error(fmt::format("version lock has no entry for {}", key));
    }
    if (entry->get_ref<const std::string&>() != digest) {
      throw Error(fmt::format(
          "{} content changed without a version bump; restore the locked content or increment "
          "version and append a new lock entry",
          key));
    }
  }
}

}  // namespace

std::string validate_command(const std::filesystem::path& root) {
  const std::filesystem::path evals = evals_dir(root);
  const std::filesystem::path schema_dir = evals / "schema";

  const nlohmann::json suite_schema = read_json_value(schema_dir / "suite-v1.schema.json");
  const nlohmann::json policy_schema = read_json_value(schema_dir / "policy-v1.schema.json");
  const nlohmann::json evidence_schema = read_json_value(schema_dir / "evidence-v1.schema.json");
  const std::pair<std::string_view, const nlohmann::json*> schemas[] = {
      {"suite", &suite_schema}, {"policy", &policy_schema}, {"evidence", &evidence_schema}};
  for (const auto& [name, schema_ptr] : schemas) {
    const nlohmann::json& schema = *schema_ptr;
    const auto declared = schema.is_object() ? schema.find("$schema") : schema.end();
    if (!schema.is_object() || declared == schema.end() || !declared->is_string()) {
      throw Error(fmt::format("{} JSON Schema does not declare $schema", name));
    }
  }

  std::map<std::string, std::string> policy_digests;
  std::set<std::string> suite_ids;
  for (const EvalTier tier : ov::eval_spec::kAllEvalTiers) {
    const std::filesystem::path file = eval_policy_path(root, tier);
    validate_against(read_json_value(file), policy_schema, file, "policy");
    const EvalPolicy policy = load_eval_policy(root, tier);
    policy_digests[versioned_key(policy.id, policy.version)] = policy_digest(policy);
    for (const PolicySuite& suite : policy.suites) suite_ids.insert(suite.id);
  }

  std::map<std::string, std::string> suite_digests;
  std::vector<SuiteReport> reports;
  for (const std::string& id : suite_ids) {
    const std::filesystem::path dir = suite_dir(root, id);
    const std::filesystem::path file = dir / "suite.json";
    validate_against(read_json_value(file), suite_schema, file, "suite");
    const ov::eval_spec::SuiteManifest manifest = load_suite_manifest(root, id);
    const std::string digest = ov::eval_spec::suite_digest(manifest, dir);
    suite_digests[versioned_key(manifest.id, manifest.version)] = digest;
    reports.push_back({manifest.id, manifest.cases.size(), digest});
  }

  const nlohmann::json lock = read_json_value(evals / "version-lock.json");
  const auto lock_version = lock.is_object() ? lock.find("schemaVersion") : lock.end();
  if (!lock.is_object() || lock_version == lock.end() || !lock_version->is_string() ||
      lock_version->get_ref<const std::string&>() != kVersionLockSchemaVersion) {
    throw Error("unsupported eval version lock schema");
  }
  check_lock_section(lock, "suites", suite_digests);
  check_lock_section(lock, "policies", policy_digests);

  std::sort(reports.begin(), reports.end(),
            [](const SuiteReport& a, const SuiteReport& b) { return a.id < b.id; });
  std::string text;
  for (const SuiteReport& report : reports) {
    text += fmt::format("validated {}: {} cases, sha256:{}\n", report.id, report.cases, report.digest);
  }
  text += "validated deterministic policies and JSON Schemas\n";
  return text;
}

}  // namespace ov::eval
