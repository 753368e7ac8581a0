// ov/core/agent/runtime_notes.hpp: notes queued on an agent for its next provider request.
//
// Background work (a finished job, a changed setting) leaves a short note for the model; the
// round loop takes the whole queue at the start of each round and places the notes in that
// round's prompt. A note added while a round takes the queue lands in that round or the next,
// never in both and never nowhere.
//
//   push_runtime_note(agent, "The background build finished.");
//   std::vector<std::string> notes = take_runtime_notes(agent);   // the queue is empty again
//
// Thread safety: any thread; the queue has its own mutex.
#pragma once

#include <string>
#include <vector>

namespace ov::core {

class AssistantAgent;

void push_runtime_note(AssistantAgent& agent, std::string note);
// Swaps the agent's queue for an empty one and returns the old queue, oldest first.
std::vector<std::string> take_runtime_notes(AssistantAgent& agent);

}  // namespace ov::core
