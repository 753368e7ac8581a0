#include "ov/core/compaction/capacity_pressure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/image_marker_check.hpp"
#include "ov/core/compaction/token_estimate.hpp"
#include "ov/core/config/compact_config.hpp"
#include "compaction/conversation_builders.hpp"

namespace ov::core::compaction {
namespace {

using test::user;
using test::call;
using test::result;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A preamble result before the first user message, then three results the user's turn made.
json history() {
  return json::array({call("pre", "read"), result("pre", std::string(500, 'p')), user("go"), call("a", "grep"),
                      result("a", std::string(1000, 'a')), call("b", "read"), result("b", std::string(90000, 'b')),
                      call("c", "read"), result("c", std::string(3000, 'c'))});
}

std::uint64_t total_result_bytes(const json& messages) {
  std::uint64_t total = 0;
  for (const json& m : messages) {
    for (const ToolResultRef& r : tool_results_of(m)) {
      total += r.text ? r.text->size() : 0;
    }
  }
  return total;
}

std::string code_and_message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CapacityPressureError& e) {
    return e.code() + ": " + e.what();
  }
  return "no error";
}

TEST(CapacityPressureTest, CandidatesCountOrdinalsOverTheWholeConversation) {
  const json messages = history();
  const CompactConfig settings;  // "grep" is eager by default

  const auto eager = capacity_pressure_candidates(messages, messages.size(), settings, false);
  ASSERT_EQ(eager.size(), 1U);
  EXPECT_EQ(eager[0].call_id, "a");
  EXPECT_EQ(eager[0].ordinal, 1U) << "the preamble result before the user counts too";
  EXPECT_EQ(eager[0].tool_name, "grep");

  const auto all = capacity_pressure_candidates(messages, messages.size(), settings, true);
  std::vector<std::string> order;
  for (const auto& c : all) {
    order.push_back(*c.call_id);
  }
  // Scores: b (90,000 bytes) > a (oldest but small) > c (newest).
  EXPECT_THAT(order, ElementsAre("b", "a", "c"));

  const auto before_c = capacity_pressure_candidates(messages, 8, settings, true);
  EXPECT_EQ(before_c.size(), 2U) << "messages from before_index on are left out";
}

TEST(CapacityPressureTest, KeepsOnlyChangesThatLowerTheMeasuredSize) {
  const CompactConfig settings;
  const json original = history();
  struct Case {
    const char* name;
    std::string replacement;
    std::uint64_t best_before;
    bool kept;
  };
  const auto candidates = capacity_pressure_candidates(original, original.size(), settings, true);
  const auto& b = candidates.at(0);  // the 90,000-byte result
  const Case cases[] = {
      {"shorter and lower", "short", 20000, true},
      {"equal length is never applied", std::string(90000, 'z'), 20000, false},
      {"shorter but not lower than best", "short", 4000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json messages = original;
    std::vector<CapacityPressureChange> changes;
    std::uint64_t best = c.best_before;
    int measured = 0;
    const CapacityMeasure measure = [&](const json& m) {
      ++measured;
      return total_result_bytes(m);
    };
    EXPECT_EQ(try_shrink_tool_result(messages, b, c.replacement, "loop", best, measure, changes), c.kept);
    if (c.kept) {
      EXPECT_EQ(best, total_result_bytes(messages));
      ASSERT_EQ(changes.size(), 1U);
      EXPECT_EQ(changes[0], (CapacityPressureChange{ResultShape::ChatToolMessage, 0, "b", 2, 6, "short", "loop"}));
    } else {
      EXPECT_EQ(best, c.best_before);
      EXPECT_TRUE(changes.empty());
      EXPECT_EQ(messages, original);
    }
  }
}

TEST(CapacityPressureTest, FailuresLeaveTheMessagesAsTheyWere) {
  // An anthropic result with three text parts: a rollback must restore all three.
  const json original = json::array(
      {user("go"), json{{"role", "assistant"}, {"content", json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "read"}}})}},
       json{{"role", "user"},
            {"content", json::array({{{"type", "tool_result"},
                                      {"tool_use_id", "t"},
                                      {"content", json::array({{{"type", "text"}, {"text", std::string(100, 'x')}},
                                                               {{"type", "text"}, {"text", "second"}},
                                                               {{"type", "text"}, {"text", "third"}}})}}})}}});
  const auto candidates = capacity_pressure_candidates(original, original.size(), CompactConfig{}, true);
  ASSERT_EQ(candidates.size(), 1U);
  std::uint64_t best = 1000000;
  std::vector<CapacityPressureChange> changes;

  json not_lower = original;
  EXPECT_FALSE(try_shrink_tool_result(not_lower, candidates[0], "s", "t", best, [](const json&) { return 2000000; },
                                      changes));
  EXPECT_EQ(not_lower, original) << "rollback restores every text part";

  json failing = original;
  EXPECT_THROW(try_shrink_tool_result(failing, candidates[0], "s", "t", best,
                                      [](const json&) -> std::uint64_t { throw ov::Error("projection failed"); },
                                      changes),
               ov::Error);
  EXPECT_EQ(failing, original);

  json gone = json::array({user("go")});
  EXPECT_EQ(code_and_message_of([&] { try_shrink_tool_result(gone, candidates[0], "s", "t", best, total_result_bytes, changes); }),
            "result_text_disappeared: capacity-pressure result text disappeared");
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(best, 1000000U);
}

