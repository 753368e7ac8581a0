// ov/core/agent/compaction_progress.hpp: the progress events of a context compaction run.
//
// Clients see the phases of a compaction as "context_compaction_progress" events on the
// session's stream. A run inside a turn emits through the turn's emitter, so a stopped,
// replaced or settled turn receives none; the on-demand run of the chat engine emits through
// an emitter without a turn id, which the gate always passes:
//
//   emit_compaction_progress(emitter, "restoring_files", {.messages_to_summarize = 12,
//                                                         .files_recovered = 3});
//   // {"data":{"files_recovered":3,"kind":"summary","messages_to_summarize":12,
//   //          "phase":"restoring_files"},"type":"context_compaction_progress"}
//
// Thread safety: as emit_to_stream (agent_events.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/agent_events.hpp"

namespace ov::core {

// Phases: "preparing", "summarizing", "preserving_runtime_state", "restoring_files",
// "finalizing", "failed".
struct CompactionProgressCounts {
  std::optional<std::uint64_t> messages_to_summarize;  // messages in the summary plan
  std::optional<std::uint64_t> files_recovered;        // with "restoring_files"
  std::optional<std::uint64_t> warning_count;          // with "preserving_runtime_state"
};

// The event object: {"data":{"kind":"summary","phase":..., each given count},
// "type":"context_compaction_progress"}.
nlohmann::json compaction_progress_event(std::string_view phase, const CompactionProgressCounts& counts);

// Sends one progress event through `route` (emit_to_stream); answers whether it passed the
// gate.
bool emit_compaction_progress(const AgentEventEmitter& route, std::string_view phase,
                              const CompactionProgressCounts& counts = {});

}  // namespace ov::core
