#include "ov/core/chat_engine/stream_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::core::chat_engine {
namespace {

std::string text_event(const std::string& content) {
  return R"({"content":")" + content + R"(","type":"text_delta"})";
}
std::string thinking_event(const std::string& content) {
  return R"({"content":")" + content + R"(","type":"thinking_delta"})";
}
const std::string kToolCallEvent =
    R"({"arguments":"{}","call_id":"c1","name":"read","replay_safe":true,"type":"tool_call"})";

TEST(ChatSourceFlags, FollowTheFixedTable) {
  struct Row {
    const char* text;
    ChatSourceFlags flags;
  };
  const Row rows[] = {
      {"desktop", {true, true, true, true}},        {"http", {true, true, true, true}},
      {"channel", {true, false, true, true}},       {"subagent", {false, false, false, false}},
      {"parent_injection", {false, true, true, false}}, {"assistant_research", {false, false, true, false}},
      {"session_tool", {false, true, true, true}},  {"cron", {false, true, true, true}},
      {"eval", {false, false, true, false}},        {"acp", {true, false, true, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const ChatSource source = parse_chat_turn_source(row.text);
    EXPECT_EQ(chat_source_name(source), row.text);
    EXPECT_EQ(chat_source_flags(source), row.flags);
  }
  // Every other text reads as desktop.
  for (const char* other : {"", "HTTP", "Desktop", "acp "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(parse_chat_turn_source(other), ChatSource::Desktop);
  }
}

TEST(StreamEventKinds, AreRecognisedOnlyWithoutSpaceAroundTheColon) {
  EXPECT_TRUE(stream_event_is(text_event("a"), "text_delta"));
  EXPECT_FALSE(stream_event_is(R"({"content":"a","type": "text_delta"})", "text_delta"));
  EXPECT_FALSE(stream_event_is(R"({"type":"text_delta_x"})", "text_delta"));
  EXPECT_FALSE(stream_event_is(R"({"type":"text_delt"})", "text_delta"));
  // A later occurrence is found after a near miss.
  EXPECT_TRUE(stream_event_is(R"({"a":{"type":"tool"},"type":"tool_call"})", "tool_call"));
  EXPECT_EQ(stream_event_type_marker("usage"), R"("type":"usage")");
}

TEST(StreamEventReaders, TrailingAnswerAndVisibleOutput) {
  EXPECT_EQ(trailing_answer_text({text_event("A"), kToolCallEvent, text_event("B"), text_event("C")}), "BC");
  EXPECT_EQ(trailing_answer_text({text_event("A"), thinking_event("r")}), "");
  EXPECT_EQ(trailing_answer_text({}), "");
  // Events that do not parse, and events without a string type, are skipped.
  EXPECT_EQ(trailing_answer_text({text_event("A"), "{not json", R"({"type":7})", text_event("B")}), "AB");

  EXPECT_FALSE(has_visible_output({text_event(""), kToolCallEvent}));
  EXPECT_TRUE(has_visible_output({thinking_event("x")}));
  EXPECT_FALSE(has_visible_output({R"({"content":7,"type":"text_delta"})", "garbage"}));
}

TEST(StreamEventTexts, StatusAndReasonOrNothing) {
  EXPECT_EQ(turn_status_text(std::nullopt), std::nullopt);
  EXPECT_EQ(turn_status_text(session::ChatTurnStatus::Cancelling), "cancelling");
  EXPECT_EQ(interrupt_reason_text(session::TurnInterruptReason::UserStop), "user_stop");
  EXPECT_EQ(interrupt_reason_text(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ov::core::chat_engine
