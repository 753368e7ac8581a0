// ov/eval_spec/suite_manifest.hpp: the deterministic suite manifest ("eval-suite.v1",
// `suite.json` in a suite's directory), its case records, the two word sets shared by the
// whole evaluation program (`EvalTier`, `EvalAdapterKind`), and the JSON file readers of
// the evaluation program.
//
// Reading is strict and path-qualified: every failure carries the context
// "reading JSON <path>" (the file could not be read) or "parsing JSON <path>" (its content
// is not one JSON text or does not fit the manifest), with the JSON reader's message,
// line and column as the cause. The readers do not apply the value rules of version 1
// (see suite_validation.hpp); they only check shape and types.
//
// Example:
//   SuiteManifest suite = read_suite_manifest(dir / "suite.json");
//   validate_suite_manifest(suite, dir);        // throws on the first violation
//   std::string text = suite_manifest_text(suite);  // the form written back to suite.json
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::eval_spec {

// The release tier in which a deterministic suite runs. Wire texts: "weekly", "release".
enum class EvalTier { Weekly, Release };

// The deterministic case adapter that runs every case of a suite. Wire texts, in this
// order: "coding_fixture_patch", "coding_gold_fixture_patch", "context_compaction_contract",
// "domain_trace_fixture", "dreaming_golden", "knowledge_retrieval_evidence",
// "memory_retrieval_scale". Every value is deterministic.
enum class EvalAdapterKind {
  CodingFixturePatch,
  CodingGoldFixturePatch,
  ContextCompactionContract,
  DomainTraceFixture,
  DreamingGolden,
  KnowledgeRetrievalEvidence,
  MemoryRetrievalScale,
};

// All values in their declared order (for listings and "expected one of" messages).
inline constexpr EvalTier kAllEvalTiers[] = {EvalTier::Weekly, EvalTier::Release};
inline constexpr EvalAdapterKind kAllEvalAdapterKinds[] = {
    EvalAdapterKind::CodingFixturePatch,         EvalAdapterKind::CodingGoldFixturePatch,
    EvalAdapterKind::ContextCompactionContract,  EvalAdapterKind::DomainTraceFixture,
    EvalAdapterKind::DreamingGolden,             EvalAdapterKind::KnowledgeRetrievalEvidence,
    EvalAdapterKind::MemoryRetrievalScale,
};

std::string_view to_string(EvalTier value);
std::string_view to_string(EvalAdapterKind value);

// Exact, case-sensitive wire texts. Throw ov::json::JsonError "unknown variant `<text>`,
// expected `weekly` or `release`" (resp. "expected one of `coding_fixture_patch`, ...").
EvalTier parse_eval_tier(std::string_view text);
EvalAdapterKind parse_eval_adapter_kind(std::string_view text);

// The wire-text tables, found by ov::json's record reader (json_reader.hpp) so that records
// holding these enums read them with ObjectReader like any other field.
std::span<const std::pair<EvalTier, std::string_view>> json_enum_names(EvalTier);
std::span<const std::pair<EvalAdapterKind, std::string_view>> json_enum_names(EvalAdapterKind);

// True for every adapter kind; kept as a function so that validators state the rule.
bool is_deterministic(EvalAdapterKind kind);

// The schema version of this manifest format.
inline constexpr std::string_view kSuiteSchemaVersion = "eval-suite.v1";

// One case of a suite. JSON keys, in write order: "id", "path" (only when present),
// "timeoutSeconds" (only when present), "tags" (always).
struct EvalCaseSpec {
  std::string id;
  std::optional<std::string> path;             // relative to the suite directory; null reads as none
  std::optional<std::uint64_t> timeout_seconds;  // the case's own limit; null reads as none
  std::vector<std::string> tags;

  bool operator==(const EvalCaseSpec&) const = default;
};

// The manifest of one deterministic suite. Field order is the key order on disk.
struct SuiteManifest {
  std::string schema_version;
  std::string id;
  std::string version;
  std::string capability;
  EvalAdapterKind adapter = EvalAdapterKind::CodingFixturePatch;
  std::vector<EvalTier> tiers;  // repeated entries stay as written
  std::string runner_class;
  std::string network_policy;
  std::uint16_t shards = 1;
  std::uint64_t timeout_seconds = 180;
  // Opaque to the program: carried as read (integers stay integers), sorted by key,
  // covered by the suite digest and written back.
  std::map<std::string, nlohmann::json> thresholds;
  std::vector<EvalCaseSpec> cases;
};

// The JSON form of a case / manifest, keys in write order (all twelve manifest keys,
// defaults included; cases as described above).
nlohmann::ordered_json eval_case_spec_to_json(const EvalCaseSpec& value);
nlohmann::ordered_json suite_manifest_to_json(const SuiteManifest& value);

// Strict readers of one case / one manifest object (see parse_suite_manifest), found by
// ov::json::read_value through ADL.
void from_json(const nlohmann::json& in, EvalCaseSpec& value);
void from_json(const nlohmann::json& in, SuiteManifest& value);

// The file form of a manifest: two-space pretty JSON ending with one line feed.
std::string suite_manifest_text(const SuiteManifest& value);

// Parses the text of a suite.json strictly: unknown keys ("unknown field `k`, expected one
// of ..."), repeated keys ("duplicate field `k`"), missing required keys ("missing field
// `k`"), unknown tier/adapter words, `shards` outside 0..65535 and a negative or
// fractional `timeoutSeconds` are refused. Absent optional keys get their defaults.
// Throws ov::json::JsonError with line and column.
SuiteManifest parse_suite_manifest(std::string_view text);

// Reads a file into a generic JSON value (objects sorted by key; a repeated key keeps the
// later value). Throws with the context "reading JSON <path>" or "parsing JSON <path>".
nlohmann::json read_json_value(const std::filesystem::path& path);

// Reads a suite.json into a manifest, with the same two contexts as read_json_value.
SuiteManifest read_suite_manifest(const std::filesystem::path& path);

}  // namespace ov::eval_spec
