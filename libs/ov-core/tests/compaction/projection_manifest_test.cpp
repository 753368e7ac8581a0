#include "ov/core/compaction/projection_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ov/core/compaction/tool_result_pruning.hpp"
#include "compaction/conversation_builders.hpp"

namespace ov::core::compaction {
namespace {

using test::result;
using nlohmann::json;

const std::string kPlaceholder = "[Old tool result content cleared]";

json grep_call(const std::string& id) {
  return json{{"role", "assistant"},
              {"tool_calls", json::array({json{{"id", id},
                                               {"type", "function"},
                                               {"function", json{{"name", "grep"}, {"arguments", "{}"}}}}})}};
}

// Old call "old" with its result, then a responses result and an anthropic result block.
json mixed_history() {
  return json::array({
      json{{"role", "user"}, {"content", "older request"}},
      grep_call("old"),
      result("old", std::string(5000, 'm')),
      json{{"type", "function_call"}, {"call_id", "resp"}, {"name", "grep"}, {"arguments", "{}"}},
      json{{"type", "function_call_output"}, {"call_id", "resp"}, {"output", "responses text"}},
      json{{"role", "assistant"}, {"content", json::array({json{{"type", "tool_use"}, {"id", "anth"}, {"name", "find"}}})}},
      json{{"role", "user"},
           {"content", json::array({json{{"type", "text"}, {"text", "note"}},
                                    json{{"type", "tool_result"}, {"tool_use_id", "anth"}, {"content", "anth text"}}})}},
      json{{"role", "user"}, {"content", "current request"}},
  });
}

TEST(ProjectionManifestTest, RecordsEachShapeAndReplaysExactly) {
  const json canonical = mixed_history();
  json projected = canonical;
  projected[2]["content"] = std::string(kEphemeralClearedText);
  projected[4]["output"] = kPlaceholder;
  projected[6]["content"][1]["content"] = "anth…";

  const ManifestBuild built = build_projection_manifest(canonical, projected, kPlaceholder);
  ASSERT_TRUE(built.manifest.has_value());
  const auto& entries = built.manifest->entries;
  ASSERT_EQ(entries.size(), 3u);
  struct Expect {
    ResultKey key;
    ProjectionAction action;
    std::uint64_t ordinal;
  };
  const Expect expected[] = {
      {{"anth", ResultShape::AnthropicToolResult}, ProjectionAction::Rewritten, 2},
      {{"old", ResultShape::ChatToolMessage}, ProjectionAction::EphemeralCleared, 0},
      {{"resp", ResultShape::ResponsesOutput}, ProjectionAction::HardCleared, 1},
  };
  auto it = entries.begin();
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key.call_id);
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->first, e.key);  // key order: call id, then shape
    EXPECT_EQ(it->second.action, e.action);
    EXPECT_EQ(it->second.stable_ordinal, e.ordinal);
    ++it;
  }

  const ReplayOutcome first = replay_projection_manifest(*built.manifest, canonical);
  EXPECT_EQ(first.applied, 3u);
  EXPECT_EQ(first.history, projected);
  const ReplayOutcome second = replay_projection_manifest(*built.manifest, first.history);
  EXPECT_EQ(second.applied, 0u);
  EXPECT_EQ(second.already_applied, 3u);
  EXPECT_EQ(second.history, projected);

  // Published items carry fingerprints but never the texts.
  const auto items = publish_projection_manifest(*built.manifest);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    EXPECT_EQ(item.source_guard.size(), 64u);
    EXPECT_EQ(item.replacement_fingerprint.size(), 64u);
    EXPECT_NE(item.source_guard, item.replacement_fingerprint);
    const std::string dumped = json(item).dump();
    EXPECT_EQ(dumped.find("mmmm"), std::string::npos);
    EXPECT_EQ(dumped.find("Ephemeral"), std::string::npos);
  }
}

