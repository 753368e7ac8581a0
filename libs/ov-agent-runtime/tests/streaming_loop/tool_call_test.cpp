// One tool call under the turn's cancellation, with tools that tests register and run on
// real threads; the argument rewrite handshake against a real stream coordinator.
#include "ov/agent_runtime/streaming_loop/tool_call.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_engine/coordinator_test_support.hpp"
#include "ov/core/evaluation/eval_faults.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/stores/side_stores.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/error_of.hpp"
#include "streaming_loop/tool_test_support.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tool_testing::EventLog;
using tool_testing::frozen_registry;

// A gate a test opens once; waits are bounded so that a regression fails instead of hanging.
class ToolCallGate {
 public:
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct ToolCallFailureCase {
  std::string name;
  std::string tool;
  std::string arguments;
  std::string expected_prefix;
  std::string expected_suffix;
  ToolCallOutcomeKind outcome;
  bool tool_runs;
};

TEST(ToolCall, EveryFailureBecomesAToolErrorTextForTheModel) {
  tool_testing::AllowAllToolCalls allow_all;
  std::atomic<int> runs{0};
  auto registry = frozen_registry({
      {"echo", [&](const json& args, core::tools::ToolExecContext&) { ++runs; return args.dump(); }},
      {"fails", [&](const json&, core::tools::ToolExecContext&) -> std::string { ++runs; throw ov::Error("disk on fire"); }},
      {"denied", [&](const json&, core::tools::ToolExecContext&) -> std::string {
         ++runs;
         throw core::tools::ToolFailureError({core::tools::ToolFailureClass::NotExecuted, "Tool 'denied' denied: policy"});
       }},
  });
  const std::string long_raw = "{" + std::string(599, 'a');
  // A two-byte character straddles byte 500: the quote stops before it.
  const std::string straddling = "{" + std::string(498, 'a') + "\xC3\xA9" + std::string(100, 'b');
  const std::vector<ToolCallFailureCase> cases = {
      {"valid call", "echo", R"({"path":"a"})", R"({"path":"a"})", R"({"path":"a"})", ToolCallOutcomeKind::Succeeded, true},
      {"malformed JSON", "echo", "{", "Tool error: Invalid JSON arguments for tool 'echo': ", ". Raw arguments: {",
       ToolCallOutcomeKind::ParseError, false},
      {"600 bytes of malformed JSON", "echo", long_raw,
       "Tool error: Invalid JSON arguments for tool 'echo': ",
       ". Raw arguments: " + long_raw.substr(0, 500) + "...(truncated, total 600B)", ToolCallOutcomeKind::ParseError, false},
      {"cut on a character boundary", "echo", straddling, "Tool error: Invalid JSON arguments for tool 'echo': ",
       ". Raw arguments: " + straddling.substr(0, 499) + "...(truncated, total 601B)", ToolCallOutcomeKind::ParseError,
       false},
      {"unknown tool", "frobnicate", "{}", "Tool error: Unknown tool: frobnicate", "Tool error: Unknown tool: frobnicate",
       ToolCallOutcomeKind::Failed, false},
      {"plain failure", "fails", "{}", "Tool error: disk on fire", "Tool error: disk on fire", ToolCallOutcomeKind::Failed,
       true},
      {"classified failure", "denied", "{}", "Tool error: Tool 'denied' denied: policy. The tool did not execute",
       ". STOP what you are doing and wait for the user to tell you how to proceed.", ToolCallOutcomeKind::Failed, true},
  };
  for (const ToolCallFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    runs = 0;
    const ModelToolCall call{.id = "call_1", .name = c.tool, .arguments = c.arguments};
    const std::atomic<bool> cancel{false};
    const core::tools::ToolExecContext round_context;
    const ToolCallResult r =
        execute_tool_with_cancel({.call = call, .registry = *registry, .context = round_context, .cancel = cancel});
    EXPECT_TRUE(r.result.starts_with(c.expected_prefix)) << r.result;
    EXPECT_TRUE(r.result.ends_with(c.expected_suffix)) << r.result;
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(runs.load(), c.tool_runs ? 1 : 0);
    EXPECT_EQ(r.arguments, c.arguments);
  }
}

TEST(ToolCall, TheToolSeesItsOwnCallAndLeavesMetadata) {
  tool_testing::AllowAllToolCalls allow_all;
  auto registry = frozen_registry({{"probe", [](const json& args, core::tools::ToolExecContext& ctx) {
                                      ctx.set_result_metadata({{"kind", "probe"}});
                                      return ctx.call_id + "/" + ctx.tool_name + "/" +
                                             std::to_string(ctx.context_tokens) + "/" + args["n"].dump();
                                    }}});
  core::tools::ToolExecContext round_context;
  round_context.context_tokens = 70'000;
  const std::atomic<bool> cancel{false};
  const ModelToolCall call{.id = "c9", .name = "probe", .arguments = R"({"n":3})"};
  const ToolCallResult r =
      execute_tool_with_cancel({.call = call, .registry = *registry, .context = round_context, .cancel = cancel});
  EXPECT_EQ(r.result, "c9/probe/70000/3");
  ASSERT_TRUE(r.metadata.has_value());
  EXPECT_EQ(*r.metadata, json({{"kind", "probe"}}));
  // The round's context is only copied: its cells are not the call's.
  EXPECT_EQ(round_context.cells->take_result_metadata(), std::nullopt);
}

// Records the jobs the reaper was asked to cancel; restores the previous canceller.
class ToolCallReapedJobs {
 public:
  ToolCallReapedJobs() {
    previous_ = core::tools::set_background_job_canceller([this](std::string_view id) {
      std::lock_guard lock(m_);
      jobs_.emplace_back(id);
    });
  }
  ~ToolCallReapedJobs() { core::tools::set_background_job_canceller(std::move(previous_)); }
  std::vector<std::string> jobs() {
    std::lock_guard lock(m_);
    return jobs_;
  }