TEST(CapacityPressureTest, ReplayMatchesByOrdinalAndCallId) {
  const CompactConfig settings;
  json measured = history();
  std::vector<CapacityPressureChange> changes;
  std::uint64_t best = total_result_bytes(measured);
  for (const auto& c : capacity_pressure_candidates(measured, measured.size(), settings, true)) {
    try_shrink_tool_result(measured, c, "[shrunk]", "pressure", best, total_result_bytes, changes);
  }
  ASSERT_EQ(changes.size(), 3U);

  json fresh = history();
  replay_capacity_pressure_changes(fresh, changes);
  EXPECT_EQ(fresh, measured) << "the same shrinking applies to a fresh copy";

  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string outcome;
  };
  const Case cases[] = {
      {"a result removed before a recorded ordinal",
       [](json& m) { m.erase(m.begin(), m.begin() + 2); },
       "replay_call_identity_changed: capacity-pressure replay call identity changed"},
      {"results removed at the end", [](json& m) { m.erase(m.begin() + 5, m.end()); },
       "replay_ordinal_missing: capacity-pressure replay ordinal missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json copy = history();
    c.edit(copy);
    EXPECT_EQ(code_and_message_of([&] { replay_capacity_pressure_changes(copy, changes); }), c.outcome);
  }
}

TEST(CapacityPressureTest, EmergencyCompactionKeepsTheCurrentRequestOnce) {
  const std::string sentinel = "TIER4_CURRENT_USER_SENTINEL";
  json messages = json::array({user("old request"), json{{"role", "assistant"}, {"content", std::string(120000, 'x')}},
                               user(sentinel)});
  const EmergencyOutcome out = emergency_compact(messages, CompactConfig{});
  EXPECT_LT(out.report.tokens_after, out.report.tokens_before);
  EXPECT_GT(out.changed_total, 0U);
  EXPECT_EQ(out.report.tier, 4);
  EXPECT_EQ(out.report.trigger, "emergency");
  EXPECT_EQ(out.reason, "emergency_compact");
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0], user(sentinel));
  EXPECT_THAT(out.boundary_reasons, ElementsAre("not_enough_rounds_for_prunable_prefix",
                                                "emergency_boundary_kept_latest_round"));
}

TEST(CapacityPressureTest, EmergencyClearsOnlyResultsLongerThanPlaceholderPlusTen) {
  CompactConfig settings;
  const std::size_t edge = settings.hard_clear_placeholder.size() + 10;
  const LedgerSource ledger = [](std::size_t limit) -> std::optional<json> {
    return json{{"role", "user"}, {"content", "ledger within " + std::to_string(limit)}};
  };
  json messages = json::array(
      {user("go"), call("k", "read"), result("k", std::string(edge, 'k')), call("l", "read"),
       result("l", std::string(edge + 1, 'l')),
       json{{"type", "function_call_output"}, {"call_id", "f"}, {"output", std::string(edge + 1, 'f')}},
       json{{"role", "user"},
            {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "u"}, {"content", std::string(edge + 1, 'u')}}})}}});
  const EmergencyOutcome out = emergency_compact(messages, settings, &ledger);
  EXPECT_EQ(out.report.tool_results_hard_cleared, 3U) << "one result per shape";
  EXPECT_EQ(out.report.protected_start_index, 0U);
  ASSERT_EQ(messages.size(), 8U);
  EXPECT_EQ(messages[0]["content"], "ledger within 4000");
  EXPECT_EQ(messages[3]["content"], std::string(edge, 'k'));
  EXPECT_EQ(messages[5]["content"], settings.hard_clear_placeholder);
  EXPECT_EQ(messages[6]["output"], settings.hard_clear_placeholder);
  EXPECT_EQ(messages[7]["content"][0]["content"], settings.hard_clear_placeholder);
}

class ShrinkingImages : public ImageMarkerInspector {
 public:
  bool contains_image_markers(std::string_view text) const override { return text.find("valid") != std::string::npos; }
  std::optional<std::string> store_image_marker_compactly(std::string_view, std::size_t budget) const override {
    return "__IMAGE_FILE__ compact " + std::to_string(budget);
  }
};

TEST(CapacityPressureTest, ClearsOnlyLargeResultsOfRecoveredRounds) {
  const auto recovered = [](json msg) {
    msg["_ov_round"] = "recovered-1";
    return msg;
  };
  const std::string big(9000, 'r');
  const std::string valid_image = "__IMAGE_BASE64__valid" + std::string(9000, 'A');
  const std::string broken_image = "__IMAGE_BASE64__" + std::string(9000, 'A');
  json messages = json::array({recovered(result("a", std::string(8192, 's'))), recovered(result("b", big)),
                               recovered(result("c", valid_image)), recovered(result("d", broken_image)),
                               result("e", big), user("go")});
  const ShrinkingImages images;
  const RecoveredClearCounts counts = clear_recovered_tool_results(messages, 1000, 500, true, &images);
  EXPECT_EQ(counts, (RecoveredClearCounts{2, 1}));
  EXPECT_EQ(messages[0]["content"], std::string(8192, 's')) << "max_chars 1000 acts as 8192";
  EXPECT_EQ(messages[1]["content"],
            "[Recovered tool result cleared during manual context compaction: original content was 9000 chars. Re-run "
            "the tool if exact output is needed.]");
  EXPECT_EQ(messages[2]["content"], "__IMAGE_FILE__ compact 500");
  EXPECT_THAT(messages[3]["content"].get<std::string>(),
              HasSubstr("[Invalid or truncated recovered image tool result cleared during manual context compaction: "
                        "original content was 9016 chars."));
  EXPECT_EQ(messages[4]["content"], big) << "not a recovered round";

  json without_shrink = json::array({recovered(result("c", valid_image))});
  EXPECT_EQ(clear_recovered_tool_results(without_shrink, 0, 500, false, &images), (RecoveredClearCounts{0, 0}));
  EXPECT_EQ(without_shrink[0]["content"], valid_image);
}

}  // namespace
}  // namespace ov::core::compaction
