// Whole admitted turns through the turn kernel and the engine: the evaluation program's fake
// provider and scripted Chat Completions servers on loopback, the real adapter and round loop,
// a real sessions.db, the durable stream with its journal, and the commit or settlement of the
// turn.
#include "ov/agent_runtime/engine/turn_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../streaming_loop/tool_test_support.hpp"
#include "ov/base/ids.hpp"
#include "engine_test_support.hpp"
#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/eval/model_fake/fake_provider.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"
#include "ov/testing/log_capture.hpp"
#include "ov/testing/scripted_chat_server.hpp"

namespace ov::agent_runtime::engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ov::testing::ScriptedReply;
using testing::EngineBench;
using testing::loopback_provider;

constexpr std::string_view kSmokeReply = "Fake-provider smoke completed: the artifact, Goal state, and trace were verified.";

// Retries and restarts in milliseconds instead of seconds.
void use_fast_recovery(TurnEngineOptions& options) {
  options.policy.base_delay_ms = 5;
  options.policy.max_delay_ms = 50;  // budgets: 150 ms transient, 100 ms unknown
  options.timing.restart_base_ms = 20;
  options.timing.restart_cap_ms = 50;
  options.timing.attempt.cancel_poll = 10ms;
}

TEST(TurnEngine, TheSmokeTurnRunsNineRoundsAndCommitsItsReplyUsageAndResults) {
  EngineBench bench;
  eval::FakeProvider provider = eval::run_smoke_fake_provider(R"({"status":"done"})");
  bench.set_providers({loopback_provider("fake", provider.base_url(), std::string(eval::kFakeProviderModelId),
                                         std::string(eval::kFakeProviderApiKey))});
  const std::string sid = bench.new_session();
  const testing::TurnEnd end = bench.run_turn(sid, "turn-smoke", "Run the OV-GL-001 smoke.");
  ASSERT_TRUE(end.outcome.has_value()) << end.error.value_or("");
  EXPECT_EQ(end.outcome->response, kSmokeReply);

  EXPECT_EQ(bench.one("SELECT status FROM chat_turns WHERE id = 'turn-smoke'"), "completed");
  EXPECT_EQ(bench.one("SELECT count(*) FROM request_projection_plans WHERE session_id = ?1", {sid}), "9")
      << "nine streaming requests";
  const std::vector<std::string> contents =
      bench.column("SELECT content FROM messages WHERE session_id = ?1 ORDER BY id", {sid});
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(contents.back(), kSmokeReply);
  const std::vector<std::string> results =
      bench.column("SELECT tool_result FROM messages WHERE session_id = ?1 AND role = 'tool' ORDER BY id", {sid});
  // No file tool is registered yet: "read" is unknown, and "write" is an edit that nobody
  // can approve in this process, so the gate refuses it before it looks for the tool.
  ASSERT_EQ(results.size(), 9u);
  EXPECT_EQ(results[0], "Tool error: Unknown tool: read");
  for (const std::string& r : results) {
    EXPECT_TRUE(r.starts_with("Tool error: Unknown tool: ") ||
                r.starts_with("Tool error: Tool 'write' execution blocked: approval check failed"))
        << r;
  }
  EXPECT_EQ(bench.one("SELECT count(*) FROM tool_result_occurrences"), "9") << "one occurrence per tool result";

  // The turn's own usage row (the round loop's per-round rows are another ledger's).
  const std::vector<std::string> usage = bench.column(
      "SELECT operation || '|' || metadata FROM model_usage_events WHERE session_id = ?1 AND operation = 'chat'", {sid});
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_TRUE(usage[0].starts_with("chat|")) << usage[0];
  EXPECT_TRUE(json::parse(usage[0].substr(5)).contains("tokenAccounting")) << usage[0];
}

