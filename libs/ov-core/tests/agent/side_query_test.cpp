#include "ov/core/agent/side_query.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/agent/attachment_files.hpp"
#include "ov/core/agent/model_usage_record.hpp"
#include "ov/core/agent/provider_failover.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

using compaction::OneShotRequest;
using compaction::OneShotResult;
using compaction::OneShotUsage;
using ov::testing::error_of;

// A one-shot runtime that answers from a script: each step either replies or throws. It
// records the binding and request of every call it received.
class ScriptedRuntime : public compaction::OneShotAdapter {
 public:
  using Step = std::function<OneShotResult(const ProviderBinding&, const OneShotRequest&)>;
  explicit ScriptedRuntime(std::deque<Step> steps) : steps_(std::move(steps)) {}

  OneShotResult one_shot(const OneShotRequest& request) override { return one_shot_on(ProviderBinding{}, request); }
  OneShotResult one_shot_on(const ProviderBinding& binding, const OneShotRequest& request) override {
    Step step;
    {
      std::lock_guard lock(m_);
      bindings.push_back(binding);
      requests.push_back(request);
      if (steps_.empty()) throw ov::Error("script exhausted");
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    return step(binding, request);
  }

  std::vector<ProviderBinding> bindings;
  std::vector<OneShotRequest> requests;

 private:
  std::mutex m_;
  std::deque<Step> steps_;
};

ScriptedRuntime::Step reply(std::string text, std::uint64_t input = 10, std::uint64_t output = 5) {
  return [=](const ProviderBinding&, const OneShotRequest&) {
    return OneShotResult{text, OneShotUsage{input, output, std::nullopt, 3}};
  };
}
ScriptedRuntime::Step fail_with(FailureKind kind, std::string message) {
  return [=](const ProviderBinding&, const OneShotRequest&) -> OneShotResult {
    throw ProviderCallError(kind, message);
  };
}
ScriptedRuntime::Step fail_plain(std::string message) {
  return [=](const ProviderBinding&, const OneShotRequest&) -> OneShotResult { throw ov::Error(message); };
}

// The outer message of what `fn` throws (error_of joins the whole chain).
template <class Fn>
std::string top_error(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

ProviderConfig two_profile_provider() {
  ProviderConfig p;
  p.id = "prov-1";
  p.name = "Provider One";
  p.api_type = ApiType::Anthropic;
  p.base_url = "https://provider.example/v1";
  p.api_key = "provider-key";
  p.auth_profiles = {AuthProfile{.id = "a", .label = "A", .api_key = "key-a", .anthropic_workspace_id = "ws-a"},
                     AuthProfile{.id = "b", .label = "B", .api_key = "key-b", .base_url = "https://b.example"}};
  p.models = {ModelConfig{.id = "m-1", .name = "M", .reasoning = false}};
  return p;
}

struct UsageRow {
  std::string kind, operation, source;
  std::optional<std::string> provider_id, provider_name, model_id, session_id, agent_id, error;
  std::optional<std::int64_t> input_tokens, output_tokens, cache_read;
  bool success = false;
  nlohmann::json metadata;
};

class SideQueryTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir / "sessions.db");
  std::shared_ptr<compaction::OneShotAdapter> previous_runtime;

  void TearDown() override { set_one_shot_runtime(previous_runtime); }

  std::shared_ptr<ScriptedRuntime> install(std::deque<ScriptedRuntime::Step> steps) {
    auto runtime = std::make_shared<ScriptedRuntime>(std::move(steps));
    previous_runtime = set_one_shot_runtime(runtime);
    return runtime;
  }

  std::string new_session() { return session::create_session(*db, "ov-main").id; }

  std::shared_ptr<AssistantAgent> bare_agent(ApiType type = ApiType::OpenaiChat) {
    return AssistantAgent::from_binding(key_provider_binding(type, "k", "https://bare.example", "bare-model", {}),
                                        "ov-test/1.0", 100000, ThinkingStyle::None);
  }