 private:
  core::tools::BackgroundJobCanceller previous_;
  std::mutex m_;
  std::vector<std::string> jobs_;
};

// A background job store in a temporary folder, published for the test's lifetime, holding
// the rows a test adds.
class ToolCallJobStore {
 public:
  ToolCallJobStore() {
    core::stores::detail::reset_side_stores_for_testing();
    store_ = core::stores::open_background_job_store(dir_.path() / "background_jobs.db");
    EXPECT_TRUE(core::stores::publish_side_store(core::stores::SideStoreKind::BackgroundJobs, store_));
  }
  ~ToolCallJobStore() { core::stores::detail::reset_side_stores_for_testing(); }

  void add(const std::string& job_id, const std::string& session_id, const std::string& call_id,
           std::int64_t created_at) {
    store_->with_connection([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "INSERT INTO background_jobs (job_id, session_id, tool_name, tool_call_id, args_json, "
                           "status, created_at) VALUES (?1, ?2, 'spawn', ?3, '{}', 'running', ?4)");
      st.bind(1, job_id);
      st.bind(2, session_id);
      st.bind(3, call_id);
      st.bind(4, created_at);
      st.exec();
    });
  }
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  ov::testing::TempDir dir_;
  std::shared_ptr<core::stores::SideStore> store_;
};

