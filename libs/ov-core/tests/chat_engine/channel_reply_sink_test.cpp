#include "ov/core/chat_engine/channel_reply_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/core/events/event_bus.hpp"

namespace ov::core::chat_engine {
namespace {

std::string reply_session(const char* name) {
  static std::atomic<int> n{0};
  return std::string("channel-reply-") + name + "-" + std::to_string(++n);
}

const std::string kToolCall = R"({"arguments":"{}","call_id":"c","name":"shot","replay_safe":true,"type":"tool_call"})";

std::string text(const std::string& content) { return R"({"content":")" + content + R"(","type":"text_delta"})"; }
std::string thinking(const std::string& content) {
  return ov::json::dump(nlohmann::json{{"content", content}, {"type", "thinking_delta"}});
}

// A channel worker's side of the sink.
struct ChannelWorker {
  std::vector<std::string> downstream;
  std::vector<std::string> notices;
  std::shared_ptr<ChannelReplyState> reply = std::make_shared<ChannelReplyState>();
  ChannelReplySink sink(bool show_reasoning, bool mirror = false, const std::string& sid = "s") {
    return ChannelReplySink(
        sid, [this](std::string e) { downstream.push_back(std::move(e)); },
        [this](std::string n) { notices.push_back(std::move(n)); }, reply, show_reasoning, mirror);
  }
};

nlohmann::json image_item(const std::string& name) {
  return nlohmann::json{{"url", "file:///tmp/" + name}, {"name", name}, {"mimeType", "image/png"},
                        {"sizeBytes", 42},              {"kind", "image"}, {"futureKey", true}};
}

std::string tool_result_with(const nlohmann::json& media) {
  nlohmann::json e{{"call_id", "c"},       {"duration_ms", 3}, {"is_error", false},      {"media_items", media},
                   {"name", "shot"},       {"replay_safe", true}, {"result", "ok"},      {"tool_metadata", nullptr},
                   {"type", "tool_result"}};
  return ov::json::dump(e);
}

TEST(ChannelReplySink, SplitsTheReplyAtToolCallsAndAttachesMediaToTheClosedSegment) {
  ChannelWorker worker;
  ChannelReplySink sink = worker.sink(false);
  const std::string result = tool_result_with(nlohmann::json::array({image_item("a.png")}));
  for (const std::string& e : {text("A"), kToolCall, kToolCall, result, text("B")}) sink.send(e);

  std::lock_guard lock(worker.reply->m);
  ASSERT_EQ(worker.reply->finished.size(), 1u) << "a second tool call in a row opens no empty segment";
  EXPECT_EQ(worker.reply->finished[0].text, "A");
  ASSERT_EQ(worker.reply->finished[0].media.size(), 1u);
  EXPECT_EQ(worker.reply->finished[0].media[0].name, "a.png");
  EXPECT_EQ(worker.reply->finished[0].media[0].kind, tools::MediaKind::Image);
  EXPECT_EQ(worker.reply->current.text, "B");
  EXPECT_TRUE(worker.reply->current.media.empty());
  EXPECT_FALSE(worker.reply->tool_active);
  EXPECT_EQ(worker.downstream, (std::vector<std::string>{text("A"), kToolCall, kToolCall, result, text("B")}));
}

TEST(ChannelReplySink, ReadsMediaItemsUpToTheFirstThatIsNotOne) {
  ChannelWorker worker;
  ChannelReplySink sink = worker.sink(false);
  nlohmann::json bad_kind = image_item("c.mp4");
  bad_kind["kind"] = "video";
  sink.send(tool_result_with(nlohmann::json::array({image_item("a.png"), image_item("b.png"), bad_kind,
                                                    image_item("d.png")})));
  std::lock_guard lock(worker.reply->m);
  ASSERT_EQ(worker.reply->current.media.size(), 2u) << "no tool call yet: the current segment gets them";
  EXPECT_EQ(worker.reply->current.media[1].name, "b.png");
}

TEST(ChannelReplySink, QuotesReasoningOnlyWhenTheChatShowsIt) {
  {
    ChannelWorker worker;
    ChannelReplySink sink = worker.sink(true);
    sink.send(thinking("R1\nR2"));
    sink.send(text("B"));
    std::lock_guard lock(worker.reply->m);
    EXPECT_EQ(worker.reply->current.text, "> 💭 **Thinking**\n> R1\n> R2\n\nB");
    EXPECT_FALSE(worker.reply->reasoning_open);
    ASSERT_EQ(worker.downstream.size(), 3u);
    EXPECT_EQ(ov::json::parse(worker.downstream[0])["content"], "> 💭 **Thinking**\n> R1\n> R2");
    EXPECT_EQ(ov::json::parse(worker.downstream[1])["content"], "\n\n");
    EXPECT_EQ(worker.downstream[2], text("B"));
  }
  {
    // A tool call closes open reasoning before it closes the segment.
    ChannelWorker worker;
    ChannelReplySink sink = worker.sink(true);
    sink.send(thinking("R"));
    sink.send(kToolCall);
    std::lock_guard lock(worker.reply->m);
    ASSERT_EQ(worker.reply->finished.size(), 1u);
    EXPECT_EQ(worker.reply->finished[0].text, "> 💭 **Thinking**\n> R\n\n");
    EXPECT_EQ(worker.downstream.size(), 3u);
  }
  {
    ChannelWorker worker;
    ChannelReplySink sink = worker.sink(false);
    sink.send(thinking("R"));
    sink.send(text("B"));
    std::lock_guard lock(worker.reply->m);
    EXPECT_EQ(worker.reply->current.text, "B");
    EXPECT_EQ(worker.downstream, std::vector<std::string>{text("B")});
  }
}

TEST(ChannelReplySink, TurnsNoticeEventsIntoLinesInsteadOfReplyText) {
  struct Case {
    nlohmann::json event;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {{{"type", "model_retry"}, {"model", "Fast"}, {"reason", "rate_limit"}, {"attempt", 2}, {"total", 3},
        {"delay_ms", 1500}},
       "🔁 _Retrying **Fast** — rate limit, retry 2/3 in 2s_"},
      {{{"type", "model_retry"}}, "🔁 _Retrying **current model** — error_"},
      {{{"type", "model_chain_retry"}, {"reason", "timeout"}, {"attempt", 1}, {"total", 2}, {"delay_ms", 2000}},
       "🔄 _Starting another model recovery round — network, round 1/2 in 2s_"},
      {{{"type", "model_fallback"}, {"model", "Slow"}, {"reason", "custom"}, {"attempt", 1}, {"total", 4}},
       "⤵️ _Switching to **Slow** — custom, attempt 1/4_"},
      {{{"type", "profile_rotation"}, {"reason", "billing"}}, "🔄 _Rotating auth profile to **next profile** (quota)_"},
      {{{"type", "context_compacted"}, {"data", {{"tier_applied", 1}, {"messages_affected", 5}}}}, std::nullopt},
      {{{"type", "context_compacted"}, {"data", {{"tier_applied", 3}, {"messages_affected", 5}}}},
       "📚 _Compressed 5 older messages so the conversation can continue._"},
      {{{"type", "context_compacted"}, {"data", {{"tier_applied", 2}, {"messages_affected", 1}}}},
       "📚 _Compressed 1 older message so the conversation can continue._"},
      {{{"type", "context_compacted"}, {"data", {{"tier_applied", 2}}}},
       "📚 _Earlier context was compressed so the conversation can continue._"},
      {{{"type", "context_compacted"}, {"data", {{"tier_applied", 4}, {"description", "done"}}}},
       "📚 _Context was too long, so earlier context was compressed and the request will continue._"},
      {{{"type", "context_compacted"}, {"data", {{"tier_applied", 4}, {"description", "summarizing"}}}}, std::nullopt},
      {{{"type", "thinking_auto_disabled"}}, "🧠 _Reasoning unavailable on this model — continuing without thinking._"},
      {{{"type", "vision_bridge"}, {"status", "unavailable"}},
       "🖼️ _Couldn't read the image(s) with the vision model — continuing with them ignored._"},
      {{{"type", "vision_bridge"}, {"status", "engaged"}, {"model_id", "eye"}},
       "🖼️ _This model can't read images, so **eye** described them for it._"},
  };
  for (const Case& c : cases) {
    const std::string event = ov::json::dump(c.event);
    SCOPED_TRACE(event);
    ChannelWorker worker;
    ChannelReplySink sink = worker.sink(true);
    sink.send(event);
    EXPECT_TRUE(worker.downstream.empty()) << "a notice is never forwarded";
    EXPECT_EQ(worker.notices, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    std::lock_guard lock(worker.reply->m);
    EXPECT_EQ(worker.reply->current.text, "");
  }
}

TEST(ChannelReplySink, MirrorsEveryEventToClientsWhenAsked) {
  init_event_bus();
  auto events = event_bus()->subscribe();
  const std::string sid = reply_session("mirror");
  ChannelWorker worker;
  ChannelReplySink mirrored = worker.sink(false, true, sid);
  mirrored.send(text("A"));
  mirrored.send(R"({"type":"model_retry"})");
  ChannelReplySink quiet = worker.sink(false, false, sid);
  quiet.send(text("B"));
  std::vector<std::string> mirrored_events;
  while (auto e = events->try_receive()) {
    if (e->topic == kChannelStreamDeltaEvent && (*e->payload)["sessionId"] == sid) {
      mirrored_events.push_back((*e->payload)["event"].get<std::string>());
    }
  }
  EXPECT_EQ(mirrored_events, (std::vector<std::string>{text("A"), R"({"type":"model_retry"})"}));
}

}  // namespace
}  // namespace ov::core::chat_engine