TEST(TurnEngine, AFailedRequestIsRetriedAndAnnouncedBeforeTheTurnCompletes) {
  EngineBench bench;
  use_fast_recovery(bench.options);
  ov::testing::LogCapture logs(bench.data().path());
  ov::testing::ScriptedChatServer server({ScriptedReply::server_error(), ScriptedReply::streamed_text("Recovered.")});
  bench.set_providers({loopback_provider("p", server.base_url(), "m")});
  const std::string sid = bench.new_session();
  const testing::TurnEnd end = bench.run_turn(sid, "turn-retry", "hello");
  ASSERT_TRUE(end.outcome.has_value()) << end.error.value_or("");
  EXPECT_EQ(end.outcome->response, "Recovered.");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(bench.one("SELECT status FROM chat_turns WHERE id = 'turn-retry'"), "completed");
  EXPECT_EQ(bench.one("SELECT count(*) FROM chat_stream_attempts WHERE run_id = "
                      "(SELECT run_id FROM chat_stream_runs WHERE session_id = ?1)",
                      {sid}),
            "2")
      << "every pass is a durable attempt";

  bool retry_line = false;
  for (const ov::testing::LogRow& row : logs.rows("retry")) {
    if (row.category == "provider" && row.message.starts_with("Retrying p::m after ")) retry_line = true;
  }
  EXPECT_TRUE(retry_line);
  const std::vector<json> retries = bench.client_events("model_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0]["attempt"], 1);
  EXPECT_EQ(retries[0]["model"], "Loopback p / m");
  EXPECT_EQ(retries[0]["provider_id"], "p");
}

// Turns that end without a reply: the stored turn's status and reason, and the caller's error.
TEST(TurnEngine, ATurnThatGetsNoReplyEndsWithItsReason) {
  struct EndCase {
    std::string name;
    std::vector<ScriptedReply> script;
    std::string status;
    std::string reason;
    std::string error_prefix;
  };
  const std::vector<EndCase> cases = {
      {"a demanded wait beyond the budget", {ScriptedReply::rate_limited(45)}, "failed", "retry_deferred",
       "Provider retry deferred: server requires at least 45000 ms; remaining wait budget is 150 ms."},
      {"a chain that fails every time", {ScriptedReply::server_error("always broken")}, "failed", "provider_failed",
       ""},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineBench bench;
    use_fast_recovery(bench.options);
    ov::testing::ScriptedChatServer server(c.script);
    bench.set_providers({loopback_provider("p", server.base_url(), "m")});
    const std::string sid = bench.new_session();
    const testing::TurnEnd end = bench.run_turn(sid, "turn-end", "hello");
    ASSERT_FALSE(end.outcome.has_value());
    ASSERT_TRUE(end.error.has_value());
    EXPECT_TRUE(end.error->starts_with(c.error_prefix)) << *end.error;
    EXPECT_EQ(bench.one("SELECT status FROM chat_turns WHERE id = 'turn-end'"), c.status);
    EXPECT_EQ(bench.one("SELECT interrupt_reason FROM chat_turns WHERE id = 'turn-end'"), c.reason);
  }
}

TEST(TurnEngine, ATurnWithoutAModelIsRefusedBeforeAnyRequest) {
  EngineBench bench;
  ov::testing::ScriptedChatServer server({ScriptedReply::streamed_text("never")});
  bench.set_providers({loopback_provider("p", server.base_url(), "m")});
  const std::string sid = bench.new_session();
  const testing::TurnEnd end = bench.run(bench.admit(sid, "turn-empty", "hello", std::vector<core::ActiveModel>{}));
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(*end.error, "No model configured for chat execution");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(bench.one("SELECT status FROM chat_turns WHERE id = 'turn-empty'"), "failed");
}

TEST(TurnEngine, AStopDuringASlowToolInterruptsTheTurnAndKeepsThePartialReply) {
  EngineBench bench;
  use_fast_recovery(bench.options);
  ov::testing::ScriptedChatServer server(
      {ScriptedReply::streamed_tool_calls({{"c1", "slow", "{}"}}, "Working on it."), ScriptedReply::streamed_text("never")});
  bench.set_providers({loopback_provider("p", server.base_url(), "m")});
  std::atomic<bool> tool_started{false};
  const auto registry = streaming_loop::tool_testing::frozen_registry(
      {{"slow", [&](const json&, core::tools::ToolExecContext&) {
          tool_started = true;
          std::this_thread::sleep_for(300ms);  // ignores the cancellation on purpose
          return std::string("slow result");
        }}});
  bench.options.tool_registry = registry.get();
  bench.options.tools = {{{"name", "slow"},
                          {"description", "a slow test tool"},
                          {"parameters", {{"type", "object"}, {"properties", json::object()}}}}};
  const std::string sid = bench.new_session();
  core::chat_engine::AdmittedTurnParams params = bench.admit(sid, "turn-stop", "do the slow thing");
  std::thread stopper([&] {
    for (int i = 0; i < 500 && !tool_started; ++i) std::this_thread::sleep_for(10ms);
    core::session::cancel_active_turn(sid, std::string_view("turn-stop"));
  });
  const testing::TurnEnd end = bench.run(std::move(params));
  stopper.join();
  EXPECT_TRUE(tool_started);
  EXPECT_EQ(bench.one("SELECT status FROM chat_turns WHERE id = 'turn-stop'"), "interrupted");
  EXPECT_EQ(bench.one("SELECT interrupt_reason FROM chat_turns WHERE id = 'turn-stop'"), "user_stop");
  // The text streamed before the stop is kept with the turn.
  EXPECT_EQ(bench.column("SELECT role || ':' || content FROM messages WHERE session_id = ?1 AND role != 'user' AND "
                         "role != 'tool' ORDER BY id",
                         {sid}),
            std::vector<std::string>{"text_block:Working on it."});
  EXPECT_EQ(server.request_count(), 1u) << "nothing is sent after the stop";
}

}  // namespace
}  // namespace ov::agent_runtime::engine

