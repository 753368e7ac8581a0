// One chain entry tried with retries, provider-demanded waits, auth-profile rotation and
// cancellation: passes that fail with classified provider errors on real threads, real
// recovery waits with short delays, the process-wide auth-profile state.
#include "ov/agent_runtime/engine/model_attempt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/base/ids.hpp"
#include "ov/core/agent/recovery_wait.hpp"
#include "ov/testing/log_capture.hpp"
#include "ov/testing/loopback_server.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::engine {
namespace {

using namespace std::chrono_literals;
using Kind = ModelAttemptOutcome::Kind;

// One scripted pass: a failure of `kind` (with an optional minimum wait), or an answer.
struct PassStep {
  std::optional<FailoverReason> failure;
  std::optional<std::uint64_t> retry_after_ms;
};
PassStep fails(FailoverReason kind, std::optional<std::uint64_t> wait = std::nullopt) { return {kind, wait}; }
PassStep answers() { return {}; }

core::AuthProfile attempt_profile(std::string id, bool enabled = true) {
  core::AuthProfile p;
  p.id = id;
  p.label = "Key " + id;
  p.api_key = "secret-" + id;
  p.enabled = enabled;
  return p;
}

// A provider of its own per test: the auth-profile state is process-wide.
ChainEntry attempt_entry(std::vector<core::AuthProfile> profiles = {}, core::ApiType api = core::ApiType::OpenaiChat) {
  ChainEntry e;
  e.provider.id = "p-" + ov::new_uuid_v4();
  e.provider.name = "P";
  e.provider.api_type = api;
  e.provider.auth_profiles = std::move(profiles);
  e.provider_id = e.provider.id;
  e.model_id = "m";
  e.label = "P / m";
  return e;
}

// Everything an attempt did, recorded from the attempt's thread and the passes' threads.
struct AttemptLog {
  std::mutex m;
  std::vector<std::optional<std::string>> pass_profiles;  // guarded by m
  std::vector<std::string> retries;                       // "n/limit reason", guarded by m
  std::vector<std::string> rotations;                     // "from->to reason", guarded by m
};

core::RetryPolicy fast_policy() {
  core::RetryPolicy p = default_model_retry_policy();
  p.base_delay_ms = 1;
  p.max_delay_ms = 10;  // budgets: 30 ms transient, 20 ms unknown
  return p;
}

struct AttemptBench {
  ChainEntry entry;
  std::vector<PassStep> steps;
  std::shared_ptr<AttemptLog> log = std::make_shared<AttemptLog>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  core::RetryPolicy policy = fast_policy();
  std::function<bool()> gate;

