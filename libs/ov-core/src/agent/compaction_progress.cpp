// Progress events of context compaction.

#include "ov/core/agent/compaction_progress.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace ov::core {

nlohmann::json compaction_progress_event(std::string_view phase, const CompactionProgressCounts& counts) {
  nlohmann::json data = nlohmann::json::object();
  data["phase"] = std::string(phase);
  data["kind"] = "summary";
  if (counts.messages_to_summarize) {
    data["messages_to_summarize"] = *counts.messages_to_summarize;
  }
  if (counts.files_recovered) {
    data["files_recovered"] = *counts.files_recovered;
  }
  if (counts.warning_count) {
    data["warning_count"] = *counts.warning_count;
  }
  nlohmann::json event = nlohmann::json::object();
  event["type"] = "context_compaction_progress";
  event["data"] = std::move(data);
  return event;
}

bool emit_compaction_progress(const AgentEventEmitter& route, std::string_view phase,
                              const CompactionProgressCounts& counts) {
  return emit_to_stream(route, compaction_progress_event(phase, counts));
}

}  // namespace ov::core