namespace ov::agent_runtime::engine {
namespace {

// A turn's tool calls pass the gate: the permission engine lets an ordinary tool run and asks
// about an edit, which nobody can approve in this process, so the edit never runs.
TEST(TurnEngine, ToolCallsOfATurnPassThePermissionEngineAndItsApproval) {
  EngineBench bench;
  use_fast_recovery(bench.options);
  ov::testing::ScriptedChatServer server({ScriptedReply::streamed_tool_calls({{"c1", "probe", "{}"},
                                                                              {"c2", "write", R"({"path":"a.txt","content":"x"})"}}),
                                          ScriptedReply::streamed_text("Done.")});
  bench.set_providers({loopback_provider("p", server.base_url(), "m")});
  std::atomic<int> probes{0};
  std::atomic<int> writes{0};
  const auto registry = streaming_loop::tool_testing::frozen_registry(
      {{"probe", [&](const json&, core::tools::ToolExecContext&) {
          ++probes;
          return std::string("probed");
        }},
       {"write", [&](const json&, core::tools::ToolExecContext&) {
          ++writes;
          return std::string("written");
        }}});
  bench.options.tool_registry = registry.get();
  ov::testing::LogCapture logs(bench.data().path());
  const std::string sid = bench.new_session();
  const testing::TurnEnd end = bench.run_turn(sid, "turn-gate", "probe, then write");
  ASSERT_TRUE(end.outcome.has_value()) << end.error.value_or("");
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(writes.load(), 0) << "an edit that nobody approved never runs";
  const std::vector<std::string> results =
      bench.column("SELECT tool_name || ': ' || tool_result FROM messages WHERE session_id = ?1 AND role = 'tool' "
                   "ORDER BY id",
                   {sid});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "probe: probed");
  EXPECT_TRUE(results[1].starts_with("write: Tool error: Tool 'write' execution blocked: approval check failed"))
      << results[1];