  ModelAttemptResult run() {
    auto steps_left = std::make_shared<std::vector<PassStep>>(steps);
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    ModelAttemptInput input{.entry = entry,
                            .policy = policy,
                            .cancel = cancel,
                            .session_id = "s1",
                            .run_pass = [steps_left, next, log = log](const AttemptPass& pass) -> PassReply {
                              {
                                std::lock_guard lock(log->m);
                                log->pass_profiles.push_back(pass.profile ? std::optional(pass.profile->id) : std::nullopt);
                              }
                              const std::size_t i = std::min(next->fetch_add(1), steps_left->size() - 1);
                              const PassStep& step = (*steps_left)[i];
                              if (step.failure) {
                                throw core::ProviderCallError(*step.failure, "scripted failure " + std::to_string(i),
                                                              step.retry_after_ms);
                              }
                              PassReply reply;
                              reply.result.text = "answer";
                              reply.profile = pass.profile;
                              return reply;
                            }};
    input.notifiers.on_retry = [log = log](const std::string&, std::uint64_t, std::uint32_t n, std::uint32_t limit,
                                           FailoverReason reason) {
      std::lock_guard lock(log->m);
      log->retries.push_back(std::to_string(n) + "/" + std::to_string(limit) + " " +
                             std::string(failover_reason_wire_name(reason)));
    };
    input.notifiers.on_rotation = [log = log](const std::optional<core::AuthProfile>& from, const core::AuthProfile& to,
                                              FailoverReason reason) {
      std::lock_guard lock(log->m);
      log->rotations.push_back((from ? from->id : std::string("none")) + "->" + to.id + " " +
                               std::string(failover_reason_wire_name(reason)));
    };
    input.notifiers.retry_gate = gate;
    input.timing.cancel_poll = 5ms;
    return run_model_attempt(input);
  }
};

struct AttemptCase {
  std::string name;
  std::vector<core::AuthProfile> profiles;
  core::ApiType api = core::ApiType::OpenaiChat;
  std::vector<PassStep> steps;
  bool gate_open = true;
  // Expected: the answer's profile, or the outcome.
  std::optional<std::string> answered_by;
  std::optional<Kind> outcome;
  std::optional<FailoverReason> reason;
  std::string error_prefix;
  std::vector<std::optional<std::string>> pass_profiles;
  std::vector<std::string> retries;
  std::vector<std::string> rotations;
};

TEST(ModelAttempt, RetriesRotatesAndGivesUpByTheFailureReason) {
  using R = FailoverReason;
  const std::vector<AttemptCase> cases = {
      {.name = "three time-outs are retried, the fourth gives up",
       .steps = {fails(R::Timeout), fails(R::Timeout), fails(R::Timeout), fails(R::Timeout)},
       .outcome = Kind::GiveUp,
       .reason = R::Timeout,
       .error_prefix = "scripted failure 3",
       .pass_profiles = {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       .retries = {"1/3 timeout", "2/3 timeout", "3/3 timeout"}},
      {.name = "an unknown failure gets two retries",
       .steps = {fails(R::Unknown), fails(R::Unknown), fails(R::Unknown)},
       .outcome = Kind::GiveUp,
       .reason = R::Unknown,
       .pass_profiles = {std::nullopt, std::nullopt, std::nullopt},
       .retries = {"1/2 unknown", "2/2 unknown"}},
      {.name = "rate limits rotate after the retries, numbered from 1 again",
       .profiles = {attempt_profile("k1"), attempt_profile("k2")},
       .steps = {fails(R::RateLimit), fails(R::RateLimit), fails(R::RateLimit), fails(R::RateLimit),
                 fails(R::RateLimit), answers()},
       .answered_by = "k2",
       .pass_profiles = {"k1", "k1", "k1", "k1", "k2", "k2"},
       .retries = {"1/3 rate_limit", "2/3 rate_limit", "3/3 rate_limit", "1/3 rate_limit"},
       .rotations = {"k1->k2 rate_limit"}},
      {.name = "an auth failure rotates at once",
       .profiles = {attempt_profile("k1"), attempt_profile("k2")},
       .steps = {fails(R::Auth), answers()},
       .answered_by = "k2",
       .pass_profiles = {"k1", "k2"},
       .rotations = {"k1->k2 auth"}},
      {.name = "billing with no other usable profile gives up",
       .profiles = {attempt_profile("k1"), attempt_profile("k2", false)},
       .steps = {fails(R::Billing)},
       .outcome = Kind::GiveUp,
       .reason = R::Billing,
       .pass_profiles = {"k1"}},
      {.name = "a missing model gives up at once",
       .steps = {fails(R::ModelNotFound)},
       .outcome = Kind::GiveUp,
       .reason = R::ModelNotFound,
       .pass_profiles = {std::nullopt}},
      {.name = "a request-contract failure stops at once",
       .steps = {fails(R::RequestContract)},
       .outcome = Kind::GiveUp,
       .reason = R::RequestContract,
       .pass_profiles = {std::nullopt}},
      {.name = "a demanded wait beyond the budget defers",
       .steps = {fails(R::RateLimit, 45)},
       .outcome = Kind::GiveUp,
       .reason = R::RetryDeferred,
       .error_prefix = "Provider retry deferred: server requires at least 45 ms; remaining wait budget is 30 ms. "
                       "scripted failure 0",
       .pass_profiles = {std::nullopt}},
      {.name = "a demanded wait of 0 is no demand",
       .steps = {fails(R::RateLimit, 0), answers()},
       .answered_by = std::nullopt,
       .pass_profiles = {std::nullopt, std::nullopt},
       .retries = {"1/3 rate_limit"}},
      {.name = "a demanded wait after the last retry defers instead of rotating",
       .profiles = {attempt_profile("k1"), attempt_profile("k2")},
       .steps = {fails(R::RateLimit), fails(R::RateLimit), fails(R::RateLimit), fails(R::RateLimit, 1)},
       .outcome = Kind::GiveUp,
       .reason = R::RetryDeferred,
       .pass_profiles = {"k1", "k1", "k1", "k1"},
       .retries = {"1/3 rate_limit", "2/3 rate_limit", "3/3 rate_limit"}},
      {.name = "a closed retry gate gives up with the failure's reason",
       .steps = {fails(R::Timeout)},
       .gate_open = false,
       .outcome = Kind::GiveUp,
       .reason = R::Timeout,
       .pass_profiles = {std::nullopt}},
      {.name = "no usable profile ends before any pass",
       .profiles = {attempt_profile("k1", false)},
       .steps = {answers()},
       .outcome = Kind::NoAuthProfile},
      {.name = "a codex provider never rotates",
       .profiles = {attempt_profile("k1"), attempt_profile("k2")},
       .api = core::ApiType::Codex,
       .steps = {fails(R::Auth)},
       .outcome = Kind::GiveUp,
       .reason = R::Auth,
       .pass_profiles = {"k1"}},
  };
  for (const AttemptCase& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptBench bench{.entry = attempt_entry(c.profiles, c.api), .steps = c.steps};
    if (!c.gate_open) bench.gate = [] { return false; };
    const ModelAttemptResult r = bench.run();
    if (c.outcome) {
      ASSERT_TRUE(std::holds_alternative<ModelAttemptOutcome>(r));
      const ModelAttemptOutcome& o = std::get<ModelAttemptOutcome>(r);
      EXPECT_EQ(o.kind, *c.outcome);
      if (c.reason) {
        EXPECT_EQ(o.reason, *c.reason);
      }
      if (!c.error_prefix.empty()) {
        EXPECT_EQ(o.error.substr(0, c.error_prefix.size()), c.error_prefix) << o.error;
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<PassReply>(r));
      const PassReply& reply = std::get<PassReply>(r);
      EXPECT_EQ(reply.result.text, "answer");
      EXPECT_EQ(reply.profile ? std::optional(reply.profile->id) : std::nullopt, c.answered_by);
    }
    std::lock_guard lock(bench.log->m);
    EXPECT_EQ(bench.log->pass_profiles, c.pass_profiles);
    EXPECT_EQ(bench.log->retries, c.retries);
    EXPECT_EQ(bench.log->rotations, c.rotations);
  }
}

TEST(ModelAttempt, AProfileThatAnsweredIsPreferredForTheSessionAndAFailedOneIsSkipped) {
  AttemptBench first{.entry = attempt_entry({attempt_profile("k1"), attempt_profile("k2")}),
                     .steps = {fails(FailoverReason::Auth), answers()}};
  ASSERT_TRUE(std::holds_alternative<PassReply>(first.run()));
  // The next attempt of the same session starts on the profile that answered.
  AttemptBench second{.entry = first.entry, .steps = {answers()}};
  ASSERT_TRUE(std::holds_alternative<PassReply>(second.run()));
  std::lock_guard lock(second.log->m);
  EXPECT_EQ(second.log->pass_profiles, (std::vector<std::optional<std::string>>{"k2"}));
}

TEST(ModelAttempt, AClientCanSwitchModelsOrRetryNowButNotCutADemandedWaitShort) {
  {
    SCOPED_TRACE("switch model during the wait");
    AttemptBench bench{.entry = attempt_entry(), .steps = {fails(FailoverReason::Overloaded)}};
    bench.policy.base_delay_ms = 5000;  // only the answer ends the wait in time
    bench.policy.max_delay_ms = 10000;
    const auto started = std::chrono::steady_clock::now();
    ModelAttemptInput input{.entry = bench.entry,
                            .policy = bench.policy,
                            .cancel = bench.cancel,
                            .session_id = "s1",
                            .run_pass = [](const AttemptPass&) -> PassReply {
                              throw core::ProviderCallError(FailoverReason::Overloaded, "busy");
                            }};
    input.timing.cancel_poll = 5ms;
    input.notifiers.on_retry = [](const std::string& id, std::uint64_t, std::uint32_t, std::uint32_t, FailoverReason) {
      EXPECT_TRUE(core::answer_recovery_wait(id, core::RecoveryAction::SwitchModel));
    };
    const ModelAttemptResult r = run_model_attempt(input);
    ASSERT_TRUE(std::holds_alternative<ModelAttemptOutcome>(r));
    EXPECT_EQ(std::get<ModelAttemptOutcome>(r).kind, Kind::ManualSwitch);
    EXPECT_EQ(std::get<ModelAttemptOutcome>(r).reason, FailoverReason::Overloaded);
    EXPECT_EQ(std::get<ModelAttemptOutcome>(r).error, "busy");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  {
    SCOPED_TRACE("retry now still honours the provider's minimum");
    auto calls = std::make_shared<std::atomic<int>>(0);
    core::RetryPolicy policy = fast_policy();
    policy.base_delay_ms = 1;
    policy.max_delay_ms = 100;  // budget 300 ms for a demanded 200 ms
    const ChainEntry entry = attempt_entry();
    ModelAttemptInput input{.entry = entry,
                            .policy = policy,
                            .cancel = std::make_shared<std::atomic<bool>>(false),
                            .session_id = "s1",
                            .run_pass = [calls](const AttemptPass&) -> PassReply {
                              if (calls->fetch_add(1) == 0) {
                                throw core::ProviderCallError(FailoverReason::RateLimit, "slow down", 200);
                              }
                              return PassReply{};
                            }};
    input.timing.cancel_poll = 5ms;
    std::uint64_t announced_delay = 0;
    input.notifiers.on_retry = [&](const std::string& id, std::uint64_t delay, std::uint32_t, std::uint32_t,
                                   FailoverReason) {
      announced_delay = delay;
      EXPECT_TRUE(core::answer_recovery_wait(id, core::RecoveryAction::RetryNow));
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<PassReply>(run_model_attempt(input)));
    EXPECT_GE(announced_delay, 200u) << "the delay is raised to the demanded wait";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
    EXPECT_EQ(calls->load(), 2);
  }
}

// A pass that streams nothing yet, or already streamed, when the user stops the turn.
TEST(ModelAttempt, AStopDropsASilentPassAtOnceAndGivesAStreamingOneItsGrace) {
  struct GraceCase {
    std::string name;
    bool streamed;              // the pass cleared its drop permission
    std::chrono::milliseconds pass_ends_after;  // after the stop
    std::chrono::milliseconds grace;
    bool answered;              // the pass's reply is used
    bool force_drop_logged;
    bool loop_saw_stop = false;  // the round loop reports that it stopped for the cancellation
  };
  const std::vector<GraceCase> cases = {
      {"silent pass", false, 3000ms, 6000ms, false, false},
      {"streaming pass that ends within the grace", true, 50ms, 2000ms, true, false},
      {"streaming pass that outlives the grace", true, 3000ms, 100ms, false, true},
      {"streaming pass whose loop stopped for the cancellation", true, 50ms, 2000ms, false, false, true},
  };
  ov::testing::TempDir dir;
  ov::testing::LogCapture logs(dir.path());
  for (const GraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChainEntry entry = attempt_entry();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto stopped = std::make_shared<ov::testing::Gate>();
    ModelAttemptInput input{.entry = entry,
                            .policy = fast_policy(),
                            .cancel = cancel,
                            .session_id = "grace-" + c.name,
                            .run_pass = [c, stopped](const AttemptPass& pass) -> PassReply {
                              if (c.streamed) pass.drop_permission->store(false);
                              stopped->wait();
                              std::this_thread::sleep_for(c.pass_ends_after);
                              PassReply reply;
                              reply.result.text = "late answer";
                              reply.result.summary.cancelled = c.loop_saw_stop;
                              return reply;
                            }};
    input.timing.cancel_poll = 5ms;
    input.timing.cancel_grace = c.grace;
    std::thread stopper([&] {
      std::this_thread::sleep_for(30ms);
      cancel->store(true);
      stopped->open();
    });
    const auto started = std::chrono::steady_clock::now();
    const ModelAttemptResult r = run_model_attempt(input);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    if (c.answered) {
      ASSERT_TRUE(std::holds_alternative<PassReply>(r));
      EXPECT_EQ(std::get<PassReply>(r).result.text, "late answer");
    } else {
      ASSERT_TRUE(std::holds_alternative<ModelAttemptOutcome>(r));
      EXPECT_EQ(std::get<ModelAttemptOutcome>(r).kind, Kind::Cancelled);
      EXPECT_LT(took, 2s) << "the attempt does not wait for the pass";
    }
    bool logged = false;
    for (const ov::testing::LogRow& row : logs.rows("cancel")) {
      if (row.message == "Force-dropping session grace-" + c.name + " model/tool loop after " +
                             std::to_string(c.grace.count()) + "ms cancellation grace") {
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.force_drop_logged);
  }
}

TEST(ModelAttempt, RetryDelaysDoubleUpToTheCapWithinTenPercent) {
  const std::vector<std::uint64_t> expected = {1000, 2000, 4000, 8000, 10000, 10000};
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(core::retry_backoff_base(i, 1000, 10000), expected[i]);
    for (int n = 0; n < 50; ++n) {
      const std::uint64_t d = core::retry_backoff_delay(i, 1000, 10000);
      EXPECT_GE(d, expected[i] - expected[i] / 10);
      EXPECT_LE(d, expected[i] + expected[i] / 10);
    }
  }
}

}  // namespace
}  // namespace ov::agent_runtime::engine