  std::vector<UsageRow> rows() {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(),
                         "SELECT kind, operation, source, provider_id, provider_name, model_id, session_id, agent_id, "
                         "error, input_tokens, output_tokens, cache_read_input_tokens, success, metadata "
                         "FROM model_usage_events ORDER BY id");
    std::vector<UsageRow> out;
    const auto text = [&](int i) -> std::optional<std::string> {
      if (st.getColumn(i).isNull()) return std::nullopt;
      return st.getColumn(i).getString();
    };
    const auto number = [&](int i) -> std::optional<std::int64_t> {
      if (st.getColumn(i).isNull()) return std::nullopt;
      return st.getColumn(i).getInt64();
    };
    while (st.executeStep()) {
      UsageRow r;
      r.kind = st.getColumn(0).getString();
      r.operation = st.getColumn(1).getString();
      r.source = st.getColumn(2).getString();
      r.provider_id = text(3);
      r.provider_name = text(4);
      r.model_id = text(5);
      r.session_id = text(6);
      r.agent_id = text(7);
      r.error = text(8);
      r.input_tokens = number(9);
      r.output_tokens = number(10);
      r.cache_read = number(11);
      r.success = st.getColumn(12).getInt() != 0;
      r.metadata = nlohmann::json::parse(st.getColumn(13).getString());
      out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(SideQueryTest, DirectPathMakesOneAttemptAndWritesItsRow) {
  auto runtime = install({reply("the answer")});
  auto agent = bare_agent();
  const std::string sid = new_session();
  agent->bind_session(db, "ov-main", sid);

  const OneShotResult result = side_query(*agent, "Which one? é", 256);
  EXPECT_EQ(result.text, "the answer");
  ASSERT_EQ(runtime->requests.size(), 1u);
  EXPECT_EQ(runtime->requests[0].instruction, "Which one? é");
  EXPECT_EQ(runtime->requests[0].max_tokens, 256u);
  EXPECT_EQ(runtime->requests[0].user_agent, "ov-test/1.0");
  EXPECT_EQ(runtime->requests[0].prefix, nullptr);
  EXPECT_EQ(runtime->bindings[0].api_key, "k");

  const std::vector<UsageRow> written = rows();
  ASSERT_EQ(written.size(), 1u);
  const UsageRow& row = written[0];
  EXPECT_EQ(row.kind, "side_query");
  EXPECT_EQ(row.operation, "agent.side_query");
  EXPECT_EQ(row.source, "side_query");
  EXPECT_EQ(row.provider_id, std::nullopt);  // no configured provider
  EXPECT_EQ(row.provider_name, std::nullopt);
  EXPECT_EQ(row.model_id, "bare-model");
  EXPECT_EQ(row.session_id, sid);
  EXPECT_EQ(row.agent_id, "ov-main");
  EXPECT_TRUE(row.success);
  EXPECT_EQ(row.input_tokens, 10);
  EXPECT_EQ(row.output_tokens, 5);
  EXPECT_EQ(row.cache_read, 3);
  EXPECT_EQ(row.metadata, (nlohmann::json{{"path", "direct"}, {"max_tokens", 256}}));
}

TEST_F(SideQueryTest, CachedPrefixGoesAlongWhateverItsShape) {
  const struct {
    std::optional<ApiType> snapshot_type;
    const char* mode;
  } cases[] = {{std::nullopt, "bare"}, {ApiType::OpenaiChat, "cached"}, {ApiType::Anthropic, "format_mismatch_bare"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto runtime = install({reply("ok")});
    auto agent = bare_agent(ApiType::OpenaiChat);
    std::shared_ptr<SideQueryCacheSnapshot> snapshot;
    if (c.snapshot_type) {
      snapshot = std::make_shared<SideQueryCacheSnapshot>(SideQueryCacheSnapshot{*c.snapshot_type, "{}", 4});
      agent->slots().side_query_cache.set(snapshot);
    }
    EXPECT_EQ(side_query_cache_mode(snapshot.get(), agent->api_type()), c.mode);
    side_query(*agent, "q", 16);
    ASSERT_EQ(runtime->requests.size(), 1u);
    EXPECT_EQ(runtime->requests[0].prefix, snapshot);
    EXPECT_EQ(agent->slots().side_query_cache.get(), snapshot);  // read, never changed
  }
}

TEST_F(SideQueryTest, FailoverRotatesProfilesAndWritesOneRowPerAttempt) {
  auto runtime = install({fail_with(FailureKind::RateLimit, "429 slow down"), reply("second try")});
  auto agent = AssistantAgent::new_from_provider(two_profile_provider(), "m-1");
  const std::string sid = new_session();
  agent->bind_session(db, "ov-main", sid);

  const OneShotResult result = side_query_with_operation(*agent, "extract", 64, "awareness.extraction");
  EXPECT_EQ(result.text, "second try");
  ASSERT_EQ(runtime->bindings.size(), 2u);
  EXPECT_EQ(runtime->bindings[0].api_key, "key-a");
  EXPECT_EQ(runtime->bindings[0].base_url, "https://provider.example/v1");
  EXPECT_EQ(runtime->bindings[0].anthropic_workspace_id, "ws-a");
  EXPECT_EQ(runtime->bindings[1].api_key, "key-b");
  EXPECT_EQ(runtime->bindings[1].base_url, "https://b.example");
  EXPECT_EQ(runtime->bindings[1].model_id, "m-1");

  const std::vector<UsageRow> written = rows();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_FALSE(written[0].success);
  EXPECT_EQ(written[0].error, "429 slow down");
  EXPECT_TRUE(written[1].success);
  for (const UsageRow& row : written) {
    EXPECT_EQ(row.operation, "awareness.extraction");
    EXPECT_EQ(row.provider_id, "prov-1");
    EXPECT_EQ(row.provider_name, "Provider One");
    EXPECT_EQ(row.metadata, (nlohmann::json{{"path", "failover"}, {"max_tokens", 64}}));
  }
}

TEST_F(SideQueryTest, FailoverGivesUpWithTheExecutorsFailureAsCause) {
  auto agent = AssistantAgent::new_from_provider(two_profile_provider(), "m-1");
  agent->bind_session(db, "ov-main", new_session());

  // Two unclassified failures: one retry, then the last error.
  install({fail_plain("boom 1"), fail_plain("boom 2")});
  try {
    side_query(*agent, "q", 8);
    FAIL() << "no error";
  } catch (const ov::Error& e) {
    EXPECT_STREQ(e.what(), "side query: boom 2");
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const FailoverError& cause) {
      EXPECT_EQ(cause.kind(), FailureKind::Unknown);
    }
  }
  EXPECT_EQ(rows().size(), 2u);

  // An auth failure on every profile: each profile once, no wait.
  install({fail_with(FailureKind::Auth, "bad key a"), fail_with(FailureKind::Auth, "bad key b")});
  EXPECT_EQ(top_error([&] { side_query(*agent, "q", 8); }), "side query: exhausted (auth): bad key b");
  EXPECT_EQ(rows().size(), 4u);

  // Context overflow is not retried.
  install({fail_with(FailureKind::ContextOverflow, "too long")});
  EXPECT_EQ(top_error([&] { side_query(*agent, "q", 8); }), "side query: context overflow → needs compaction");
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(SideQueryTest, DirectFailureIsReturnedUnchanged) {
  auto runtime = install({fail_with(FailureKind::Overloaded, "overloaded")});
  auto agent = bare_agent();
  agent->bind_session(db, "ov-main", new_session());
  EXPECT_EQ(error_of([&] { side_query(*agent, "q", 8); }), "overloaded");
  EXPECT_EQ(runtime->requests.size(), 1u);  // the direct path never retries
  const std::vector<UsageRow> written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].success);
  EXPECT_EQ(written[0].error, "overloaded");
}

TEST_F(SideQueryTest, RefusalsEndTheQueryBeforeAnythingIsSentOrWritten) {
  auto runtime = install({reply("never")});
  const std::string sid = new_session();

  // A session under evaluation without a trial is refused its model calls.
  {
    auto registration = evaluation::register_evaluation_context({.session_id = sid});
    auto agent = AssistantAgent::new_from_provider(two_profile_provider(), "m-1");
    agent->bind_session(db, "ov-main", sid);
    EXPECT_EQ(error_of([&] { side_query(*agent, "q", 8); }), "evaluation model admission denied: missing trial");
  }

  // A User-Agent text that would break the header block.
  ProviderConfig provider = two_profile_provider();
  provider.user_agent = "agent/1.0\r\nX-Injected: 1";
  auto agent = AssistantAgent::new_from_provider(provider, "m-1");
  agent->bind_session(db, "ov-main", sid);
  EXPECT_EQ(error_of([&] { side_query(*agent, "q", 8); }),
            "HTTP client error: builder error: failed to parse header value");

  EXPECT_TRUE(runtime->requests.empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(SideQueryTest, AbandonedCallIsWrittenAsCallerCancelled) {
  std::stop_source caller;
  install({[&](const ProviderBinding&, const OneShotRequest&) {
    caller.request_stop();  // the caller's time-out fires while the provider works
    return OneShotResult{"late", OneShotUsage{100, 50, std::nullopt, std::nullopt}};
  }});
  auto agent = AssistantAgent::new_from_provider(two_profile_provider(), "m-1");
  agent->bind_session(db, "ov-main", new_session());

  EXPECT_THROW(side_query(*agent, "q", 8, caller.get_token()), ov::rt::Cancelled);
  const std::vector<UsageRow> written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].success);
  EXPECT_EQ(written[0].error, std::string(kCallerCancelledUsageError));
  EXPECT_EQ(written[0].metadata, (nlohmann::json{{"path", "failover"},
                                                 {"max_tokens", 8},
                                                 {"callerCancelled", true},
                                                 {"dispatchOutcome", "unknown"}}));
}

TEST_F(SideQueryTest, CodexAgentWithoutTokenHydratesPerCallOnly) {
  auto runtime = install({reply("ok")});
  const CodexTokenLoader previous = set_codex_token_loader([] { return CodexOAuthToken{"fresh-token", "acct-9"}; });
  auto agent = AssistantAgent::from_binding(codex_provider_binding("", "", "gpt-5.1-codex"), "ov-test/1.0", 200000,
                                            ThinkingStyle::Openai);
  side_query(*agent, "q", 8);
  ASSERT_EQ(runtime->bindings.size(), 1u);
  EXPECT_EQ(runtime->bindings[0].access_token, "fresh-token");
  EXPECT_EQ(runtime->bindings[0].account_id, "acct-9");
  EXPECT_EQ(agent->binding().access_token, "");  // the agent's own binding is unchanged
  set_codex_token_loader(previous);
}

TEST_F(SideQueryTest, UsageRowsAreNeverKeptForIncognitoOrUnknownSessions) {
  const std::string hidden = new_session();
  {
    auto w = db->lock_writer();
    w.db().exec("UPDATE sessions SET incognito = 1 WHERE id = '" + hidden + "'");
  }
  for (const std::string& sid : {hidden, std::string("not-stored")}) {
    SCOPED_TRACE(sid);
    install({reply("ok")});
    auto agent = bare_agent();
    agent->bind_session(db, "ov-main", sid);
    side_query(*agent, "q", 8);
  }
  // A record dropped after start without a settle is still owed its row.
  const std::string visible = new_session();
  {
    ModelUsageRecord usage("side_query", db);
    usage.set_session_id(visible);
    usage.start();
  }
  const std::vector<UsageRow> written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].session_id, visible);
  EXPECT_EQ(written[0].metadata["callerCancelled"], true);
}

}  // namespace
}  // namespace ov::core

