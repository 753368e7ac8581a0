// Validation of deterministic suite manifests.
#include "ov/eval_spec/suite_validation.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/eval_spec/asset_path.hpp"
#include "white_space.hpp"

namespace ov::eval_spec {
namespace {

constexpr std::string_view kRunnerClass = "hosted_linux";
constexpr std::string_view kNetworkPolicy = "deny";
constexpr std::uint64_t kMaxShards = 64;
constexpr std::uint64_t kMaxTimeoutSeconds = 900;

bool is_identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

void validate_eval_identifier(std::string_view label, std::string_view value) {
  bool valid = !value.empty();
  for (char c : value) valid = valid && is_identifier_char(c);
  if (!valid) {
    throw Error(fmt::format("{} must contain only ASCII letters, numbers, '-' or '_': {}", label, value));
  }
}

void validate_suite_manifest(const SuiteManifest& manifest, const std::filesystem::path& suite_dir) {
  const std::string& id = manifest.id;
  if (manifest.schema_version != kSuiteSchemaVersion) {
    throw Error(fmt::format("suite {} has unsupported schemaVersion", id));
  }
  validate_eval_identifier("suite id", id);
  validate_eval_identifier("capability", manifest.capability);
  if (is_blank(manifest.version)) throw Error(fmt::format("suite {} has an empty version", id));
  if (!is_deterministic(manifest.adapter)) {
    throw Error(fmt::format("suite {} uses a non-deterministic adapter", id));
  }
  if (manifest.runner_class != kRunnerClass) {
    throw Error(fmt::format("suite {} runnerClass must be hosted_linux in v1", id));
  }
  if (manifest.network_policy != kNetworkPolicy) {
    throw Error(fmt::format("suite {} networkPolicy must be deny in v1", id));
  }
  if (manifest.shards < 1 || manifest.shards > kMaxShards) {
    throw Error(fmt::format("suite {} shards must be between 1 and 64", id));
  }
  if (manifest.timeout_seconds < 1 || manifest.timeout_seconds > kMaxTimeoutSeconds) {
    throw Error(fmt::format("suite {} timeoutSeconds must be between 1 and 900", id));
  }
  if (manifest.tiers.empty() || manifest.cases.empty()) {
    throw Error(fmt::format("suite {} must declare tiers and cases", id));
  }
  std::set<std::string_view> seen;
  for (const EvalCaseSpec& c : manifest.cases) {
    validate_eval_identifier("case id", c.id);
    if (!seen.insert(c.id).second) throw Error(fmt::format("suite {} contains duplicate case {}", id, c.id));
    if (c.timeout_seconds && (*c.timeout_seconds < 1 || *c.timeout_seconds > kMaxTimeoutSeconds)) {
      throw Error(fmt::format("suite {} case {} timeout must be 1..=900", id, c.id));
    }
    if (c.path) resolve_eval_asset_path(suite_dir, *c.path);
  }
}

}  // namespace ov::eval_spec