// Runs the spawning tool of session "s-1", call "c1", stops the turn while it runs and
// answers which jobs were reaped; the tool reports `result` once it sees its stop. `start_job`,
// when given, runs inside the tool: a job the call itself starts is stored while it runs.
std::vector<std::string> tool_call_reaped_after_stop(const std::string& result,
                                                     std::function<void()> start_job = nullptr) {
  tool_testing::AllowAllToolCalls allow_all;
  ToolCallReapedJobs reaped;
  auto started = std::make_shared<ToolCallGate>();
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  auto registry = frozen_registry({{"spawn", [started, saw_stop, result, start_job](const json&,
                                                                                  core::tools::ToolExecContext& ctx) {
                                      if (start_job) start_job();
                                      started->open();
                                      // Runs until the loop stops it (bounded: a regression fails, never hangs).
                                      std::mutex m;
                                      std::condition_variable_any cv;
                                      std::unique_lock lock(m);
                                      cv.wait_for(lock, ctx.cancel, 10s, [] { return false; });
                                      saw_stop->store(ctx.cancel.stop_requested());
                                      return result;
                                    }}});
  std::atomic<bool> cancel{false};
  core::tools::ToolExecContext round_context;
  round_context.session_id = "s-1";
  const ModelToolCall call{.id = "c1", .name = "spawn", .arguments = "{}"};
  std::future<ToolCallResult> running = std::async(std::launch::async, [&] {
    return execute_tool_with_cancel({.call = call, .registry = *registry, .context = round_context, .cancel = cancel});
  });
  EXPECT_TRUE(started->wait(5s));
  cancel = true;
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
  const ToolCallResult r = running.get();
  EXPECT_EQ(r.result,
            "Tool error: Tool 'spawn' execution was cancelled by the user. Any side effects already in progress may "
            "have completed and cannot be assumed to be rolled back. STOP what you are doing and wait for the user to "
            "tell you how to proceed.");
  EXPECT_EQ(r.outcome, ToolCallOutcomeKind::Cancelled);
  EXPECT_TRUE(saw_stop->load());
  return reaped.jobs();
}

TEST(ToolCall, ACancelledCallStopsItsToolAndReapsTheJobItStartedInTheGraceWindow) {
  ToolCallJobStore store;
  EXPECT_EQ(tool_call_reaped_after_stop(R"({"job_id":"j1","status":"started"})",
                                        [&] { store.add("j1", "s-1", "c1", ToolCallJobStore::now()); }),
            std::vector<std::string>{"j1"});
}

TEST(ToolCall, AJobTheResultNamesButTheCallDidNotStartIsLeftAlone) {
  // The result text is the tool's output: a shell that echoes a job id, or a page that holds
  // one, must not cancel another session's job, another call's, or one of an earlier turn
  // whose call id the provider reused.
  struct Case {
    const char* name;
    const char* session;
    const char* call;
    std::int64_t age_secs;
    bool stored;
  };
  const Case cases[] = {
      {"another session's job", "s-2", "c1", 0, true},
      {"another call's job", "s-1", "c7", 0, true},
      {"a job of an earlier turn with the same call id", "s-1", "c1", 3600, true},
      {"a job the store does not know", "s-1", "c1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCallJobStore store;
    if (c.stored) store.add("victim", c.session, c.call, ToolCallJobStore::now() - c.age_secs);
    EXPECT_TRUE(tool_call_reaped_after_stop(R"({"job_id":"victim","status":"started"})").empty());
  }
  // Without a job store no job can be shown to be the call's.
  core::stores::detail::reset_side_stores_for_testing();
  EXPECT_TRUE(tool_call_reaped_after_stop(R"({"job_id":"j1","status":"started"})").empty());
}

TEST(ToolCall, OnlyAStartedReportWithAJobIdIsReaped) {
  ToolCallJobStore store;
  store.add("j1", "s-1", "c1", ToolCallJobStore::now());
  for (const std::string result : {R"({"job_id":"","status":"started"})", R"({"job_id":"j1","status":"running"})",
                                   R"({"job_id":"j1"})", "started j1", R"(["j1"])"}) {
    SCOPED_TRACE(result);
    EXPECT_TRUE(tool_call_reaped_after_stop(result).empty());
  }
  // Blanks around the report do not hide it.
  // (The job is stored by the call itself: the cases above may take longer than a second.)
  EXPECT_EQ(tool_call_reaped_after_stop("\n  {\"status\":\"started\",\"job_id\":\"j2\"}  \n",
                                        [&] { store.add("j2", "s-1", "c1", ToolCallJobStore::now()); }),
            std::vector<std::string>{"j2"});
}

TEST(ToolCall, AToolThatIgnoresItsStopIsGivenUpAfterTheGracePeriod) {
  tool_testing::AllowAllToolCalls allow_all;
  ToolCallReapedJobs reaped;
  auto started = std::make_shared<ToolCallGate>();
  auto release = std::make_shared<ToolCallGate>();
  auto registry = frozen_registry({{"hang", [started, release](const json&, core::tools::ToolExecContext&) {
                                      started->open();
                                      release->wait(10s);  // ignores its stop token
                                      return std::string(R"({"job_id":"late","status":"started"})");
                                    }}});
  std::atomic<bool> cancel{false};
  const core::tools::ToolExecContext round_context;
  const ModelToolCall call{.id = "c1", .name = "hang", .arguments = "{}"};
  std::future<ToolCallResult> running = std::async(std::launch::async, [&] {
    return execute_tool_with_cancel(
        {.call = call, .registry = *registry, .context = round_context, .cancel = cancel, .grace = 200ms});
  });
  ASSERT_TRUE(started->wait(5s));
  const auto pressed = std::chrono::steady_clock::now();
  cancel = true;
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  const auto waited = std::chrono::steady_clock::now() - pressed;
  // The whole grace window is given, and not much more.
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1500ms);
  const ToolCallResult r = running.get();
  EXPECT_EQ(r.result, cancelled_tool_call_text("hang"));
  EXPECT_EQ(r.outcome, ToolCallOutcomeKind::Cancelled);
  release->open();  // the abandoned tool ends on its own thread
  EXPECT_TRUE(reaped.jobs().empty());
}

