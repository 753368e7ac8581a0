#include "ov/core/compaction/summarization.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "ov/core/compaction/conversation_shapes.hpp"
#include "ov/core/config/compact_config.hpp"
#include "compaction/conversation_builders.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core::compaction {
namespace {

using test::user;
using test::assistant;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

json read_fixture(const std::string& name) {
  std::ifstream in(std::string(OV_TEST_DATA_DIR) + "/compaction/" + name);
  EXPECT_TRUE(in.good()) << name;
  return json::parse(in);
}

std::string valid_summary(std::string_view body = "details") {
  std::string out;
  for (std::string_view heading : kRequiredSummarySections) {
    out += std::string(heading) + "\n" + std::string(body) + "\n\n";
  }
  return out;
}

std::string error_code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const SummaryError& e) {
    return e.code() + ": " + e.what();
  }
  return "no error";
}

TEST(SummarizationTest, RendersEveryShapeAndNamesWhatItLeavesOut) {
  CompactConfig settings;
  settings.identifier_policy = "off";
  const std::string rendered = render_summary_input(read_fixture("mixed_shapes.json"), std::nullopt, settings);
  const std::string expected =
      "Conversation to summarize:\n\n"
      "[tool_call call_id=chat-call]: read({\"path\":\"/tmp/a\"})\n"
      "[tool_result call_id=chat-call]: chat-output\n"
      "[tool_call call_id=responses-call item_id=fc_1]: grep({\"pattern\":\"x\"})\n"
      "[tool_result call_id=responses-call]: responses-output\n"
      "[tool_call call_id=anthropic-call]: find({\"glob\":\"*.rs\"})\n"
      "[tool_result call_id=anthropic-call status=error]: anthropic-output\n"
      "[user]: container text\n"
      "[user]: current user anchor\n"
      "[reasoning]: [encrypted reasoning item omitted from summary input]\n"
      "[unknown]: [unsupported message type=web_search_call omitted from summary input]\n"
      "[assistant]: [empty content array]\n"
      "[assistant/content]: [unsupported content shape=object omitted from summary input]\n"
      "[tool_call]: [malformed tool_calls value omitted from summary input]\n"
      "[system]: [unsupported message type=<missing> omitted from summary input]\n"
      "[tool_result call_id=t]: [null tool result content omitted from summary input]\n"
      "[tool_result call_id=<missing>]: [empty tool result]\n"
      "[tool_result call_id=m]: [missing tool result content omitted from summary input]\n"
      "[tool_call]: [unsupported tool call block type=custom omitted from summary input]\n"
      "[assistant/thinking]: why\n"
      "[user/thinking]: [encrypted block type=redacted_thinking omitted from summary input]\n"
      "[user/content]: [media block type=image omitted from summary input]\n"
      "[user/content]: [media block type=input_audio omitted from summary input]\n"
      "[user/content]: [unsupported content block type=mystery omitted from summary input]\n"
      "[user/refusal]: no\n"
      "[user/content]: [malformed text block type=text omitted from summary input]\n";
  EXPECT_EQ(rendered, expected);
  EXPECT_THAT(rendered, Not(HasSubstr("AAAA"))) << "media data never reaches the summariser";
}

TEST(SummarizationTest, CutsLongTextsAtTheirLimits) {
  CompactConfig settings;
  settings.identifier_policy = "off";
  const json messages = json::array({
      json{{"role", "assistant"}, {"content", json::array({{{"type", "thinking"}, {"thinking", std::string(301, 't')}}})}},
      json{{"type", "function_call"}, {"call_id", "c"}, {"name", "write"}, {"arguments", std::string(250, 'a')}},
      json{{"role", "tool"}, {"tool_call_id", "c"}, {"content", std::string(600, 'r')}},
      json{{"role", "tool"}, {"tool_call_id", "d"},
           {"content", json::array({{{"type", "text"}, {"text", "one"}}, {{"type", "image"}}, {{"type", "output_text"}, {"text", "two"}}})}},
  });
  const std::string rendered = render_summary_input(messages, std::nullopt, settings);
  EXPECT_THAT(rendered, HasSubstr("[assistant/thinking]: " + std::string(300, 't') + "...\n"));
  EXPECT_THAT(rendered, HasSubstr("write(" + std::string(200, 'a') + "...)\n"));
  EXPECT_THAT(rendered, HasSubstr("[tool_result call_id=c]: " + std::string(500, 'r') + "... [600+ chars]\n"));
  EXPECT_THAT(rendered, HasSubstr("[tool_result call_id=d]: one\ntwo\n"));
}

