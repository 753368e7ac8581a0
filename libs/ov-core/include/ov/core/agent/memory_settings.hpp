// ov/core/agent/memory_settings.hpp: two memory jobs that run beside an agent's turn.
//
// warm_memory_agent_config keeps the agent's copy of its definition's memory settings (and
// the agent definition snapshot) in step with agent.json, so that prompt preparation and
// memory recall read current settings without loading the definition every turn; the file's
// size and modification time tell when it changed.
//
// spawn_memory_flush runs the extraction runtime's flush on a thread of its own, bounded by
// 30 seconds, when a compaction is about to drop history, so that the memories in it are
// extracted first. Nobody waits for it; its outcome shows only in the log.
//
//   warm_memory_agent_config(*agent);                          // before preparing the prompt
//   std::shared_ptr<const MemoryConfig> memory = agent_memory_settings(*agent);
//   spawn_memory_flush({.messages = older, .agent_id = "ov-main", .session_id = sid});
//
// Thread safety: any thread. The settings slot's mutex is held only to compare or swap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ov/core/agent/agent_config.hpp"
#include "ov/core/agent/agent_definition_snapshot.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/memory/memory_runtimes.hpp"

namespace ov::core {

// What the agent's `memory_settings` slot holds once warmed: the definition's memory section
// (nullptr when the definition did not load) and the key of the agent.json it was read from
// (absent: there was no file). An empty slot is stale.
struct MemorySettingsCache {
  std::optional<AgentDefinitionKey> key;
  std::shared_ptr<const MemoryConfig> settings;
};

// The agent's cached memory settings, or nullptr (not warmed, or the definition did not load).
std::shared_ptr<const MemoryConfig> agent_memory_settings(AssistantAgent& agent);

// Does nothing in a restricted persona view. Otherwise reads agent.json's key on the blocking
// pool; when both the settings cache and the definition snapshot were read from a file with
// that key, stops. Else loads the definition on the blocking pool, stores its memory settings
// with the key (emptying the recall cache) unless the cached ones already match, and replaces
// the definition snapshot. Failures of run_blocking itself propagate.
void warm_memory_agent_config(AssistantAgent& agent);

// The flush's time limit.
inline constexpr std::chrono::seconds kMemoryFlushLimit{30};

// How one flush ended.
enum class MemoryFlushEnd {
  Flushed,   // a count above 0: info "Flushed {} memories before compaction"
  Nothing,   // 0 memories, or no extraction runtime: no log line
  Failed,    // warn "Memory flush failed: {}"
  TimedOut,  // warn "Memory flush timed out (30s)"; the runtime's stop token fires
};
struct MemoryFlushOutcome {
  MemoryFlushEnd end = MemoryFlushEnd::Nothing;
  std::uint64_t count = 0;
  std::string error;
};

// Runs one flush on the calling thread, waiting at most `limit`, and logs its outcome
// (category "memory", source "flush").
MemoryFlushOutcome run_memory_flush(const MemoryFlushRequest& request,
                                    std::chrono::milliseconds limit = kMemoryFlushLimit);

// Starts run_memory_flush on a new detached thread ("ov-memory-flush") that owns `request`
// and returns at once. The thread ends at the latest a little after kMemoryFlushLimit; it
// never touches an agent. When no thread can be started the request is dropped silently.
void spawn_memory_flush(MemoryFlushRequest request);

}  // namespace ov::core