TEST(ToolCall, ACallOfACancelledTurnNeverStartsItsTool) {
  std::atomic<int> runs{0};
  auto registry = frozen_registry({{"t", [&](const json&, core::tools::ToolExecContext&) { ++runs; return "x"; }}});
  const std::atomic<bool> cancel{true};
  const core::tools::ToolExecContext round_context;
  const ModelToolCall call{.id = "c1", .name = "t", .arguments = "{}"};
  const ToolCallResult r =
      execute_tool_with_cancel({.call = call, .registry = *registry, .context = round_context, .cancel = cancel});
  EXPECT_EQ(r.result, cancelled_tool_call_text("t"));
  EXPECT_EQ(r.elapsed_ms, 0u);
  EXPECT_EQ(runs.load(), 0);
}

// An evaluation service that refuses one tool and records every call; installed for the
// test's lifetime.
class ScriptedToolEvaluation final : public core::evaluation::ToolCallEvaluation {
 public:
  std::optional<std::string> admit_tool_call(std::string_view, std::string_view tool) override {
    if (tool == "budgeted") return std::string("evaluation budget exhausted: tool_calls");
    return std::nullopt;
  }
  void record_tool_call(const core::evaluation::ToolCallRecord& record) override {
    std::lock_guard lock(m_);
    records.push_back(record);
  }
  std::mutex m_;
  std::vector<core::evaluation::ToolCallRecord> records;
};

