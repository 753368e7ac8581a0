// ov/core/compaction/compaction_conformance.hpp: the deterministic conformance cases of the
// compaction tiers. Each case builds a small fixture history, drives the real compaction
// operations over it and reports one check per invariant; no model is called. The
// evaluation suite "context-compaction-contract" runs them by id.
//
//   ConformanceCaseResult r = compaction_projection_conformance("tier0-request-projection");
//   for (const ConformanceCheck& c : r.checks) log(c.id, c.passed, c.detail);
//
// Thread safety: every case works on its own values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::compaction {

struct ConformanceCheck {
  std::optional<double> value;  // a measurement, for the checks that report one
  std::string id;               // the invariant id
  std::string detail;           // the invariant's description or a measurement line
  bool passed = false;
};

struct ConformanceCaseResult {
  std::string case_id;
  std::vector<std::uint8_t> tiers;
  std::vector<ConformanceCheck> checks;  // in the case's fixed order
  bool passed = false;                   // every check passed
};

// The case ids, in dispatch order.
const std::vector<std::string_view>& conformance_case_ids();

// Runs one case. A failed invariant is a check with passed false; an unknown id (compared
// exactly) throws ov::Error "unknown context compaction eval case <id>", and a fixture step
// that fails outright throws its error.
ConformanceCaseResult compaction_projection_conformance(std::string_view case_id);

// Fixture helpers. A five-message chat history: user "older request", an assistant "grep"
// call `call_id`, its tool answer `content`, assistant "older answer", user "current request".
nlohmann::json build_old_call_history(std::string_view call_id, std::string_view content);
// Occurrences of "TIER4_CURRENT_USER_SENTINEL" in the compact JSON of `history`.
std::size_t count_sentinel_occurrences(const nlohmann::json& history);

}  // namespace ov::core::compaction
