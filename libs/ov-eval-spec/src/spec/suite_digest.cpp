// Case and suite digests of deterministic suites.
#include "ov/eval_spec/suite_digest.hpp"

#include <nlohmann/json.hpp>

#include "ov/eval_spec/asset_path.hpp"
#include "ov/eval_spec/canonical_json.hpp"

namespace ov::eval_spec {

std::string case_digest(const EvalCaseSpec& spec, const std::filesystem::path& suite_dir) {
  nlohmann::ordered_json input = eval_case_spec_to_json(spec);
  if (spec.path) {
    input["assetSha256"] = sha256_file_hex(resolve_eval_asset_path(suite_dir, *spec.path));
  }
  return canonical_json_sha256(input);
}

std::string suite_digest(const SuiteManifest& manifest, const std::filesystem::path& suite_dir) {
  nlohmann::ordered_json input = suite_manifest_to_json(manifest);
  nlohmann::ordered_json digests = nlohmann::ordered_json::object();
  for (const EvalCaseSpec& spec : manifest.cases) {
    // A repeated id keeps the later case's digest; validation refuses such suites anyway.
    digests[spec.id] = case_digest(spec, suite_dir);
  }
  input["caseDigests"] = std::move(digests);
  return canonical_json_sha256(input);
}

}  // namespace ov::eval_spec