TEST(ToolCall, AnEvaluatedSessionRefusesFaultsAndRecordsEveryCall) {
  tool_testing::AllowAllToolCalls allow_all;
  auto service = std::make_shared<ScriptedToolEvaluation>();
  const auto previous = core::evaluation::set_tool_call_evaluation(service);
  // Faults injected into two tools.
  const auto previous_faults = core::evaluation::set_eval_fault_lookup(
      [](std::string_view, std::string_view tool) -> std::optional<core::evaluation::EvalFault> {
        if (tool == "faulty") return core::evaluation::EvalFault{.identifier = "f1", .delay_ms = 0, .kind = "timeout"};
        if (tool == "slowed") return core::evaluation::EvalFault{.identifier = "f2", .delay_ms = 150, .kind = std::nullopt};
        return std::nullopt;
      });
  core::evaluation::EvaluationContextRegistration registration =
      core::evaluation::register_evaluation_context({.session_id = "eval-tools", .trial_id = "t1"});
  std::atomic<int> runs{0};
  const auto body = [&](const json&, core::tools::ToolExecContext&) {
    ++runs;
    return std::string("ran");
  };
  auto registry = frozen_registry({{"budgeted", body}, {"faulty", body}, {"slowed", body}, {"plain", body}});
  struct Case {
    std::string tool, arguments, result;
    ToolCallOutcomeKind outcome;
    int runs;
  };
  const std::vector<Case> cases = {
      {"budgeted", "{}", "Tool error: evaluation budget exhausted: tool_calls", ToolCallOutcomeKind::Failed, 0},
      {"faulty", "{}", "Tool error: controlled evaluation fault f1 (timeout)", ToolCallOutcomeKind::Failed, 0},
      {"slowed", R"({"b":1.0,"a":2})", "ran", ToolCallOutcomeKind::Succeeded, 1},
      {"plain", "[", "", ToolCallOutcomeKind::ParseError, 0},
  };
  core::tools::ToolExecContext round_context;
  round_context.session_id = "eval-tools";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    runs = 0;
    const ModelToolCall call{.id = "id-" + c.tool, .name = c.tool, .arguments = c.arguments};
    const std::atomic<bool> cancel{false};
    const ToolCallResult r =
        execute_tool_with_cancel({.call = call, .registry = *registry, .context = round_context, .cancel = cancel});
    if (!c.result.empty()) {
      EXPECT_EQ(r.result, c.result);
    }
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(runs.load(), c.runs);
    if (c.tool == "slowed") {
      EXPECT_GE(r.elapsed_ms, 150u) << "the injected delay comes before the tool";
    }
  }
  registration.reset();
  core::evaluation::set_tool_call_evaluation(previous);
  core::evaluation::set_eval_fault_lookup(previous_faults);

  ASSERT_EQ(service->records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool);
    const core::evaluation::ToolCallRecord& rec = service->records[i];
    EXPECT_EQ(rec.session_id, "eval-tools");
    EXPECT_EQ(rec.call_id, "id-" + cases[i].tool);
    EXPECT_EQ(rec.outcome, cases[i].outcome);
    EXPECT_EQ(rec.raw_arguments, cases[i].arguments);
    EXPECT_EQ(rec.arguments.has_value(), cases[i].outcome != ToolCallOutcomeKind::ParseError);
    EXPECT_EQ(rec.result.has_value(), cases[i].outcome != ToolCallOutcomeKind::ParseError);
  }
  EXPECT_EQ(service->records[2].result, "ran");
}

TEST(ToolCall, CancellingTheTurnCutsAnInjectedDelayShort) {
  // An evaluation that delays every tool by three seconds.
  const auto previous = core::evaluation::set_eval_fault_lookup(
      [](std::string_view, std::string_view) -> std::optional<core::evaluation::EvalFault> {
        return core::evaluation::EvalFault{.identifier = "stall", .delay_ms = 3000, .kind = std::nullopt};
      });
  core::evaluation::EvaluationContextRegistration registration =
      core::evaluation::register_evaluation_context({.session_id = "eval-stall", .trial_id = "t1"});
  std::atomic<int> runs{0};
  auto registry = frozen_registry({{"t", [&](const json&, core::tools::ToolExecContext&) { ++runs; return "ran"; }}});
  core::tools::ToolExecContext round_context;
  round_context.session_id = "eval-stall";
  std::atomic<bool> cancel{false};
  const ModelToolCall call{.id = "c1", .name = "t", .arguments = "{}"};
  std::future<ToolCallResult> running = std::async(std::launch::async, [&] {
    return execute_tool_with_cancel({.call = call, .registry = *registry, .context = round_context, .cancel = cancel});
  });
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout) << "the delay holds the call";
  cancel = true;
  EXPECT_EQ(running.wait_for(1s), std::future_status::ready) << "a cancelled turn stayed in the injected delay";
  const ToolCallResult r = running.get();  // at most the rest of the three seconds
  registration.reset();
  core::evaluation::set_eval_fault_lookup(previous);
  EXPECT_EQ(r.result, cancelled_tool_call_text("t"));
  EXPECT_EQ(runs.load(), 0);
}