  // The gate's start line carries the arguments' size and a 16-digit fingerprint, never them.
  std::vector<ov::testing::LogRow> started;
  for (const ov::testing::LogRow& row : logs.rows("tools::probe")) {
    if (row.message == "Tool 'probe' started") started.push_back(row);
  }
  ASSERT_EQ(started.size(), 1u);
  const json details = json::parse(started[0].details);
  EXPECT_EQ(details["arguments_size_bytes"], 2);
  EXPECT_EQ(details["arguments_fingerprint"].get<std::string>().size(), 16u);
  for (const ov::testing::LogRow& row : logs.rows()) {
    EXPECT_EQ(row.details.find("a.txt"), std::string::npos) << row.source << ": " << row.details;
  }
}

}  // namespace
}  // namespace ov::agent_runtime::engine

namespace ov::agent_runtime::engine {
namespace {

TEST(TurnEngine, ABadTypedMentionContextFailsTheTurnBeforeAnyRequest) {
  EngineBench bench;
  ov::testing::ScriptedChatServer server({ScriptedReply::streamed_text("never")});
  bench.set_providers({loopback_provider("p", server.base_url(), "m")});
  const std::string sid = bench.new_session();
  core::chat_engine::AdmittedTurnParams params = bench.admit(sid, "turn-mentions", "look at @notes");
  params.turn.typed_mentions = json{{"promptContractVersion", 9}, {"mentions", json::array()}};
  const testing::TurnEnd end = bench.run(std::move(params));
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.kind, core::chat_engine::ChatTurnErrorKind::Rejected);
  EXPECT_TRUE(end.error->starts_with("Invalid typed ")) << *end.error;
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(bench.one("SELECT status FROM chat_turns WHERE id = 'turn-mentions'"), "failed");
}

TEST(TurnEngine, EveryAttemptCommitsItsInitialContextBeforeTheFallbackIsAnnounced) {
  EngineBench bench;
  use_fast_recovery(bench.options);
  ov::testing::ScriptedChatServer primary({ScriptedReply::error(404, "model_not_found", "The model m does not exist")});
  ov::testing::ScriptedChatServer fallback({ScriptedReply::streamed_text("From the fallback.")});
  bench.set_providers({loopback_provider("a", primary.base_url(), "m"), loopback_provider("b", fallback.base_url(), "n")});
  const std::string sid = bench.new_session();
  core::chat_engine::AdmittedTurnParams params = bench.admit(sid, "turn-fallback", "hello");
  params.turn.model_chain = {{"a", "m"}, {"b", "n"}};
  const testing::TurnEnd end = bench.run(std::move(params));
  ASSERT_TRUE(end.outcome.has_value()) << end.error.value_or("");
  EXPECT_EQ(end.outcome->response, "From the fallback.");
  EXPECT_EQ(end.outcome->model_used, "n");

  // What the clients saw, in order: each attempt's initial context, then the fallback's event.
  std::vector<std::string> announced;
  for (const json& e : bench.client_events()) {
    const std::string type = e.value("type", "");
    if (type == "initial_context_committed" || type == "model_fallback") announced.push_back(type);
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"initial_context_committed", "initial_context_committed",
                                                 "model_fallback"}));
  const std::vector<json> fallbacks = bench.client_events("model_fallback");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0]["attempt"], 2);
  EXPECT_EQ(fallbacks[0]["reason"], "model_not_found");
  EXPECT_EQ(fallbacks[0]["from_model"], "Loopback a / m");
}

}  // namespace
}  // namespace ov::agent_runtime::engine