namespace ov::core {
namespace {

TEST(ProviderFailoverTest, RetriesWaitsAndGivesUpByTheKindOfFailure) {
  ProviderConfig provider;
  provider.id = "p";
  provider.api_type = ApiType::OpenaiChat;
  provider.api_key = "own-key";
  const RetryPolicy policy{.base_delay_ms = 1, .max_delay_ms = 5, .transient_retries = 2, .unclassified_retries = 0};

  struct Case {
    const char* name;
    std::vector<std::function<void()>> attempts;  // each throws, or returns for success
    std::string outcome;                          // "" for success
    std::size_t calls;
  };
  const auto throws = [](FailureKind kind, std::string text, std::optional<std::uint64_t> after = {}) {
    return std::function<void()>([=] { throw ProviderCallError(kind, text, after); });
  };
  const std::function<void()> ok = [] {};
  const Case cases[] = {
      {"transient then success", {throws(FailureKind::Timeout, "t1"), ok}, "", 2},
      {"transient exhausted", {throws(FailureKind::Overloaded, "o1"), throws(FailureKind::Overloaded, "o2"),
                               throws(FailureKind::Overloaded, "o3")}, "exhausted (overloaded): o3", 3},
      {"unclassified not retried", {[] { throw ov::Error("odd"); }}, "odd", 1},
      {"server wait beyond the budget", {throws(FailureKind::RateLimit, "wait", 60000)},
       "Provider retry deferred: server requires at least 60000 ms; remaining wait budget is 10 ms. wait", 1},
      {"not retried kind", {throws(FailureKind::ModelNotFound, "no model")}, "no model", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    std::string outcome;
    try {
      execute_with_failover_erased(provider, "s", policy, [&](const std::optional<AuthProfile>& profile) {
        EXPECT_EQ(profile, std::nullopt);  // the provider's own key: no profile
        c.attempts.at(calls++)();
      });
    } catch (const FailoverError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(calls, c.calls);
  }

  ProviderConfig all_disabled = provider;
  all_disabled.auth_profiles = {AuthProfile{.id = "x", .label = "X", .api_key = "k", .enabled = false}};
  EXPECT_EQ(error_of([&] { execute_with_failover_erased(all_disabled, "s", policy, [](const auto&) {}); }),
            "no auth profile available");

  std::stop_source stop;
  stop.request_stop();
  RetryPolicy cancelled = policy;
  cancelled.cancel = stop.get_token();
  EXPECT_EQ(error_of([&] { execute_with_failover_erased(provider, "s", cancelled, [](const auto&) {}); }),
            "cancelled by caller");
}

TEST_F(SideQueryTest, MultimodalQueryIsOneDirectCallWithImagePartsAndNoPrefix) {
  // A provider with profiles and a bound session would take failover for a side query; the
  // multimodal query still makes exactly one direct attempt, without the cached prefix.
  auto runtime = install({fail_with(FailureKind::RateLimit, "429 slow down"), reply("a cat")});
  auto agent = AssistantAgent::new_from_provider(two_profile_provider(), "m-1");
  const std::string sid = new_session();
  agent->bind_session(db, "ov-main", sid);
  agent->slots().side_query_cache.set(std::make_shared<SideQueryCacheSnapshot>(
      SideQueryCacheSnapshot{ApiType::Anthropic, R"([{"role":"user","content":"earlier"}])", 1}));
  session::Attachment image;
  image.name = "cat.png";
  image.mime_type = "image/png";
  image.data = "iVBORw0KGgo=";
  const AttachmentReadScope scope = attachment_read_scope(sid, {});

  ModelUsageRecord first("vision_bridge", db);
  first.set_session_id(sid);
  EXPECT_EQ(error_of([&] { independent_multimodal_query(*agent, "What is this?", {image}, 300, first, scope); }),
            "429 slow down");
  ASSERT_EQ(runtime->requests.size(), 1u);  // no retry, no profile rotation

  ModelUsageRecord second("vision_bridge", db);
  second.set_session_id(sid);
  const OneShotResult result = independent_multimodal_query(*agent, "What is this?", {image}, 300, second, scope);
  EXPECT_EQ(result.text, "a cat");
  ASSERT_EQ(runtime->requests.size(), 2u);
  const OneShotRequest& sent = runtime->requests[1];
  EXPECT_EQ(sent.prefix, nullptr);
  EXPECT_EQ(sent.max_tokens, 300u);
  ASSERT_NE(sent.user_content, nullptr);
  const nlohmann::json& content = *sent.user_content;
  ASSERT_TRUE(content.is_array()) << content.dump();
  EXPECT_EQ(content.front()["type"], "image");  // the binding's (Anthropic) image part
  EXPECT_EQ(content.front()["source"]["data"], "iVBORw0KGgo=");
  EXPECT_EQ(content.back(), (nlohmann::json{{"type", "text"}, {"text", "What is this?"}}));

  // The caller's records are the only usage rows: one failure, one success.
  const std::vector<UsageRow> written = rows();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_FALSE(written[0].success);
  EXPECT_EQ(written[0].error, "429 slow down");
  EXPECT_TRUE(written[1].success);
  EXPECT_EQ(written[1].kind, "vision_bridge");
}

}  // namespace
}  // namespace ov::core