class ToolCallRewriteTest : public core::chat_engine::testing::CoordinatorTest {
 protected:
  tool_testing::AllowAllToolCalls allow_all_;
};

TEST_F(ToolCallRewriteTest, RewrittenArgumentsAreAnnouncedAndMadeDurableBeforeTheToolGoesOn) {
  const auto coordinator = core::chat_engine::StreamCoordinator::from_admission(params_for(open_turn(new_session())));
  coordinator->begin_attempt("p", "m", "openai_chat");
  EventLog log;
  auto registry = frozen_registry({{"edit", [coordinator](const json&, core::tools::ToolExecContext& ctx) {
                                      if (auto refusal = ctx.report_rewritten_arguments({{"path", "b.txt"}})) {
                                        return "refused: " + *refusal;
                                      }
                                      // The flush has made every accepted event durable.
                                      return "durable=" + std::to_string(coordinator->durable_seq()) +
                                             " accepted=" + std::to_string(coordinator->accepted_seq());
                                    }}});
  coordinator->record_stream_event(R"({"type":"text_delta","content":"before"})");
  const std::atomic<bool> cancel{false};
  const core::tools::ToolExecContext round_context;
  const ModelToolCall call{.id = "c1", .name = "edit", .arguments = R"({"path":"a.txt"})"};
  const core::AgentEventCallback to_log = log.callback();
  const ToolCallResult r = execute_tool_with_cancel({.call = call,
                                                     .registry = *registry,
                                                     .context = round_context,
                                                     .cancel = cancel,
                                                     .on_event = [&](std::string_view event) {
                                                       to_log(event);
                                                       coordinator->record_stream_event(event);
                                                     },
                                                     .sink = coordinator.get()});
  EXPECT_EQ(r.result, "durable=2 accepted=2");
  EXPECT_EQ(r.arguments, R"({"path":"b.txt"})");
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0],
            json({{"type", "tool_call_args_rewritten"}, {"call_id", "c1"}, {"arguments", R"({"path":"b.txt"})"}}));
}

TEST_F(ToolCallRewriteTest, ARewriteThatCannotBeMadeDurableAbortsTheCallAndTellsTheTool) {
  const auto coordinator = core::chat_engine::StreamCoordinator::from_admission(params_for(open_turn(new_session())));
  coordinator->begin_attempt("p", "m", "openai_chat");
  coordinator->mark_persistence_unavailable("disk full");
  auto reply = std::make_shared<std::promise<std::string>>();
  auto registry = frozen_registry({{"edit", [reply](const json&, core::tools::ToolExecContext& ctx) {
                                      reply->set_value(ctx.report_rewritten_arguments({{"path", "b"}}).value_or("go on"));
                                      return std::string("ran anyway");
                                    }}});
  const std::atomic<bool> cancel{false};
  const core::tools::ToolExecContext round_context;
  const ModelToolCall call{.id = "c1", .name = "edit", .arguments = "{}"};
  const std::string error = ov::testing::error_of([&] {
    execute_tool_with_cancel({.call = call,
                              .registry = *registry,
                              .context = round_context,
                              .cancel = cancel,
                              .on_event = [&](std::string_view event) { coordinator->record_stream_event(event); },
                              .sink = coordinator.get()});
  });
  EXPECT_EQ(error, "persistence unavailable: disk full");
  std::future<std::string> told = reply->get_future();
  ASSERT_EQ(told.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(told.get(), "persistence unavailable: disk full");
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
