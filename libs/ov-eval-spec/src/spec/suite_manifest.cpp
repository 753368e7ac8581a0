// The suite manifest record: its word sets, its JSON form and its file readers.
#include "ov/eval_spec/suite_manifest.hpp"

#include <array>
#include <span>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"

namespace ov::eval_spec {
namespace {

constexpr std::array<std::string_view, 2> kTierWords = {"weekly", "release"};
constexpr std::array<std::string_view, 7> kAdapterWords = {
    "coding_fixture_patch",         "coding_gold_fixture_patch", "context_compaction_contract",
    "domain_trace_fixture",         "dreaming_golden",           "knowledge_retrieval_evidence",
    "memory_retrieval_scale",
};

// "expected `a` or `b`" for two words, "expected one of `a`, `b`, `c`" for more, as the
// strict record reader words its enum failures.
std::string expected_words(std::span<const std::string_view> words) {
  if (words.size() == 2) {
    return fmt::format("expected `{}` or `{}`", words[0], words[1]);
  }
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    out += fmt::format("{}`{}`", i == 0 ? "" : ", ", words[i]);
  }
  return out;
}

template <class Enum, std::size_t N>
Enum parse_word(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<Enum>(i);
  }
  throw Error(fmt::format("unknown variant `{}`, {}", text, expected_words(words)));
}

}  // namespace

std::string_view to_string(EvalTier value) { return kTierWords.at(static_cast<std::size_t>(value)); }

std::string_view to_string(EvalAdapterKind value) {
  return kAdapterWords.at(static_cast<std::size_t>(value));
}

EvalTier parse_eval_tier(std::string_view text) { return parse_word<EvalTier>(text, kTierWords); }

EvalAdapterKind parse_eval_adapter_kind(std::string_view text) {
  return parse_word<EvalAdapterKind>(text, kAdapterWords);
}

bool is_deterministic(EvalAdapterKind) { return true; }

nlohmann::ordered_json eval_case_spec_to_json(const EvalCaseSpec& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = value.id;
  if (value.path) out["path"] = *value.path;
  if (value.timeout_seconds) out["timeoutSeconds"] = *value.timeout_seconds;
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

}  // namespace ov::eval_spec
