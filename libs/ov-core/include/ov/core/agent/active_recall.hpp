// ov/core/agent/active_recall.hpp: active memory recall, run once before the first provider
// request of a turn: it decides whether stored memory should be recalled for the user's
// message and, when it should, finds candidates, may ask the agent's own model to pick and
// summarise the one that helps, and leaves the outcome on the agent (the "## Active Memory"
// block, the ActiveRecallResult, one "active_memory" trace and the recall events).
//
//   run_active_memory_recall(agent, user_message);   // never fails the turn
//   if (auto block = active_memory_block(*agent)) ...
//
// Two strategies, chosen from the configuration on each call: dynamic recall (the memory
// retrieval runtime's deterministic recall, optionally reranked by the model) when
// `memory.rollout.enabled` and `memory.rollout.dynamicRecall` are on; otherwise the agent's
// active memory (a search of the memory store and one model call that selects at most one
// candidate). Every missing input, closed gate, time-out and provider error ends as a traced
// skip. Memory text reaches the model, and the summary reaches the system prompt, only inside
// an untrusted_external_data block.
//
// Retrieval runs on the blocking pool and only with a permit of the process-wide memory
// retrieval gate (4 to 8 at once); a turn that gets no permit within 100 ms recalls nothing.
//
// Thread safety: any thread; concurrent calls for one agent are safe (each slot and the cache
// have their own mutex) but the later outcome wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/semaphore.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/config/memory_config.hpp"

namespace ov::core {

class AssistantAgent;

// The process-wide memory retrieval gate, created on first use with
// memory_retrieval_gate_permits(std::thread::hardware_concurrency()) permits. Knowledge
// retrieval uses it too.
ov::Semaphore& memory_retrieval_gate();
// The machine's parallelism clamped to 4..8; 4 when it is unknown (0).
std::size_t memory_retrieval_gate_permits(unsigned parallelism);

// The selection prompt of agent active memory, with its three placeholders "{max_chars}",
// "{candidates}" and "{user_msg}".
extern const std::string_view kActiveMemoryPromptTemplate;
// The template with each placeholder replaced in one pass over the template: text inserted
// for one placeholder is never searched for another, so a memory or a message holding
// "{user_msg}" stays as it is.
std::string render_active_memory_prompt(std::uint64_t max_chars, std::string_view candidates,
                                        std::string_view user_msg);

// What the model's selection answer says.
struct ActiveMemorySelection {
  std::optional<std::string> summary;  // none: the model found nothing useful
  std::optional<std::size_t> index;    // 0-based candidate index, when one was chosen
  friend bool operator==(const ActiveMemorySelection&, const ActiveMemorySelection&) = default;
};
// Reads an answer: "NONE"/"NONE." (any case) or empty gives no summary; the first JSON object
// gives "summary" (trimmed; "NONE" counts as none) and "selected" (a number >= 1); any other
// answer is the summary itself. Summaries are cut to `max_chars` bytes at a character boundary.
ActiveMemorySelection parse_active_memory_selection(std::string_view answer, std::uint64_t max_chars);

// The recall configuration fingerprint of dynamic recall's cache key:
// "[<memory.recall>,<memory.deepRecall>,<agent activeMemory>]", each as compact JSON.
std::string recall_config_fingerprint(const MemoryRecallRuntimeConfig& recall, const DeepRecallRuntimeConfig& deep,
                                      const ActiveMemoryConfig& active);

// The recall of one turn (see the top of this file). Reads the configuration once.
void run_active_memory_recall(AssistantAgent& agent, std::string_view message);

}  // namespace ov::core
