// ov/core/tools/tool_exec_context.hpp: what a tool handler sees of one call, and the cells
// through which the call and the round loop that runs it talk while it runs.
//
// The round loop gives every call its own ToolExecContext: the session and agent it runs for,
// the context figure of the round, a cancellation token of its own, and a fresh set of cells.
// A handler reads its arguments, watches `cancel`, may leave result metadata for the loop
// and, when it replaced its arguments (a pre-use hook rewrote them), reports the new ones and
// waits for the loop to make them durable:
//
//   std::string run(const nlohmann::json& args, ToolExecContext& ctx) override {
//     if (auto refusal = ctx.report_rewritten_arguments(rewritten)) throw ov::Error(*refusal);
//     ctx.set_result_metadata({{"kind", "tool_search_activation"}, ...});
//     return "done";
//   }
//
// A handler that fails with a classified failure (denied, cancelled, ...) throws
// ToolFailureError; any other exception is an unclassified failure.
//
// Thread safety: the cells are shared by the handler's thread and the loop's thread and
// guard themselves; the plain fields of a context are written before the call starts and
// only read afterwards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/core/tools/tool_failure.hpp"

namespace ov::core::tools {

// A classified failure of a tool call, thrown by a handler; its what() is the failure's
// message.
class ToolFailureError : public ov::Error {
 public:
  explicit ToolFailureError(ToolFailure failure);
  const ToolFailure& failure() const noexcept { return failure_; }

 private:
  ToolFailure failure_;
};

// The cells of one running call, shared by the handler (tool side) and the round loop (loop
// side). One condition variable wakes the loop for either a rewrite report or the end of the
// handler, so the loop never polls the cells.
class ToolCallCells {
 public:
  // ---- tool side
  // Replaces the result metadata the loop takes after the call.
  void set_result_metadata(nlohmann::json value);
  // Reports rewritten arguments and waits for the loop's answer: nothing to go on, or the
  // error text with which the call must stop. Answers nothing at once when no loop listens
  // (the cells were closed) and stops waiting when `stop` is requested (answering
  // "tool call was cancelled while its rewritten arguments were pending").
  std::optional<std::string> report_rewritten_arguments(nlohmann::json arguments, std::stop_token stop = {});
  // Marks the handler finished and wakes the loop.
  void mark_finished();

  // ---- loop side
  struct RewriteReport {
    nlohmann::json arguments;
    std::promise<std::optional<std::string>> reply;
  };
  // Waits until the handler finished, a rewrite is pending, or `timeout` passed; answers
  // whether the handler finished.
  bool wait_for_event(std::chrono::milliseconds timeout);
  bool finished() const;
  // The pending rewrite report, if any (taken out of the cell).
  std::optional<RewriteReport> take_rewrite();
  // The metadata the handler left (taken out of the cell).
  std::optional<nlohmann::json> take_result_metadata();
  // No loop listens any more: a pending report is answered "go on", later ones at once.
  void close();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<nlohmann::json> metadata_;     // guarded by m_
  std::optional<RewriteReport> rewrite_;       // guarded by m_
  bool finished_ = false;                      // guarded by m_
  bool closed_ = false;                        // guarded by m_
};

// The context of one tool call.
struct ToolExecContext {
  std::string call_id;
  std::string tool_name;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  // The round's request input bound plus the output reserve (saturating at 2^32 - 1): how
  // much context the tool's own model calls may assume.
  std::uint32_t context_tokens = 0;
  // The call's own cancellation token; the loop requests a stop when the turn is cancelled.
  std::stop_token cancel;
  // Never null for a call the loop runs.
  std::shared_ptr<ToolCallCells> cells = std::make_shared<ToolCallCells>();

  void set_result_metadata(nlohmann::json value) const { cells->set_result_metadata(std::move(value)); }
  std::optional<std::string> report_rewritten_arguments(nlohmann::json arguments) const {
    return cells->report_rewritten_arguments(std::move(arguments), cancel);
  }
};

// The model-facing text of a failed call: tool_failure_side_effect_note for a
// ToolFailureError anywhere in the chain, else "Tool error: " and the error's chain on one
// line.
std::string tool_failure_text(const std::exception& error);

// ---- background jobs started by a call

// Cancels one background job of the job store; throws on failure. The job library installs
// it from its wire().
using BackgroundJobCanceller = std::function<void(std::string_view job_id)>;
// Installs the canceller (an empty function removes it) and returns the one it replaces.
BackgroundJobCanceller set_background_job_canceller(BackgroundJobCanceller canceller);
// Cancels `job_id` through the installed canceller on the blocking pool and waits for it.
// Without a canceller it warns once per process ("background job store is not wired; job
// <id> is left running") and returns false; a failed cancellation is logged and returns false.
bool cancel_background_job(std::string_view job_id);

}  // namespace ov::core::tools
