// The memory context manifest of a round: its fixed shape, its fingerprints in place of text,
// and the entry it leaves in the real log database.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/memory_manifest.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/recall_slots.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using json = nlohmann::json;

std::vector<std::string> manifest_keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(MemoryContextManifest, FixedFieldOrderAndNoTextAnywhere) {
  MemoryManifestInputs in;
  in.session_id = "session-secret-id";
  in.model = "m";
  in.round = 2;
  in.stable_prompt = "stable prompt text";
  in.active_recall = ActiveRecallFacts{.mode = "fast",
                                       .cached = true,
                                       .candidate_sources = {"claims", "memories", "claims"},
                                       .selected_count = 0,
                                       .has_selected_item = true,
                                       .latency_ms = 12};
  in.active_recall_text = "recalled: the user prefers tea";
  in.legacy_memory_text = "legacy memory body";
  const nlohmann::ordered_json m = build_memory_context_manifest(in);
  EXPECT_EQ(manifest_keys(m),
            (std::vector<std::string>{"sessionIdHash", "provider", "model", "round", "rolloutEnabled", "shadowPlan",
                                      "learningMode", "sessionUseMemories", "sessionContributeToMemories",
                                      "scopeRejectionCounts", "stablePromptFingerprint", "staticContext",
                                      "dynamicContext"}));
  EXPECT_EQ(manifest_keys(m["staticContext"]).size(), 21u);
  EXPECT_EQ(manifest_keys(m["dynamicContext"]).size(), 19u);
  EXPECT_EQ(manifest_keys(m["dynamicContext"]["activeRecall"]),
            (std::vector<std::string>{"present", "bytes", "tokensEstimate", "fingerprint"}));
  EXPECT_EQ(m["provider"], "OpenAIChat");
  EXPECT_EQ(m["scopeRejectionCounts"], nlohmann::ordered_json::object());
  EXPECT_EQ(m["sessionIdHash"],
            core::audit_fingerprint(kMemoryContextFingerprintLabel, "session-secret-id").substr(0, 16));
  const auto& d = m["dynamicContext"];
  EXPECT_EQ(d["activeRecallCandidateCount"], 3);
  EXPECT_EQ(d["activeRecallSelectedCount"], 1);  // no count, but a selected item
  EXPECT_EQ(d["candidateCountsBySource"], nlohmann::ordered_json({{"claims", 2}, {"memories", 1}}));
  EXPECT_EQ(d["selectedTokensEstimate"],
            d["activeRecall"]["tokensEstimate"].get<std::uint32_t>() + d["legacyMemory"]["tokensEstimate"].get<std::uint32_t>());
  const std::string text = m.dump();
  for (const char* secret : {"session-secret-id", "stable prompt text", "prefers tea", "legacy memory body"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(MemoryContextManifest, AbsentValuesAreNullOrZero) {
  MemoryManifestInputs in;  // no session, no recall, no texts
  const nlohmann::ordered_json m = build_memory_context_manifest(in);
  EXPECT_TRUE(m["sessionIdHash"].is_null());
  EXPECT_EQ(m["stablePromptFingerprint"].get<std::string>().size(), 16u);
  const auto& d = m["dynamicContext"];
  EXPECT_EQ(d["activeRecallPresent"], false);
  EXPECT_TRUE(d["activeRecallMode"].is_null());
  EXPECT_EQ(d["activeRecallCached"], false);
  EXPECT_EQ(d["activeRecallCandidateCount"], 0);
  EXPECT_EQ(d["activeRecallSelectedCount"], 0);
  EXPECT_TRUE(d["activeRecallLatencyMs"].is_null());
  EXPECT_EQ(d["candidateCountsBySource"], nlohmann::ordered_json::object());
  EXPECT_TRUE(d["recallSkipReason"].is_null());
  EXPECT_EQ(d["activeRecall"]["present"], false);
  EXPECT_EQ(d["activeRecall"]["fingerprint"].get<std::string>().size(), 16u);
}

TEST(MemoryContextManifest, LogsOneInfoEntryWithTheManifestAsDetails) {
  ov::testing::TempDir dir;
  ov::logging::detail::reset_app_logging_for_testing();
  auto db = ov::logging::open_log_db(dir.path() / "logs.db");
  auto logger = std::make_shared<ov::logging::AppLogger>(db, dir.path() / "logs");
  logger->start();
  ASSERT_TRUE(ov::logging::install_app_logger(logger));
  MemoryManifestInputs in;
  in.round = 4;
  in.static_context.injected_ref_count = 3;
  in.active_recall = ActiveRecallFacts{.mode = "deep", .candidate_sources = {"claims", "claims"}};
  log_memory_context_manifest(in);
  ASSERT_TRUE(logger->flush(std::chrono::seconds(5)));
  std::vector<std::string> rows;
  db->with_connection([&](SQLite::Database& c) {
    SQLite::Statement st(c, "SELECT level, category, source, message, details FROM logs WHERE source = 'memory::context_manifest'");
    while (st.executeStep()) {
      rows.push_back(st.getColumn(0).getString() + "|" + st.getColumn(1).getString() + "|" +
                     st.getColumn(3).getString());
      EXPECT_EQ(json::parse(st.getColumn(4).getString())["round"], 4);
    }
  });
  EXPECT_EQ(rows, std::vector<std::string>{"info|memory|memory context round 4: 3 static refs / 2 active candidates"});
  ov::logging::detail::reset_app_logging_for_testing();
}

TEST(MemoryContextManifest, InputsAreCopiedFromTheAgentsRecallSlots) {
  core::ProviderBinding binding;
  binding.model_id = "m";
  auto agent = core::AssistantAgent::from_binding(binding, "test", 200000, core::ThinkingStyle::None);
  std::shared_ptr<core::RecallSlots> slots = core::recall_slots(*agent);
  slots->set_recall_intent(3);
  core::ActiveRecallResult recall;
  recall.mode = "deep";
  recall.candidates = {core::RecallCandidate{.kind = "claim"}, core::RecallCandidate{.kind = "memory"}};
  recall.selected_candidates = {recall.candidates[0]};
  recall.latency_ms = 40;
  slots->active_recall_result.set(std::make_shared<const core::ActiveRecallResult>(recall));
  slots->active_memory_block.set(std::make_shared<const std::string>("## Active Memory\n- tea"));
  slots->push_trace(core::ContextSourceTrace{.source = "active_memory", .reason = "budget_empty"});
  const MemoryManifestInputs in = memory_manifest_inputs(*agent, core::ApiType::Anthropic, "m", 1, "prompt");
  EXPECT_FALSE(in.session_id.has_value());
  EXPECT_FALSE(in.session_use_memories);
  EXPECT_EQ(in.recall_intent, "episode");
  EXPECT_EQ(in.recall_skip_reason, "budget_empty");
  ASSERT_TRUE(in.active_recall.has_value());
  EXPECT_EQ(in.active_recall->candidate_sources, (std::vector<std::string>{"claim", "memory"}));
  EXPECT_EQ(in.active_recall->selected_count, 1u);
  EXPECT_EQ(in.active_recall_text, "## Active Memory\n- tea");
  EXPECT_EQ(build_memory_context_manifest(in)["provider"], "Anthropic");
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
