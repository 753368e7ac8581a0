// The cells of a running tool call, the failure text of a call, and the reaping of background
// jobs a cancelled call started.

#include "ov/core/tools/tool_exec_context.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"

namespace ov::core::tools {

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
