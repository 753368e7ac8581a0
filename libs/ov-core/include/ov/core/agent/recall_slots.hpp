// ov/core/agent/recall_slots.hpp: what an AssistantAgent carries for the context sources of
// its turn (the active memory block and result, the knowledge block and result, the
// awareness suffix, one ContextSourceTrace per source, the recall intent), its per-agent
// recall cache, and the two recall events.
//
//   set_active_memory(*agent, result);        // the "## Active Memory" block + trace
//   if (auto block = active_memory_block(*agent)) prompt += "\n\n" + *block;
//   for (const ContextSourceTrace& t : context_source_traces(*agent)) { ... }
//
// The memory recall and the prompt preparation write these; the round loop and the turn
// engine read them. Values are shared and immutable once stored: a reader keeps its
// reference when a writer replaces the slot.
//
// Thread safety: every slot, the trace list and the cache have their own mutex, each held
// only for one swap or copy, so any thread may call any function here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/recall_records.hpp"

namespace ov::core {

// The per-turn recall slots of an agent (its `recall` slot).
struct RecallSlots {
  AgentSlot<const std::string> active_memory_block;
  AgentSlot<const ActiveRecallResult> active_recall_result;
  AgentSlot<const std::string> knowledge_block;
  AgentSlot<const KnowledgeRecall> knowledge_result;
  AgentSlot<const std::string> awareness_suffix;

  // Removes the traces of `trace.source`, keeping the order of the others, then appends it.
  void push_trace(ContextSourceTrace trace);
  std::vector<ContextSourceTrace> traces() const;
  void clear_traces();

  void set_recall_intent(std::optional<std::uint8_t> intent);
  std::optional<std::uint8_t> recall_intent() const;

 private:
  mutable std::mutex m_;
  std::vector<ContextSourceTrace> traces_;     // guarded by m_
  std::optional<std::uint8_t> recall_intent_;  // guarded by m_
};

// An agent's cache of recall outcomes: at most 32 entries keyed by a 64-bit hash, each the
// instant of insertion and a result or a remembered empty outcome.
struct RecallCache {
  static constexpr std::size_t kCapacity = 32;
  using Clock = std::chrono::steady_clock;

  struct Hit {
    std::shared_ptr<const ActiveRecallResult> result;  // nullptr: a remembered empty outcome
  };

  // The entry while its age is within `lifetime`; an older entry is removed and nothing
  // returned.
  std::optional<Hit> get(std::uint64_t key, std::chrono::seconds lifetime, Clock::time_point now = Clock::now());
  // Stores `result` (nullptr for "none") under `key`, replacing an entry with that key; a
  // full cache first drops the entry with the oldest insertion instant.
  void put(std::uint64_t key, std::shared_ptr<const ActiveRecallResult> result, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point inserted;
    std::shared_ptr<const ActiveRecallResult> result;
  };
  mutable std::mutex m_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by m_
};

// The agent's recall slots and recall cache, created on first use.
std::shared_ptr<RecallSlots> recall_slots(AssistantAgent& agent);
std::shared_ptr<RecallCache> recall_cache(AssistantAgent& agent);

// Publishes an active recall outcome. nullptr empties the block and the result and writes no
// trace. A result writes the "active_memory" trace ("used" when its trimmed summary is not
// empty, else "empty" with reason "llm_none"), then stores the block "## Active Memory\n\n"
// followed by the trimmed summary wrapped as untrusted data (source "memory:active_recall"),
// and the result.
void set_active_memory(AssistantAgent& agent, std::shared_ptr<const ActiveRecallResult> result);
// Publishes the related-notes outcome: nullptr empties both slots without a trace; a record
// writes the "knowledge" trace ("used", its count as item and used count) and stores a copy
// of its text and the record.
void set_knowledge_recall(AssistantAgent& agent, std::shared_ptr<const KnowledgeRecall> record);
void set_awareness_suffix(AssistantAgent& agent, std::shared_ptr<const std::string> suffix);

// Readers. The three blocks answer nothing while the agent is in a restricted persona view.
std::shared_ptr<const std::string> active_memory_block(AssistantAgent& agent);
std::shared_ptr<const ActiveRecallResult> active_recall_result(AssistantAgent& agent);
std::shared_ptr<const std::string> knowledge_block(AssistantAgent& agent);
std::shared_ptr<const KnowledgeRecall> knowledge_recall_result(AssistantAgent& agent);
std::shared_ptr<const std::string> awareness_suffix(AssistantAgent& agent);

void push_context_source_trace(AssistantAgent& agent, ContextSourceTrace trace);
std::vector<ContextSourceTrace> context_source_traces(AssistantAgent& agent);

// The recall intent code of the turn's message (stored by a recall that produced a result).
void set_recall_intent(AssistantAgent& agent, std::optional<std::uint8_t> intent);
std::optional<std::uint8_t> recall_intent(AssistantAgent& agent);

// The turn-start reset of the round loop: empties the active memory and knowledge slots, the
// traces and the intent. The awareness suffix stays: its writer refreshes it on its own terms.
void reset_turn_recall(AssistantAgent& agent);

// "memory:recall_completed" for a skip, keyed by query_hash(message). Sends nothing when the
// agent has no session id or the process has no event bus.
void emit_recall_skip_event(AssistantAgent& agent, std::string_view message, std::string_view reason,
                            std::optional<std::uint64_t> latency_ms);
// "memory:active_recall", then "memory:recall_completed" for `result` under `key`. Sends
// nothing when the process has no event bus.
void emit_recall_result_events(AssistantAgent& agent, std::string_view session_id, std::uint64_t key,
                               const ActiveRecallResult& result);

}  // namespace ov::core