namespace ov::agent_runtime::engine {
namespace {

// A reply that comes in after another owner settled the turn is not committed as a completed
// turn: the turn converges to the state that owner wrote.
TEST(TurnEngine, AReplyForATurnAnotherOwnerFinishedConvergesToItsState) {
  EngineBench bench;
  use_fast_recovery(bench.options);
  ov::testing::ScriptedChatServer server(
      {ScriptedReply::streamed_tool_calls({{"c1", "settle", "{}"}}), ScriptedReply::streamed_text("Too late.")});
  bench.set_providers({loopback_provider("p", server.base_url(), "m")});
  const std::string sid = bench.new_session();
  const auto registry = streaming_loop::tool_testing::frozen_registry(
      {{"settle", [&](const json&, core::tools::ToolExecContext&) {
          // What a recovery or another runner does to the row while the turn still runs.
          core::session::finish_chat_turn(*bench.db(), "turn-settled", core::session::ChatTurnStatus::Interrupted,
                                          core::session::TurnInterruptReason::RuntimeCancel, std::nullopt);
          return std::string("settled");
        }}});
  bench.options.tool_registry = registry.get();
  const testing::TurnEnd end = bench.run_turn(sid, "turn-settled", "hello");
  ASSERT_TRUE(end.outcome.has_value()) << end.error.value_or("");
  EXPECT_EQ(end.outcome->response, "");
  EXPECT_EQ(bench.one("SELECT status || '/' || interrupt_reason FROM chat_turns WHERE id = 'turn-settled'"),
            "interrupted/runtime_cancel");
  EXPECT_EQ(bench.one("SELECT count(*) FROM model_usage_events WHERE session_id = ?1 AND operation = 'chat'", {sid}),
            "0")
      << "no completed commit";
  EXPECT_EQ(bench.one("SELECT status FROM chat_stream_runs WHERE session_id = ?1", {sid}), "interrupted");
}

}  // namespace
}  // namespace ov::agent_runtime::engine

namespace ov::agent_runtime::engine {
namespace {

// A turn admitted without a stream gets a durable run of its own and is committed through it.
TEST(TurnEngine, ATurnAdmittedWithoutAStreamOpensItsOwnDurableRun) {
  EngineBench bench;
  ov::testing::ScriptedChatServer server({ScriptedReply::streamed_text("Scheduled answer.")});
  bench.set_providers({loopback_provider("p", server.base_url(), "m")});
  const std::string sid = bench.new_session();
  core::chat_engine::AdmittedTurnParams params = bench.admit_unattended(sid, "the nightly summary");
  ASSERT_FALSE(params.turn.stream_registration.has_value());
  const testing::TurnEnd end = bench.run(std::move(params));
  ASSERT_TRUE(end.outcome.has_value()) << end.error.value_or("");
  EXPECT_EQ(end.outcome->response, "Scheduled answer.");
  EXPECT_EQ(bench.one("SELECT status || '/' || source FROM chat_stream_runs WHERE session_id = ?1", {sid}),
            "committed/cron");
  EXPECT_EQ(bench.one("SELECT content FROM messages WHERE session_id = ?1 ORDER BY id DESC LIMIT 1", {sid}),
            "Scheduled answer.");
  EXPECT_FALSE(core::chat_engine::current_stream_id(sid).has_value()) << "the stream registration was released";
}

}  // namespace
}  // namespace ov::agent_runtime::engine

namespace ov::agent_runtime::engine {
namespace {

TEST(TurnEngine, TheTurnStartHookHearsTheStartAndTheEndOfATurn) {
  EngineBench bench;
  use_fast_recovery(bench.options);
  ov::testing::ScriptedChatServer server({ScriptedReply::streamed_text("Hello."), ScriptedReply::server_error("down")});
  bench.set_providers({loopback_provider("p", server.base_url(), "m")});
  std::mutex m;
  std::vector<std::string> heard;
  const TurnStartHook previous = set_turn_start_hook([&](const TurnStartNotice& notice) -> TurnCompletionCallback {
    std::lock_guard lock(m);
    heard.push_back("start " + notice.turn_key + " " + notice.source_name + " " + notice.preview);
    return [&](const TurnCompletion& done) {
      std::lock_guard lock(m);
      heard.push_back(std::string(done.succeeded ? "done " : "failed ") + done.text);
    };
  });
  const std::string sid = bench.new_session();
  EXPECT_TRUE(bench.run_turn(sid, "turn-hook", "hi there").outcome.has_value());
  const std::string other = bench.new_session();
  EXPECT_FALSE(bench.run_turn(other, "turn-hook-2", "again").outcome.has_value());
  set_turn_start_hook(previous);
  std::lock_guard lock(m);
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0], "start turn-hook desktop hi there");
  EXPECT_EQ(heard[1], "done Hello.");
  EXPECT_EQ(heard[2], "start turn-hook-2 desktop again");
  EXPECT_TRUE(heard[3].starts_with("failed ")) << heard[3];
}

}  // namespace
}  // namespace ov::agent_runtime::engine

