// The runtime notes queued on an agent.
#include "ov/core/agent/runtime_notes.hpp"

#include <mutex>
#include <utility>

#include "ov/core/agent/assistant_agent.hpp"

namespace ov::core {

namespace {

// Kept as the agent's extension.
struct RuntimeNotesQueue {
  std::mutex m;
  std::vector<std::string> notes;  // guarded by m
};

}  // namespace

void push_runtime_note(AssistantAgent& agent, std::string note) {
  auto queue = agent.extension<RuntimeNotesQueue>();
  std::lock_guard lock(queue->m);
  queue->notes.push_back(std::move(note));
}

std::vector<std::string> take_runtime_notes(AssistantAgent& agent) {
  auto queue = agent.extension<RuntimeNotesQueue>();
  std::lock_guard lock(queue->m);
  return std::exchange(queue->notes, {});
}

}  // namespace ov::core
