// The evaluation checks and records of tool calls, through the service the evaluation
// library installs.

#include "ov/core/evaluation/tool_call_evaluation.hpp"

#include <mutex>
#include <utility>

#include "ov/base/log.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"

namespace ov::core::evaluation {

namespace {

struct ToolEvalCell {
  std::mutex m;
  std::shared_ptr<ToolCallEvaluation> service;
  bool warned = false;
};

ToolEvalCell& tool_eval_cell() {
  static ToolEvalCell cell;
  return cell;
}

// The service for a session under evaluation; nullptr otherwise (with the one warning when
// the session is under evaluation but nothing is installed).
std::shared_ptr<ToolCallEvaluation> tool_eval_service_for(const std::optional<std::string>& session_id) {
  if (!session_id || !evaluation_context_of(*session_id)) return nullptr;
  ToolEvalCell& cell = tool_eval_cell();
  bool warn = false;
  std::shared_ptr<ToolCallEvaluation> service;
  {
    std::lock_guard lock(cell.m);
    service = cell.service;
    if (!service && !cell.warned) warn = cell.warned = true;
  }
  if (warn) {
    OV_LOG_WARN("evaluation", "tool_calls", "tool call evaluation is not wired; session {} runs its tools unchecked",
                *session_id);
  }
  return service;
}

}  // namespace

std::string_view to_string(ToolCallOutcomeKind kind) {
  switch (kind) {
    case ToolCallOutcomeKind::Succeeded: return "succeeded";
    case ToolCallOutcomeKind::Failed: return "failed";
    case ToolCallOutcomeKind::Cancelled: return "cancelled";
    case ToolCallOutcomeKind::ParseError: return "parse_error";
  }
  return "failed";
}

std::shared_ptr<ToolCallEvaluation> set_tool_call_evaluation(std::shared_ptr<ToolCallEvaluation> service) {
  ToolEvalCell& cell = tool_eval_cell();
  std::lock_guard lock(cell.m);
  return std::exchange(cell.service, std::move(service));
}

std::optional<std::string> admit_tool_call(const std::optional<std::string>& session_id, std::string_view tool_name) {
  if (auto service = tool_eval_service_for(session_id)) return service->admit_tool_call(*session_id, tool_name);
  return std::nullopt;
}

void record_tool_call(const ToolCallRecord& record) {
  if (auto service = tool_eval_service_for(record.session_id)) service->record_tool_call(record);
}

}  // namespace ov::core::evaluation
