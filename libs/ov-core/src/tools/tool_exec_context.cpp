// The cells of a running tool call, the failure text of a call, and the reaping of background
// jobs a cancelled call started.

#include "ov/core/tools/tool_exec_context.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::tools {

namespace {
constexpr std::array<std::string_view, 7> kApprovalOriginWords = {
    "user", "timeout_proceed", "unattended_proceed", "yolo", "auto_approve", "external_pre_approved", "policy_allow",
};
}  // namespace

std::string_view to_string(ApprovalOrigin origin) { return kApprovalOriginWords.at(static_cast<std::size_t>(origin)); }

std::optional<ApprovalOrigin> parse_approval_origin(std::string_view word) {
  for (std::size_t i = 0; i < kApprovalOriginWords.size(); ++i) {
    if (kApprovalOriginWords[i] == word) return static_cast<ApprovalOrigin>(i);
  }
  return std::nullopt;
}

ChildCancellation::ChildCancellation(const std::stop_token& parent) : link_(parent, Forward{&source_}) {}

std::string ToolExecContext::working_dir_or_default() const {
  if (working_dir) return *working_dir;
  if (fallback_working_dir) return *fallback_working_dir;
  return ".";
}

std::string ToolExecContext::effective_working_dir() const {
  if (working_dir) return *working_dir;
  if (fallback_working_dir) return *fallback_working_dir;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd.string();
}

std::string ToolExecContext::resolve_tool_path(std::string_view path) const {
  std::string expanded(path);
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') expanded = std::string(home) + std::string(path.substr(1));
  }
  if (expanded.starts_with('/')) return expanded;
  return (std::filesystem::path(working_dir_or_default()) / expanded).string();
}

std::shared_ptr<ChildCancellation> ToolExecContext::child_cancel() const {
  return std::make_shared<ChildCancellation>(cancel);
}

std::optional<std::string> ToolExecContext::workflow_visibility_error(std::string_view tool) const {
  if (tool != "workflow") return std::nullopt;
  if (!session_id) return std::string("workflow requires an active session with Workflow Mode enabled.");
  if (incognito) return std::string("workflow is disabled for incognito sessions because workflow runs are durable.");
  std::shared_ptr<session::SessionDB> db = session_db;
  if (!db) {
    try {
      db = session::session_db();
    } catch (const std::exception&) {
      // Not published: no store in this process.
    }
  }
  if (!db) return std::string("workflow cannot execute because Session DB is unavailable.");
  std::optional<session::SessionMeta> meta;
  try {
    meta = ov::run_blocking("ov::core::tools::workflow_visibility", [&] { return db->get_session(*session_id); });
  } catch (const std::exception& e) {
    return "workflow cannot read the session Workflow Mode: " + ov::error_text(e);
  }
  if (!meta || meta->kind == "side" || session::parse_workflow_mode(meta->workflow_mode) == session::WorkflowMode::Off) {
    return std::string(
        "Workflow Mode is off for this session. Use `/workflow on` or the GUI toggle before calling workflow.");
  }
  return std::nullopt;
}

void ToolExecContext::record_runtime_timeout_override(std::string_view tool, std::string_view parameter,
                                                      std::uint64_t requested_secs, std::uint64_t effective_secs,
                                                      std::optional<std::uint64_t> user_limit_secs, bool ignored,
                                                      std::string_view reason) const {
  const ModelRuntimeOverridePolicy policy = cached_config()->timeout_policy.model_runtime_overrides;
  if (policy == ModelRuntimeOverridePolicy::Allow && !ignored) return;
  if (!cells) return;
  nlohmann::json record = {{"kind", "runtime_timeout_override"},
                           {"tool", std::string(tool)},
                           {"parameter", std::string(parameter)},
                           {"requestedSecs", requested_secs},
                           {"effectiveSecs", effective_secs},
                           {"ignored", ignored},
                           {"reason", std::string(reason)},
                           {"policy", std::string(to_string(policy))}};
  record["userLimitSecs"] = user_limit_secs ? nlohmann::json(*user_limit_secs) : nlohmann::json(nullptr);
  cells->set_result_metadata(std::move(record));
}

ToolFailureError::ToolFailureError(ToolFailure failure) : ov::Error(failure.message), failure_(std::move(failure)) {}

void ToolCallCells::set_result_metadata(nlohmann::json value) {
  std::lock_guard lock(m_);
  metadata_ = std::move(value);
}

std::optional<std::string> ToolCallCells::report_rewritten_arguments(nlohmann::json arguments, std::stop_token stop) {
  std::future<std::optional<std::string>> answer;
  {
    std::lock_guard lock(m_);
    if (closed_) return std::nullopt;
    // One pending report at a time: a second report answers the first with "go on".
    if (rewrite_) rewrite_->reply.set_value(std::nullopt);
    rewrite_.emplace(RewriteReport{std::move(arguments), {}});
    answer = rewrite_->reply.get_future();
  }
  cv_.notify_all();
  while (answer.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready) {
    if (stop.stop_requested()) return std::string("tool call was cancelled while its rewritten arguments were pending");
  }
  return answer.get();
}

void ToolCallCells::mark_finished() {
  {
    std::lock_guard lock(m_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool ToolCallCells::wait_for_event(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [&] { return finished_ || rewrite_.has_value(); });
  return finished_;
}

bool ToolCallCells::finished() const {
  std::lock_guard lock(m_);
  return finished_;
}

std::optional<ToolCallCells::RewriteReport> ToolCallCells::take_rewrite() {
  std::lock_guard lock(m_);
  std::optional<RewriteReport> out = std::move(rewrite_);
  rewrite_.reset();
  return out;
}

std::optional<nlohmann::json> ToolCallCells::take_result_metadata() {
  std::lock_guard lock(m_);
  std::optional<nlohmann::json> out = std::move(metadata_);
  metadata_.reset();
  return out;
}

void ToolCallCells::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  if (rewrite_) {
    rewrite_->reply.set_value(std::nullopt);
    rewrite_.reset();
  }
}

std::string tool_failure_text(const std::exception& error) {
  if (const auto* failure = ov::find_in_chain<ToolFailureError>(error)) {
    return tool_failure_side_effect_note(failure->failure());
  }
  return "Tool error: " + ov::error_text(error);
}

namespace {

struct JobCancellerCell {
  std::mutex m;
  BackgroundJobCanceller canceller;
  bool warned = false;
};

JobCancellerCell& job_canceller_cell() {
  static JobCancellerCell cell;
  return cell;
}

}  // namespace

BackgroundJobCanceller set_background_job_canceller(BackgroundJobCanceller canceller) {
  JobCancellerCell& cell = job_canceller_cell();
  std::lock_guard lock(cell.m);
  return std::exchange(cell.canceller, std::move(canceller));
}

bool cancel_background_job(std::string_view job_id) {
  JobCancellerCell& cell = job_canceller_cell();
  BackgroundJobCanceller canceller;
  bool warn = false;
  {
    std::lock_guard lock(cell.m);
    canceller = cell.canceller;
    if (!canceller && !cell.warned) warn = cell.warned = true;
  }
  if (!canceller) {
    if (warn) OV_LOG_WARN("async_jobs", "cancel", "background job store is not wired; job {} is left running", job_id);
    return false;
  }
  const std::string id(job_id);
  try {
    ov::run_blocking("ov::core::tools::cancel_background_job", [&] { canceller(id); });
    return true;
  } catch (const std::exception& e) {
    OV_LOG_WARN("async_jobs", "cancel", "failed to cancel background job {}: {}", id, ov::error_text(e));
    return false;
  }
}

}  // namespace ov::core::tools