TEST(SummarizationTest, PreviousSummaryAndInstructions) {
  const json messages = json::array({user("[Previous conversation summary]\n\nearlier facts"), user("new question")});
  const SplitSummary split = split_previous_summary(messages);
  EXPECT_EQ(split.previous_summary, "earlier facts");
  ASSERT_EQ(split.messages.size(), 1U);

  struct Case {
    const char* name;
    std::string policy;
    std::optional<std::string> identifier_text;
    std::optional<std::string> custom;
    std::string tail;
  };
  const std::string strict =
      "\n\nAdditional instructions:\nPreserve all opaque identifiers exactly as written (no shortening or "
      "reconstruction), including UUIDs, hashes, IDs, tokens, hostnames, IPs, ports, URLs, and file names.";
  const Case cases[] = {
      {"strict", "strict", std::nullopt, std::nullopt, strict},
      {"off with custom text", "off", "ignored", "Be brief.", "[user]: new question\n\n\nBe brief."},
      {"custom", "custom", "Keep ticket ids.", std::nullopt, "\n\nAdditional instructions:\nKeep ticket ids."},
      {"custom without text", "custom", std::nullopt, std::nullopt, strict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactConfig settings;
    settings.identifier_policy = c.policy;
    settings.identifier_instructions = c.identifier_text;
    settings.custom_instructions = c.custom;
    const std::string rendered = render_summary_input(split.messages, split.previous_summary, settings);
    EXPECT_TRUE(rendered.starts_with("Previous conversation summary:\nearlier facts\n\n---\n\n"
                                     "Conversation to summarize:\n\n[user]: new question\n"));
    EXPECT_TRUE(rendered.ends_with(c.tail)) << rendered;
    EXPECT_THAT(rendered, Not(HasSubstr("[user]: [Previous")));
  }
}

TEST(SummarizationTest, ValidationNamesMissingSections) {
  std::string without_last = valid_summary();
  without_last.erase(without_last.find("## Trust Boundaries"));
  std::string without_two = without_last;
  without_two.erase(without_two.find("## Decisions"), std::string("## Decisions and Rationale").size());
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {"complete", valid_summary(), "no error"},
      {"empty", "", "summary_empty: summary was empty"},
      {"white space", " \n\t ", "summary_empty: summary was empty"},
      {"last missing", without_last,
       "summary_sections_missing: summary omitted required sections: ## Trust Boundaries and Security Notes"},
      {"two missing in order", without_two,
       "summary_sections_missing: summary omitted required sections: ## Decisions and Rationale, ## Trust "
       "Boundaries and Security Notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_code_of([&] { validate_summary(c.text); }), c.outcome);
  }
}

TEST(SummarizationTest, InstallHonoursLimitsAndLeavesTheListAloneOnFailure) {
  json side = assistant("side");
  mark_side_snapshot(side);
  const json original = json::array({user("q0"), side, user("q1"), assistant("a1")});
  std::string exactly_4000 = valid_summary();
  exactly_4000 += std::string(4000 - exactly_4000.size(), 'x');
  struct Case {
    const char* name;
    std::string summary;
    std::size_t max_chars;
    std::size_t budget;
    std::string outcome;
  };
  const Case cases[] = {
      {"fits", exactly_4000, 1000, 10000, "no error"},
      {"1000 acts as 4000", exactly_4000 + "y", 1000, 10000,
       "summary_over_install_limit: summary exceeded configured install limit: 4001 > 4000 bytes"},
      {"injection budget counts the prefix", exactly_4000 + "y", 999999, 4033,
       "summary_over_injection_budget: summary exceeded post-compaction injection budget: 4034 > 4033 bytes"},
      {"invalid", "prose only", 16000, 10000,
       "summary_sections_missing: summary omitted required sections: ## Primary Request and Success Criteria, ## "
       "Current Execution State, ## Decisions and Rationale, ## Files, Symbols, and Artifacts, ## Tool Results Worth "
       "Preserving, ## Errors, Failed Attempts, and Fixes, ## User Feedback and Constraints, ## Pending Work and Next "
       "Action, ## Trust Boundaries and Security Notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json messages = original;
    const std::string outcome = error_code_of([&] { install_summary(messages, c.summary, 2, c.max_chars, c.budget); });
    EXPECT_EQ(outcome, c.outcome);
    if (outcome != "no error") {
      EXPECT_EQ(messages, original);
      continue;
    }
    ASSERT_EQ(messages.size(), 3U);
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["content"], "[Previous conversation summary]\n\n" + c.summary);
    EXPECT_TRUE(is_side_snapshot(messages[0])) << "a replaced side snapshot marks the summary";
    EXPECT_EQ(messages[1], original[2]);
    EXPECT_EQ(messages[2], original[3]);
  }
}

TEST(SummarizationTest, UserAnchorIsKeptVerbatimAfterTheSummary) {
  json first = user("finish issue 741");
  first["_ov_subagent_dispatch_ids"] = json::array({"dispatch-1"});
  const json tool_result =
      json{{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "old"}, {"content", "r"}}})}};
  const json original = json::array({first, assistant("old work"), tool_result, assistant("current")});

  json messages = original;
  install_summary_with_user_anchor(messages, valid_summary(), 3, 0, 16000, 16000);
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_EQ(messages[1], first) << "metadata included";
  EXPECT_EQ(messages[2], original[3]);
  EXPECT_FALSE(is_side_snapshot(messages[0]));

  struct Case {
    const char* name;
    std::size_t anchor;
    std::string outcome;
  };
  const Case cases[] = {
      {"tool-result container", 2, "anchor_not_genuine_user: current user anchor is not a genuine user item"},
      {"assistant message", 1, "anchor_not_genuine_user: current user anchor is not a genuine user item"},
      {"inside the protected tail", 3,
       "anchor_not_before_protected_group: current user item is not before the protected tool group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json copy = original;
    EXPECT_EQ(error_code_of([&] { install_summary_with_user_anchor(copy, valid_summary(), 3, c.anchor, 16000, 16000); }),
              c.outcome);
    EXPECT_EQ(copy, original);
  }
}

