// Merging a coordinator's pending events into journal events.
#include "ov/core/chat_engine/durability_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov/testing/error_of.hpp"

namespace ov::core::chat_engine {
namespace {

PendingJournalEvent writer_test_event(std::uint64_t seq, std::string text, BlockKind kind) {
  const std::uint64_t size = text.size();
  return {std::move(text), seq, size, kind};
}
PendingJournalEvent writer_test_text(std::uint64_t seq, const std::string& content) {
  return writer_test_event(seq, R"({"type":"text_delta","content":")" + content + R"(","_ov_seq":)" + std::to_string(seq) + "}",
                           BlockKind::Text);
}
PendingJournalEvent writer_test_thinking(std::uint64_t seq, const std::string& content) {
  return writer_test_event(seq, R"({"type":"thinking_delta","content":")" + content + R"(","_ov_seq":)" + std::to_string(seq) + "}",
                           BlockKind::Thinking);
}

// An event as "seqStart..seq event" for compact comparison.
std::vector<std::string> writer_test_lines(const std::vector<session::JournalEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back((e.seq_start ? std::to_string(*e.seq_start) + ".." : std::string()) + std::to_string(e.seq) + " " + e.event);
  return out;
}

TEST(MergePendingEventsTest, MergesOnlyConsecutiveDeltasOfOneKind) {
  const std::string tool = R"({"call_id":"c","type":"tool_call","_ov_seq":8})";
  struct Case {
    const char* name;
    std::vector<PendingJournalEvent> pending;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"three deltas in a row",
       {writer_test_text(7, "a"), writer_test_text(8, "b"), writer_test_text(9, "c")},
       {R"(7..9 {"_ov_seq":9,"content":"abc","type":"text_delta"})"}},
      {"a single delta is re-serialised with sorted keys",
       {writer_test_text(7, "a")},
       {R"(7 {"_ov_seq":7,"content":"a","type":"text_delta"})"}},
      {"kinds differ",
       {writer_test_text(7, "a"), writer_test_thinking(8, "b")},
       {R"(7 {"_ov_seq":7,"content":"a","type":"text_delta"})", R"(8 {"_ov_seq":8,"content":"b","type":"thinking_delta"})"}},
      {"a gap in the numbers",
       {writer_test_text(7, "a"), writer_test_text(9, "b")},
       {R"(7 {"_ov_seq":7,"content":"a","type":"text_delta"})", R"(9 {"_ov_seq":9,"content":"b","type":"text_delta"})"}},
      {"a tool call closes the run and keeps its text",
       {writer_test_text(7, "a"), writer_test_event(8, tool, BlockKind::None), writer_test_text(9, "b")},
       {R"(7 {"_ov_seq":7,"content":"a","type":"text_delta"})", "8 " + tool,
        R"(9 {"_ov_seq":9,"content":"b","type":"text_delta"})"}},
      {"content that is not a string stays unchanged",
       {writer_test_text(7, "a"), writer_test_event(8, R"({"content":5,"type":"text_delta"})", BlockKind::Text),
        writer_test_text(9, "b")},
       {R"(7 {"_ov_seq":7,"content":"a","type":"text_delta"})", R"(8 {"content":5,"type":"text_delta"})",
        R"(9 {"_ov_seq":9,"content":"b","type":"text_delta"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writer_test_lines(merge_pending_events(c.pending)), c.expected);
  }
}

TEST(MergePendingEventsTest, ADeltaThatIsNotJsonFailsTheMerge) {
  EXPECT_THAT(ov::testing::error_of([] { merge_pending_events({writer_test_event(1, "{not json", BlockKind::Text)}); }),
              ::testing::HasSubstr("parse error"));
}

}  // namespace
}  // namespace ov::core::chat_engine
