#include "ov/core/agent/memory_settings.hpp"

#include <exception>
#include <future>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/thread_name.hpp"

namespace ov::core {

namespace {

// The key of the agent's agent.json, absent when the file does not exist or the id names no
// path.
std::optional<AgentDefinitionKey> memory_settings_definition_key(const std::string& agent_id) {
  try {
    return agent_definition_key(agent_config_path(agent_id));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The cache's key, or nothing when the slot is stale (empty).
std::optional<std::optional<AgentDefinitionKey>> memory_settings_cached_key(AssistantAgent& agent) {
  const std::shared_ptr<MemorySettingsCache> cached = agent.slots().memory_settings.get();
  if (!cached) return std::nullopt;
  return cached->key;
}

}  // namespace

std::shared_ptr<const MemoryConfig> agent_memory_settings(AssistantAgent& agent) {
  const std::shared_ptr<MemorySettingsCache> cached = agent.slots().memory_settings.get();
  return cached ? cached->settings : nullptr;
}

void warm_memory_agent_config(AssistantAgent& agent) {
  if (agent.in_restricted_persona_view()) return;
  const std::string agent_id = agent.agent_id();
  const std::optional<AgentDefinitionKey> key =
      ov::run_blocking("ov::core::warm_memory_agent_config::definition_key",
                       [&] { return memory_settings_definition_key(agent_id); });

  const std::optional<std::optional<AgentDefinitionKey>> settings_key = memory_settings_cached_key(agent);
  const bool settings_match = settings_key && *settings_key == key;
  const std::shared_ptr<AgentDefinitionSnapshot> snapshot = agent.slots().agent_definition.get();
  const bool snapshot_match = snapshot && snapshot->key == key;
  if (settings_match && snapshot_match) return;

  std::shared_ptr<const MemoryConfig> loaded =
      ov::run_blocking("ov::core::warm_memory_agent_config::load_agent", [&]() -> std::shared_ptr<const MemoryConfig> {
        try {
          return std::make_shared<const MemoryConfig>(load_agent_config(agent_id).memory);
        } catch (const std::exception& e) {
          // Recall then reports the settings as unavailable; the turn goes on without it.
          OV_LOG_DEBUG("agent", "warm_memory_agent_config", "definition of {} not loaded: {}", agent_id, e.what());
          return nullptr;
        }
      });

  const bool replaced = agent.slots().memory_settings.with_lock([&](std::shared_ptr<MemorySettingsCache>& held) {
    if (held && held->key == key) return false;  // another warm-up stored the same file state
    held = std::make_shared<MemorySettingsCache>(MemorySettingsCache{key, std::move(loaded)});
    return true;
  });
  if (replaced) agent.slots().recall_cache.clear();

  // The definition snapshot is rebuilt by its own loader, which keys it with the file state it
  // reads.
  agent.slots().agent_definition.clear();
  (void)agent_definition_snapshot(agent);
}

MemoryFlushOutcome run_memory_flush(const MemoryFlushRequest& request, std::chrono::milliseconds limit) {
  MemoryFlushOutcome outcome;
  const std::shared_ptr<MemoryExtractionRuntime> runtime = extraction_runtime();
  if (!runtime) return outcome;
  std::stop_source stop;
  try {
    std::future<std::uint64_t> answer = runtime->flush_before_compact(request, stop.get_token());
    if (answer.valid()) {
      if (answer.wait_for(limit) == std::future_status::timeout) {
        stop.request_stop();
        outcome.end = MemoryFlushEnd::TimedOut;
        OV_LOG_WARN("memory", "flush", "Memory flush timed out (30s)");
        return outcome;
      }
      outcome.count = answer.get();
    }
  } catch (const std::exception& e) {
    outcome.end = MemoryFlushEnd::Failed;
    outcome.error = e.what();
    OV_LOG_WARN("memory", "flush", "Memory flush failed: {}", outcome.error);
    return outcome;
  }
  if (outcome.count > 0) {
    outcome.end = MemoryFlushEnd::Flushed;
    OV_LOG_INFO("memory", "flush", "Flushed {} memories before compaction", outcome.count);
  }
  return outcome;
}

void spawn_memory_flush(MemoryFlushRequest request) {
  try {
    std::thread([request = std::move(request)] {
      ov::set_current_thread_name("ov-memory-flush");
      (void)run_memory_flush(request);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the flush is skipped, as a flush that cannot start has nothing to report.
  }
}

}  // namespace ov::core
