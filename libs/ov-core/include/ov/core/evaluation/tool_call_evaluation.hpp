// ov/core/evaluation/tool_call_evaluation.hpp: what an evaluation run asks of every tool call
// of a session under evaluation: an admission check and a record of each call. Its controlled
// faults are the ones of model calls too (eval_faults.hpp).
//
// The evaluation library installs the service from its wire(). Outside evaluation (no
// service installed, or a session that is not under evaluation) every call is admitted and
// nothing is recorded:
//
//   if (auto refusal = admit_tool_call(session, "read")) return "Tool error: " + *refusal;
//   record_tool_call({.session_id = session, .tool_name = "read", ...});
//
// Thread safety: every function may be called from any thread; the installed service is
// called without any lock of this module held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ov::core::evaluation {

// How a recorded call ended, with its stored codes.
enum class ToolCallOutcomeKind : std::uint8_t { Succeeded = 0, Failed = 1, Cancelled = 2, ParseError = 3 };
// "succeeded", "failed", "cancelled", "parse_error".
std::string_view to_string(ToolCallOutcomeKind kind);

// One finished call. The recorder computes the digests: SHA-256 of the canonical JSON of
// `arguments` (of `raw_arguments` when the arguments did not parse) and of `result` when
// present, so that canonical JSON has one implementation.
struct ToolCallRecord {
  std::string session_id;
  std::string tool_name;
  std::string call_id;
  std::optional<nlohmann::json> arguments;  // the final arguments; absent when they did not parse
  std::string raw_arguments;                // the final arguments text
  std::optional<std::string> result;        // absent for a parse failure
  ToolCallOutcomeKind outcome = ToolCallOutcomeKind::Succeeded;
  std::uint64_t elapsed_ms = 0;
};

class ToolCallEvaluation {
 public:
  virtual ~ToolCallEvaluation() = default;
  // Nothing to admit the call, or the refusal text ("evaluation budget exhausted: tool_calls").
  virtual std::optional<std::string> admit_tool_call(std::string_view session_id, std::string_view tool_name) = 0;
  virtual void record_tool_call(const ToolCallRecord& record) = 0;
};

// Installs `service` (nullptr removes it) and returns the one it replaces.
std::shared_ptr<ToolCallEvaluation> set_tool_call_evaluation(std::shared_ptr<ToolCallEvaluation> service);

// The installed service's answers for a session under evaluation (evaluation_context_of).
// For a session under evaluation while no service is installed, the first question warns
// once per process ("tool call evaluation is not wired; session <id> runs its tools
// unchecked") and the call goes on unchecked.
std::optional<std::string> admit_tool_call(const std::optional<std::string>& session_id, std::string_view tool_name);
void record_tool_call(const ToolCallRecord& record);

}  // namespace ov::core::evaluation
