// Chat dispatch: the dispatch log (lengths and a fingerprint of the message, never its text),
// the adapter of the agent's provider kind, and the loop's summary log, through the real
// application logger into logs.db.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../streaming_loop/loop_test_support.hpp"
#include "ov/agent_runtime/chat_dispatch/chat_dispatch.hpp"
#include "ov/base/log.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::agent_runtime {
namespace {

using loop_test::chat_sse_answer;
using loop_test::LoopBench;
using loop_test::ScriptedChatServer;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct DispatchLogRow {
  std::string source;
  std::string message;
  json details;
};

std::vector<DispatchLogRow> dispatch_log_rows(const std::filesystem::path& db_file) {
  SQLite::Database db(db_file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT source, message, coalesce(details, 'null') FROM logs ORDER BY id");
  std::vector<DispatchLogRow> rows;
  while (q.executeStep()) {
    rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), json::parse(q.getColumn(2).getString())});
  }
  return rows;
}

TEST(ChatDispatchDetails, DescribeTheMessageWithoutItsText) {
  LoopBench bench;
  auto agent = bench.agent("http://127.0.0.1:9", "loop-model");
  core::replace_committed_context(*agent, json::array({{{"role", "user"}, {"content", "earlier"}},
                                                       {{"role", "assistant"}, {"content", "reply"}}}));
  struct Case {
    const char* name;
    std::optional<std::string> effort;
    std::size_t attachments;
    json expected_effort;
  };
  const Case cases[] = {{"no effort, no attachments", std::nullopt, 0, nullptr}, {"high effort, one image", "high", 1, "high"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatDispatchRequest request{.agent = *agent, .message = "secret plan: ünïcode"};
    request.reasoning_effort = c.effort;
    request.attachments.resize(c.attachments);
    const json d = chat_dispatch_details(request);
    EXPECT_EQ(d["attachments"], c.attachments);
    EXPECT_EQ(d["history_messages"], 2);
    EXPECT_EQ(d["message_bytes"], std::string("secret plan: ünïcode").size());
    EXPECT_EQ(d["message_fingerprint"], core::audit_fingerprint("agent-chat-message", request.message).substr(0, 16));
    EXPECT_EQ(d["model"], "loop-model");
    EXPECT_EQ(d["provider_type"], "OpenAIChat");
    EXPECT_EQ(d["reasoning_effort"], c.expected_effort);
    EXPECT_EQ(d.dump().find("secret"), std::string::npos);
  }
}

TEST(ChatDispatch, AProviderKindWithoutAnAdapterFailsBeforeSending) {
  LoopBench bench;
  core::ProviderConfig provider;
  provider.id = "anthropic";
  provider.name = "Anthropic";
  provider.api_type = core::ApiType::Anthropic;
  provider.base_url = "http://127.0.0.1:9";
  auto agent = core::AssistantAgent::new_from_provider(provider, "claude-x");
  EXPECT_EQ(ov::testing::error_of([&] { dispatch_chat({.agent = *agent, .message = "hi"}); }),
            "Anthropic adapter is not built");
}

class ChatDispatchLoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { ov::logging::detail::reset_app_logging_for_testing(); }
  LoopBench bench_;
};

TEST_F(ChatDispatchLoggingTest, TheTurnLogsItsDispatchAndItsSummary) {
  ASSERT_EQ(ov::logging::app_logger(), nullptr) << "another test left the process-wide logger installed";
  std::shared_ptr<ov::logging::AppLogger> logger = ov::logging::start_app_logging();
  ScriptedChatServer server({chat_sse_answer("Fine.", {}, 12, 3)});
  auto agent = bench_.agent(server.base_url(), "loop-model");
  ChatDispatchRequest request{.agent = *agent, .message = "the hidden words"};
  request.client = &bench_.client();
  EXPECT_EQ(dispatch_chat(request).text, "Fine.");
  ASSERT_TRUE(logger->flush(5s));

  const std::vector<DispatchLogRow> rows = dispatch_log_rows(bench_.data().path() / "logs.db");
  const DispatchLogRow* dispatch = nullptr;
  const DispatchLogRow* done = nullptr;
  for (const DispatchLogRow& row : rows) {
    EXPECT_EQ(row.message.find("hidden"), std::string::npos) << row.message;
    EXPECT_EQ(row.details.dump().find("hidden"), std::string::npos) << row.details.dump();
    if (row.source == "agent::chat") dispatch = &row;
    if (row.source == "agent::chat::done") done = &row;
  }
  ASSERT_NE(dispatch, nullptr);
  EXPECT_EQ(dispatch->message, "Agent chat dispatching: provider=OpenAIChat, model=loop-model");
  EXPECT_EQ(dispatch->details["message_bytes"], 16);
  EXPECT_EQ(dispatch->details["history_messages"], 0);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->message, "OpenAIChat chat complete: 5chars, 1 rounds, usage in=12/out=3");
  EXPECT_EQ(done->details["hit_round_limit"], false);
  EXPECT_EQ(done->details["history_length"], 2);
  EXPECT_EQ(done->details["usage"]["input_tokens"], 12);
}

}  // namespace
}  // namespace ov::agent_runtime