// A scripted one-shot model: returns canned replies in order, records every request, and
// throws when a reply is an error.
class ScriptedOneShot : public OneShotAdapter {
 public:
  struct Reply {
    std::string text;
    bool fails = false;
  };
  explicit ScriptedOneShot(std::deque<Reply> replies) : replies_(std::move(replies)) {}

  OneShotResult one_shot(const OneShotRequest& request) override {
    requests.push_back(request);
    if (replies_.empty()) {
      throw ov::Error("no scripted reply left");
    }
    Reply reply = replies_.front();
    replies_.pop_front();
    if (reply.fails) {
      throw ov::Error(reply.text);
    }
    return OneShotResult{reply.text};
  }

  std::vector<OneShotRequest> requests;

 private:
  std::deque<Reply> replies_;
};

json six_rounds() {
  return json::array({user("q0"), assistant("a0"), user("q1"), assistant("a1"), user("q2"), assistant("a2")});
}

TEST(SummarizationTest, SummarizeConversationCallsTheModelOnceAndInstalls) {
  CompactConfig settings;
  settings.preserve_recent_rounds = 1;
  settings.summary_max_tokens = 999;
  ScriptedOneShot model({{valid_summary("all facts")}});
  json messages = six_rounds();

  const std::optional<SummaryOutcome> out =
      summarize_conversation(messages, settings, model, {.trigger = "manual", .injection_budget = 32000});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(model.requests.size(), 1U);
  EXPECT_EQ(model.requests[0].system_prompt, kCompactionSystemPrompt);
  EXPECT_EQ(model.requests[0].max_tokens, 999U);
  EXPECT_THAT(model.requests[0].instruction, HasSubstr("[user]: q1\n[assistant]: a1\n"));
  EXPECT_THAT(model.requests[0].instruction, Not(HasSubstr("q2")));

  ASSERT_EQ(messages.size(), 3U);
  EXPECT_THAT(messages[0]["content"].get<std::string>(), HasSubstr("all facts"));
  EXPECT_EQ(messages[1], user("q2"));
  EXPECT_EQ(out->report.tier, 3);
  EXPECT_EQ(out->report.trigger, "manual");
  EXPECT_EQ(out->report.summarized_range, (std::pair<std::uint64_t, std::uint64_t>{0, 4}));
  EXPECT_EQ(out->report.rounds_summarized, 4U);
  EXPECT_TRUE(out->report.compaction_id.starts_with("cc-"));
}

TEST(SummarizationTest, FailedCallsAndRefusedSummariesChangeNothing) {
  CompactConfig settings;
  settings.preserve_recent_rounds = 1;
  struct Case {
    const char* name;
    const char* reply;
    bool fails;
    const char* message;
  };
  const Case cases[] = {
      {"model error", "provider unavailable", true, "requesting the conversation summary"},
      {"incomplete summary", "incomplete prose", false, "summary omitted required sections"},
      {"empty summary", "   ", false, "summary was empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOneShot model({ScriptedOneShot::Reply{c.reply, c.fails}});
    json messages = six_rounds();
    try {
      summarize_conversation(messages, settings, model, {.trigger = "manual", .injection_budget = 32000});
      ADD_FAILURE() << "expected an error";
    } catch (const ov::Error& e) {
      EXPECT_THAT(ov::error_text(e), HasSubstr(c.message));
    }
    EXPECT_EQ(messages, six_rounds());
  }

  // Nothing to summarise: no call at all.
  ScriptedOneShot silent({});
  json short_conversation = json::array({user("only")});
  EXPECT_FALSE(summarize_conversation(short_conversation, settings, silent, {.injection_budget = 32000}).has_value());
  EXPECT_TRUE(silent.requests.empty());
}

TEST(SummarizationTest, SummaryInputEstimateGrowsWithTheConversation) {
  CompactConfig settings;
  const json small = json::array({user("hi")});
  const json large = json::array({user("hi"), assistant(std::string(3000, 'x'))});
  EXPECT_GT(estimate_summary_input_tokens(settings, small), 0U);
  EXPECT_GT(estimate_summary_input_tokens(settings, large), estimate_summary_input_tokens(settings, small) + 900);
}

}  // namespace
}  // namespace ov::core::compaction