namespace ov::agent_runtime::engine {
namespace {

TEST(TurnEngine, AStreamThatCannotBeOpenedFailsTheTurnAndReleasesItsRegistration) {
  EngineBench bench;
  ov::testing::ScriptedChatServer server({ScriptedReply::streamed_text("never")});
  bench.set_providers({loopback_provider("p", server.base_url(), "m")});
  const std::string sid = bench.new_session();
  core::chat_engine::AdmittedTurnParams params = bench.admit_unattended(sid, "the nightly summary");
  {
    // The session goes away between admission and the turn's start.
    auto writer = bench.db()->lock_writer();
    SQLite::Statement st(writer.db(), "DELETE FROM sessions WHERE id = ?1");
    st.bind(1, sid);
    st.exec();
  }
  const testing::TurnEnd end = bench.run(std::move(params));
  ASSERT_TRUE(end.error.has_value());
  EXPECT_TRUE(end.error->starts_with("Cannot initialize durable chat stream: ")) << *end.error;
  EXPECT_EQ(end.kind, core::chat_engine::ChatTurnErrorKind::Rejected);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(core::chat_engine::current_stream_id(sid).has_value());
}

}  // namespace
}  // namespace ov::agent_runtime::engine

namespace ov::agent_runtime::engine {
namespace {

// A rejected key moves the turn to the provider's next auth profile at once, announced to the
// clients and in the log; the request after the rotation carries the other key.
TEST(TurnEngine, ARejectedKeyRotatesToTheNextAuthProfile) {
  EngineBench bench;
  use_fast_recovery(bench.options);
  ov::testing::LogCapture logs(bench.data().path());
  ov::testing::ScriptedChatServer server(
      {ScriptedReply::error(401, "invalid_api_key", "Incorrect API key provided"), ScriptedReply::streamed_text("Hi.")});
  core::ProviderConfig provider = loopback_provider("rot-" + ov::new_uuid_v4(), server.base_url(), "m");
  provider.auth_profiles = {core::AuthProfile{.id = "k1", .label = "Key 1", .api_key = "key-one"},
                            core::AuthProfile{.id = "k2", .label = "Key 2", .api_key = "key-two"}};
  bench.set_providers({provider});
  const std::string sid = bench.new_session();
  const testing::TurnEnd end = bench.run_turn(sid, "turn-rotate", "hello");
  ASSERT_TRUE(end.outcome.has_value()) << end.error.value_or("");
  EXPECT_EQ(end.outcome->response, "Hi.");
  const std::vector<ov::testing::ScriptedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "Bearer key-one");
  EXPECT_EQ(requests[1].authorization, "Bearer key-two");
  const std::vector<json> rotations = bench.client_events("profile_rotation");
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0]["from_profile"], "Key 1");
  EXPECT_EQ(rotations[0]["to_profile"], "Key 2");
  EXPECT_EQ(rotations[0]["reason"], "auth");
  bool logged = false;
  for (const ov::testing::LogRow& row : logs.rows("failover")) {
    if (row.message == "Rotating auth profile for " + provider.id + "::m: Key 1 -> Key 2 (reason: Auth)") logged = true;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(bench.client_events("model_retry").empty()) << "an auth failure is not retried on the same key";
}

}  // namespace
}  // namespace ov::agent_runtime::engine