TEST(ProjectionManifestTest, ReplayFailsClosedOnChangedOrMissingResults) {
  const json canonical = mixed_history();
  json projected = canonical;
  projected[2]["content"] = std::string(kEphemeralClearedText);
  const ProjectionManifest manifest = *build_projection_manifest(canonical, projected, kPlaceholder).manifest;

  json changed = canonical;
  changed[2]["content"] = "different source";
  json missing = canonical;
  missing.erase(2);
  json doubled = canonical;
  doubled.push_back(result("old", "again"));
  json not_text = canonical;
  not_text[2]["content"] = json::array({json{{"type", "image"}}});

  struct Case {
    const char* name;
    json history;
    std::uint64_t guard_mismatch, missing, ambiguous;
  };
  const Case cases[] = {
      {"source text changed", changed, 1, 0, 0},
      {"result gone", missing, 0, 1, 0},
      {"result key ambiguous", doubled, 0, 0, 1},
      {"result has no text", not_text, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplayOutcome out = replay_projection_manifest(manifest, c.history);
    EXPECT_EQ(out.applied, 0u);
    EXPECT_EQ(out.guard_mismatch, c.guard_mismatch);
    EXPECT_EQ(out.missing, c.missing);
    EXPECT_EQ(out.ambiguous, c.ambiguous);
    EXPECT_EQ(out.history, c.history);  // nothing is written when an item is skipped
  }
}

TEST(ProjectionManifestTest, BuildSkipsWhatItCannotIdentify) {
  const json canonical = mixed_history();
  json blank_id = canonical;
  blank_id[2]["tool_call_id"] = "   ";
  json blank_projected = blank_id;
  blank_projected[2]["content"] = "x";

  json duplicate = canonical;
  duplicate.push_back(result("old", "second"));
  json duplicate_projected = duplicate;
  duplicate_projected[2]["content"] = "x";
  duplicate_projected[8]["content"] = "y";

  json shorter = canonical;
  shorter.erase(7);

  json fewer_results = canonical;
  fewer_results[6]["content"].erase(1);

  struct Case {
    const char* name;
    json canonical, projected;
    bool manifest;
    std::uint64_t missing_call_id, ambiguous, structure;
  };
  const Case cases[] = {
      {"nothing differs", canonical, canonical, false, 0, 0, 0},
      {"blank call id", blank_id, blank_projected, false, 1, 0, 0},
      {"same key twice", duplicate, duplicate_projected, false, 0, 2, 0},
      {"different lengths", canonical, shorter, false, 0, 0, 8},
      {"result count differs in a message", canonical, fewer_results, false, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ManifestBuild built = build_projection_manifest(c.canonical, c.projected, kPlaceholder);
    EXPECT_EQ(built.manifest.has_value(), c.manifest);
    EXPECT_EQ(built.counters.missing_call_id, c.missing_call_id);
    EXPECT_EQ(built.counters.ambiguous, c.ambiguous);
    EXPECT_EQ(built.counters.structure, c.structure);
  }
}

TEST(ProjectionManifestTest, SequenceNumbersIncreaseAndKeysTrim) {
  const json canonical = mixed_history();
  json projected = canonical;
  projected[2]["content"] = "short";
  const auto a = build_projection_manifest(canonical, projected, kPlaceholder).manifest;
  const auto b = build_projection_manifest(canonical, projected, kPlaceholder).manifest;
  ASSERT_TRUE(a && b);
  EXPECT_LT(a->sequence, b->sequence);

  EXPECT_EQ(result_key_of(ResultShape::ResponsesOutput, std::string(" id-1\t")),
            (ResultKey{"id-1", ResultShape::ResponsesOutput}));
  EXPECT_FALSE(result_key_of(ResultShape::ChatToolMessage, std::nullopt).has_value());
  EXPECT_FALSE(result_key_of(ResultShape::ChatToolMessage, std::string("  ")).has_value());
}

}  // namespace
}  // namespace ov::core::compaction
