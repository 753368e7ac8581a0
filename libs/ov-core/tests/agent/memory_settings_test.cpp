#include "ov/core/agent/memory_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ov/core/agent/agent_config.hpp"
#include "ov/core/agent/recall_slots.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

ProviderConfig memory_settings_provider() {
  ProviderConfig p;
  p.id = "prov";
  p.name = "Provider";
  p.api_type = ApiType::OpenaiChat;
  p.base_url = "http://127.0.0.1:9/v1";
  p.api_key = "key";
  return p;
}

class WarmMemoryAgentConfigTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<AssistantAgent> agent = AssistantAgent::new_from_provider(memory_settings_provider(), "m");
  std::filesystem::path file = dir / "agents/writer/agent.json";

  void write_memory(std::uint64_t timeout_ms) {
    AgentConfig config;
    config.memory.active_memory.enabled = true;
    config.memory.active_memory.timeout_ms = timeout_ms;
    dir.write("agents/writer/agent.json", serialize_agent_config(config));
  }
  // A recall cache entry, to see whether a warm-up emptied the cache.
  void remember_something() { recall_cache(*agent)->put(7, nullptr); }
  bool cache_kept() { return recall_cache(*agent)->get(7, std::chrono::hours(1)).has_value(); }
};

TEST_F(WarmMemoryAgentConfigTest, ReloadsOnlyWhenAgentJsonChanges) {
  write_memory(1111);
  agent->set_agent_id("writer");
  EXPECT_EQ(agent_memory_settings(*agent), nullptr) << "stale until the first warm-up";
  warm_memory_agent_config(*agent);
  const std::shared_ptr<const MemoryConfig> first = agent_memory_settings(*agent);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->active_memory.timeout_ms, 1111u);
  const auto first_snapshot = agent->slots().agent_definition.get();
  ASSERT_TRUE(first_snapshot);

  remember_something();
  warm_memory_agent_config(*agent);
  EXPECT_EQ(agent_memory_settings(*agent), first) << "the same file: nothing is read again";
  EXPECT_EQ(agent->slots().agent_definition.get(), first_snapshot);
  EXPECT_TRUE(cache_kept());

  // Same length, another modification time: one reload, and the recall cache is emptied.
  write_memory(2222);
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  warm_memory_agent_config(*agent);
  const std::shared_ptr<const MemoryConfig> second = agent_memory_settings(*agent);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->active_memory.timeout_ms, 2222u);
  EXPECT_NE(agent->slots().agent_definition.get(), first_snapshot);
  EXPECT_FALSE(cache_kept());
  EXPECT_EQ(first->active_memory.timeout_ms, 1111u) << "a holder keeps its copy";

  // Deleting the file is a change too (the key becomes absent); a second call does nothing.
  std::filesystem::remove(file);
  remember_something();
  warm_memory_agent_config(*agent);
  const std::shared_ptr<const MemoryConfig> third = agent_memory_settings(*agent);
  ASSERT_TRUE(third);
  EXPECT_NE(third, second);
  EXPECT_FALSE(third->active_memory.enabled) << "a directory without agent.json has the defaults";
  EXPECT_FALSE(cache_kept());
  remember_something();
  warm_memory_agent_config(*agent);
  EXPECT_EQ(agent_memory_settings(*agent), third);
  EXPECT_TRUE(cache_kept());
}

TEST_F(WarmMemoryAgentConfigTest, UnloadableDefinitionsAndPersonaViews) {
  // An agent whose directory does not exist: the settings are unavailable (recall skips).
  agent->set_agent_id("ghost");
  warm_memory_agent_config(*agent);
  EXPECT_EQ(agent_memory_settings(*agent), nullptr);
  EXPECT_TRUE(agent->slots().memory_settings.get()) << "warmed, with nothing to offer";

  // set_agent_id makes the settings stale again.
  write_memory(1234);
  agent->set_agent_id("writer");
  EXPECT_EQ(agent->slots().memory_settings.get(), nullptr);

  // A restricted persona view reads nothing.
  agent->bind_session(nullptr, "writer", "s", TurnInputs{.tool_scope = ToolScope::PrivateResearchView});
  warm_memory_agent_config(*agent);
  EXPECT_EQ(agent->slots().memory_settings.get(), nullptr);
  EXPECT_EQ(agent->slots().agent_definition.get(), nullptr);
}

