// The suite manifest record: its word sets, its JSON form and its file readers.
#include "ov/eval_spec/suite_manifest.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::eval_spec {
namespace {

constexpr std::pair<EvalTier, std::string_view> kTierNames[] = {
    {EvalTier::Weekly, "weekly"},
    {EvalTier::Release, "release"},
};
constexpr std::pair<EvalAdapterKind, std::string_view> kAdapterNames[] = {
    {EvalAdapterKind::CodingFixturePatch, "coding_fixture_patch"},
    {EvalAdapterKind::CodingGoldFixturePatch, "coding_gold_fixture_patch"},
    {EvalAdapterKind::ContextCompactionContract, "context_compaction_contract"},
    {EvalAdapterKind::DomainTraceFixture, "domain_trace_fixture"},
    {EvalAdapterKind::DreamingGolden, "dreaming_golden"},
    {EvalAdapterKind::KnowledgeRetrievalEvidence, "knowledge_retrieval_evidence"},
    {EvalAdapterKind::MemoryRetrievalScale, "memory_retrieval_scale"},
};

}  // namespace

std::span<const std::pair<EvalTier, std::string_view>> json_enum_names(EvalTier) { return kTierNames; }

std::span<const std::pair<EvalAdapterKind, std::string_view>> json_enum_names(EvalAdapterKind) {
  return kAdapterNames;
}

std::string_view to_string(EvalTier value) { return ov::json::enum_name(value); }

std::string_view to_string(EvalAdapterKind value) { return ov::json::enum_name(value); }

EvalTier parse_eval_tier(std::string_view text) { return ov::json::parse_enum<EvalTier>(text); }

EvalAdapterKind parse_eval_adapter_kind(std::string_view text) {
  return ov::json::parse_enum<EvalAdapterKind>(text);
}

bool is_deterministic(EvalAdapterKind) { return true; }

nlohmann::ordered_json eval_case_spec_to_json(const EvalCaseSpec& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = value.id;
  ov::json::put_optional(out, "path", value.path);
  ov::json::put_optional(out, "timeoutSeconds", value.timeout_seconds);
  out["tags"] = value.tags;
  return out;
}

nlohmann::ordered_json suite_manifest_to_json(const SuiteManifest& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = value.schema_version;
  out["id"] = value.id;
  out["version"] = value.version;
  out["capability"] = value.capability;
  out["adapter"] = std::string(to_string(value.adapter));
  nlohmann::ordered_json tiers = nlohmann::ordered_json::array();
  for (EvalTier tier : value.tiers) tiers.push_back(std::string(to_string(tier)));
  out["tiers"] = std::move(tiers);
  out["runnerClass"] = value.runner_class;
  out["networkPolicy"] = value.network_policy;
  out["shards"] = value.shards;
  out["timeoutSeconds"] = value.timeout_seconds;
  // The map is sorted; nested objects of a generic value are sorted as well, so the
  // written members come out in key order at every level.
  nlohmann::ordered_json thresholds = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : value.thresholds) thresholds[key] = nlohmann::ordered_json(entry);
  out["thresholds"] = std::move(thresholds);
  nlohmann::ordered_json cases = nlohmann::ordered_json::array();
  for (const EvalCaseSpec& c : value.cases) cases.push_back(eval_case_spec_to_json(c));
  out["cases"] = std::move(cases);
  return out;
}

std::string suite_manifest_text(const SuiteManifest& value) {
  return ov::json::dump_pretty(suite_manifest_to_json(value)) + "\n";
}

void from_json(const nlohmann::json& in, EvalCaseSpec& value) {
  ov::json::ObjectReader r(in, "EvalCaseSpec");
  r.required("id", value.id);
  r.optional("path", value.path);
  r.optional("timeoutSeconds", value.timeout_seconds);
  r.optional("tags", value.tags, {});
  r.finish();
}

void from_json(const nlohmann::json& in, SuiteManifest& value) {
  // Object form only, every key asked in table order, so that an unknown key is reported
  // against the full list of the twelve keys.
  const SuiteManifest defaults;
  ov::json::ObjectReader r(in, "SuiteManifest");
  r.required("schemaVersion", value.schema_version);
  r.required("id", value.id);
  r.required("version", value.version);
  r.required("capability", value.capability);
  r.required("adapter", value.adapter);
  r.required("tiers", value.tiers);
  r.required("runnerClass", value.runner_class);
  r.required("networkPolicy", value.network_policy);
  r.optional("shards", value.shards, defaults.shards);
  r.optional("timeoutSeconds", value.timeout_seconds, defaults.timeout_seconds);
  r.optional("thresholds", value.thresholds, {});
  r.required("cases", value.cases);
  r.finish();
}

SuiteManifest parse_suite_manifest(std::string_view text) {
  return ov::json::parse_as<SuiteManifest>(text);
}

nlohmann::json read_json_value(const std::filesystem::path& path) { return ov::json::read_file(path); }

SuiteManifest read_suite_manifest(const std::filesystem::path& path) {
  return ov::json::read_file_as<SuiteManifest>(path);
}

}  // namespace ov::eval_spec
