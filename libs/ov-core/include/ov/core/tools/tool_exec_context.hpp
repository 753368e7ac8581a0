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
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/core/agent/modes.hpp"
#include "ov/core/tools/tool_failure.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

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

// How a call came to be allowed, decided before its handler runs. Stored as the word.
enum class ApprovalOrigin : std::uint8_t {
  User,                 // "user": a person approved it (once, always, or by an approved prefix)
  TimeoutProceed,       // "timeout_proceed": nobody answered and the time-out action proceeds
  UnattendedProceed,    // "unattended_proceed": nobody could answer and the surface proceeds
  Yolo,                 // "yolo": the session (or the process-wide override) skips approvals
  AutoApprove,          // "auto_approve": the surface approves calls itself
  ExternalPreApproved,  // "external_pre_approved": an outside party approved the call
  PolicyAllow,          // "policy_allow": the permission rules allowed it
};
// The word of `origin`.
std::string_view to_string(ApprovalOrigin origin);
// The origin of a stored word, or nullopt for any other text.
std::optional<ApprovalOrigin> parse_approval_origin(std::string_view word);

// Whether calls may run as background jobs.
enum class BackgroundMode : std::uint8_t { Auto, Always, Never };

// A cancellation token that follows a parent token: cancelling the parent cancels the child,
// cancelling the child leaves the parent alone. Not movable (it holds the link to the parent);
// share it through the pointer child_cancel() returns.
class ChildCancellation {
 public:
  explicit ChildCancellation(const std::stop_token& parent);
  ChildCancellation(const ChildCancellation&) = delete;
  ChildCancellation& operator=(const ChildCancellation&) = delete;
  std::stop_token token() const { return source_.get_token(); }
  void cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_callback<Forward> link_;
};

// The context of one tool call. A context built from nothing has every optional field absent,
// every list empty, every flag false, permission mode default and background mode auto. The
// gate (tool_gate.hpp) reads the caller's context and never changes it; a handler gets a copy
// that shares the cells.
struct ToolExecContext {
  // ---- identity
  std::string call_id;  // the model's tool call id (the hook input's tool use id, the approval's call id)
  std::string tool_name;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;  // absent: the default agent
  std::optional<std::string> project_id;
  std::optional<std::string> execution_run_id;  // the running turn's run id as the assistant layer knows it
  std::optional<std::string> turn_run_id;       // used when execution_run_id is absent
  std::optional<std::string> background_job_id;  // id for a background job this call starts
  std::uint32_t call_ordinal = 0;                 // tells this call apart within its execution
  std::optional<std::string> workflow_run_id;
  std::optional<std::int64_t> admitted_session_epoch;
  std::optional<std::int64_t> admitted_global_epoch;
  std::optional<std::int64_t> admitted_global_receipt_snapshot;
  bool autonomous_work = false;

  // ---- location
  std::optional<std::string> working_dir;           // chosen for this call (a worktree, ...)
  std::optional<std::string> fallback_working_dir;  // the session's directory

  // ---- policy
  // When present, only tools of that group (0 to 3, see system_prompt/tool_groups.hpp) may run.
  std::optional<std::uint8_t> tool_restriction;
  std::vector<std::string> denied_tools;             // names or patterns refused here
  std::vector<std::string> skill_allowed_tools;      // when not empty: all the active skill allows
  std::vector<std::string> plan_mode_allowed_tools;  // when not empty: plan mode, only these run
  std::vector<std::string> plan_file_only_tools;     // when not empty: write/edit/apply_patch touch plan files only
  PermissionMode permission_mode = PermissionMode::Default;
  bool incognito = false;
  BackgroundMode background_mode = BackgroundMode::Auto;
  bool auto_approve = false;           // the surface approves calls itself (channels, skills)
  bool external_pre_approved = false;  // an outside party approved this call
  bool exec_pre_approved = false;      // the exec command was approved already
  bool in_background_job = false;      // runs as a background job: no hook, no backgrounding
  bool no_tool_timeout = false;        // runs without the configured tool time-out
  bool detached_job = false;           // runs on a background job's own thread
  std::optional<ApprovalOrigin> approval_origin;

  // ---- channels
  // The session store of this call; nullptr: the process-wide one.
  std::shared_ptr<session::SessionDB> session_db;
  // The round's request input bound plus the output reserve (saturating at 2^32 - 1): how
  // much context the tool's own model calls may assume.
  std::uint32_t context_tokens = 0;
  // The call's own cancellation token; the loop requests a stop when the turn is cancelled.
  std::stop_token cancel;
  // Never null for a call the loop runs.
  std::shared_ptr<ToolCallCells> cells = std::make_shared<ToolCallCells>();

  // Stores the call's structured record (the structured-result slot).
  void set_result_metadata(nlohmann::json value) const { cells->set_result_metadata(std::move(value)); }
  // Publishes the arguments that will really run and waits until the caller took them
  // (the effective-arguments slot): nothing to go on, or the error text that stops the call.
  std::optional<std::string> report_rewritten_arguments(nlohmann::json arguments) const {
    return cells->report_rewritten_arguments(std::move(arguments), cancel);
  }

  // The call's assistant execution id: execution_run_id, else turn_run_id.
  const std::optional<std::string>& assistant_execution_id() const {
    return execution_run_id ? execution_run_id : turn_run_id;
  }
  // working_dir, else fallback_working_dir, else ".".
  std::string working_dir_or_default() const;
  // working_dir, else fallback_working_dir, else the process's current directory, else ".".
  std::string effective_working_dir() const;
  // A leading "~" expanded to the home directory; an absolute result unchanged; anything else
  // joined onto working_dir_or_default(). Lexical only: no file system access.
  std::string resolve_tool_path(std::string_view path) const;
  // A cancellation that follows `cancel` (a fresh, independent one when `cancel` can never
  // stop).
  std::shared_ptr<ChildCancellation> child_cancel() const;

  // Why the "workflow" tool may not run in this context, or nothing (any other tool passes):
  // no session, an incognito session, no session store, a failed read of the session's
  // Workflow Mode, or the mode off (side sessions always read as off). Reads the store on
  // the blocking pool.
  std::optional<std::string> workflow_visibility_error(std::string_view tool) const;

  // How a model-supplied runtime time-out was treated. Under the configured policy
  // (timeoutPolicy.modelRuntimeOverrides) "allow" records nothing unless the override was
  // ignored; otherwise stores {"kind": "runtime_timeout_override", "tool", "parameter",
  // "requestedSecs", "effectiveSecs", "userLimitSecs" (null when absent), "ignored",
  // "reason", "policy"} as the call's structured record, replacing an earlier one.
  void record_runtime_timeout_override(std::string_view tool, std::string_view parameter, std::uint64_t requested_secs,
                                       std::uint64_t effective_secs, std::optional<std::uint64_t> user_limit_secs,
                                       bool ignored, std::string_view reason) const;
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