// An extraction runtime whose answers the test scripts.
class ScriptedExtraction : public MemoryExtractionRuntime {
 public:
  enum class Mode { Count, Throw, Fail, Hang };
  Mode mode = Mode::Count;
  std::uint64_t count = 0;
  std::atomic<bool> stopped{false};
  MemoryFlushRequest seen;
  std::jthread hanger;

  std::future<std::uint64_t> flush_before_compact(const MemoryFlushRequest& request, std::stop_token stop) override {
    seen = request;
    std::promise<std::uint64_t> answer;
    std::future<std::uint64_t> future = answer.get_future();
    switch (mode) {
      case Mode::Count:
        answer.set_value(count);
        break;
      case Mode::Throw:
        throw std::runtime_error("extractor offline");
      case Mode::Fail:
        answer.set_exception(std::make_exception_ptr(std::runtime_error("model refused")));
        break;
      case Mode::Hang:
        // Answers only when the caller gives up (bounded, so a regression cannot hang).
        hanger = std::jthread([this, stop, answer = std::move(answer)]() mutable {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          stopped = stop.stop_requested();
          answer.set_value(1);
        });
        break;
    }
    return future;
  }
};

class MemoryFlushTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedExtraction> runtime = std::make_shared<ScriptedExtraction>();
  std::shared_ptr<MemoryExtractionRuntime> previous = set_memory_extraction_runtime(runtime);
  ~MemoryFlushTest() override { set_memory_extraction_runtime(previous); }
};

TEST_F(MemoryFlushTest, OutcomesOfOneFlush) {
  MemoryFlushRequest request;
  request.agent_id = "writer";
  request.session_id = "s-1";
  request.model_id = "extract-model";

  runtime->count = 3;
  MemoryFlushOutcome out = run_memory_flush(request);
  EXPECT_EQ(out.end, MemoryFlushEnd::Flushed);
  EXPECT_EQ(out.count, 3u);
  EXPECT_EQ(runtime->seen.session_id, "s-1");
  EXPECT_EQ(runtime->seen.model_id, "extract-model");

  runtime->count = 0;
  EXPECT_EQ(run_memory_flush(request).end, MemoryFlushEnd::Nothing);

  runtime->mode = ScriptedExtraction::Mode::Fail;
  out = run_memory_flush(request);
  EXPECT_EQ(out.end, MemoryFlushEnd::Failed);
  EXPECT_EQ(out.error, "model refused");

  runtime->mode = ScriptedExtraction::Mode::Throw;
  out = run_memory_flush(request);
  EXPECT_EQ(out.end, MemoryFlushEnd::Failed);
  EXPECT_EQ(out.error, "extractor offline");

  runtime->mode = ScriptedExtraction::Mode::Hang;
  const auto start = std::chrono::steady_clock::now();
  out = run_memory_flush(request, std::chrono::milliseconds(50));
  EXPECT_EQ(out.end, MemoryFlushEnd::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  runtime->hanger.join();
  EXPECT_TRUE(runtime->stopped) << "giving up stops the runtime's work";

  set_memory_extraction_runtime(nullptr);
  EXPECT_EQ(run_memory_flush(request).end, MemoryFlushEnd::Nothing) << "no runtime flushes nothing";
}

TEST_F(MemoryFlushTest, SpawnedFlushRunsOnItsOwnThread) {
  std::promise<std::thread::id> ran_on;
  struct Recording : MemoryExtractionRuntime {
    std::promise<std::thread::id>* ran_on;
    std::future<std::uint64_t> flush_before_compact(const MemoryFlushRequest&, std::stop_token) override {
      ran_on->set_value(std::this_thread::get_id());
      std::promise<std::uint64_t> done;
      done.set_value(0);
      return done.get_future();
    }
  };
  auto recording = std::make_shared<Recording>();
  recording->ran_on = &ran_on;
  set_memory_extraction_runtime(recording);
  std::future<std::thread::id> thread = ran_on.get_future();
  spawn_memory_flush(MemoryFlushRequest{.agent_id = "writer"});
  ASSERT_EQ(thread.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(thread.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace ov::core
