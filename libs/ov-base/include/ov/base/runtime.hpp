// ov/base/runtime.hpp: the thread runtime: a worker pool for tasks, a blocking pool for
// synchronous work, one timer service, and `run_blocking`.
//
// The process has one runtime, created on first use (`ov::rt::runtime()`) and shut down once
// by the program's entry (`ov::rt::shutdown()`): shutdown cancels queued work, asks running
// work to stop through the runtime's stop token and joins every thread. Tests and embedders
// may build further `Runtime` objects of their own.
//
//   std::future<int> answer = ov::rt::spawn("count rows", [] { return count_rows(); });
//   Config cfg = ov::run_blocking("ov::core::config::load", [&] { return load(path); });
//
// Every thread is named: "ov-worker-N", "ov-blocking-N", "ov-timer".
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/timer.hpp"

namespace ov::rt {

// The fault of work that the runtime dropped before it ran because it is shutting down.
class Cancelled : public CodedError {
 public:
  explicit Cancelled(const std::string& message) : CodedError("cancelled", message) {}
};

// The message of a cancelled `run_blocking` call.
inline constexpr std::string_view kRunBlockingCancelled = "run_blocking task cancelled (runtime shutting down)";
// The message of a cancelled spawned task.
inline constexpr std::string_view kTaskCancelled = "task cancelled (runtime shutting down)";

struct RuntimeOptions {
  std::size_t worker_threads = 0;                           // 0: one per available processor
  std::size_t max_blocking_threads = 512;                   // the blocking pool grows up to this
  std::chrono::milliseconds blocking_keep_alive{10'000};    // an idle blocking thread then ends
};

namespace detail {

// One unit of queued work: runs once, or is cancelled once if the runtime drops it.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run(std::stop_token stop) noexcept = 0;
  virtual void cancel() noexcept = 0;
};

template <class F>
using TaskResult = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                               std::invoke_result<F&, std::stop_token>,
                                               std::invoke_result<F&>>::type;

// Reports that the task `name` ended with `error` (a failure that escaped a task boundary).
void report_failure(std::string_view name, const std::exception_ptr& error) noexcept;

// Wraps `fn` with a promise: the value or the exception ends in the future. A spawned task's
// failure is also reported (`report` true), since its caller may never look at the future.
template <class R, class F>
class PromiseJob final : public Job {
 public:
  PromiseJob(std::string name, F fn, std::string_view cancel_message, bool report)
      : name_(std::move(name)), fn_(std::move(fn)), cancel_message_(cancel_message), report_(report) {}

  std::future<R> future() { return promise_.get_future(); }

  void run(std::stop_token stop) noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        invoke(stop);
        promise_.set_value();
      } else {
        promise_.set_value(invoke(stop));
      }
    } catch (...) {
      if (report_) report_failure(name_, std::current_exception());
      promise_.set_exception(std::current_exception());
    }
  }

  void cancel() noexcept override {
    promise_.set_exception(std::make_exception_ptr(Cancelled(std::string(cancel_message_))));
  }

 private:
  R invoke(std::stop_token& stop) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return fn_(stop);
    } else {
      return fn_();
    }
  }

  std::string name_;
  F fn_;
  std::string_view cancel_message_;
  bool report_;
  std::promise<R> promise_;
};

// The slow-work warning for work that took `elapsed` (queue time included): nullopt under 5
// whole seconds, else "blocking op took 6.0s (queue + execution): <label>".
std::optional<std::string> blocking_warning(std::chrono::steady_clock::duration elapsed, std::string_view label);

// Logs the slow-work warning when `start` lies 5 whole seconds or more in the past.
void note_blocking_elapsed(std::chrono::steady_clock::time_point start, std::string_view label) noexcept;

}  // namespace detail

// Thread safety: every method may be called from any thread; `shutdown` must not be called
// from one of the runtime's own threads.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn()` or `fn(std::stop_token)` on a worker thread. The future holds its value or
  // the exception that escaped it; such an exception never terminates the process and is
  // also reported (an error entry, category "runtime", source `name`; standard error while
  // no logger is installed), since the caller may never look at the future. Work dropped by
  // shutdown holds Cancelled(kTaskCancelled).
  template <class F>
  auto spawn(std::string name, F&& fn) -> std::future<detail::TaskResult<std::decay_t<F>>> {
    return submit<std::decay_t<F>>(std::move(name), std::forward<F>(fn), kTaskCancelled, true, false);
  }

  // Runs `fn` on the blocking pool; the future holds its value or exception (not reported:
  // the caller receives it). Work dropped by shutdown holds Cancelled(`cancel_message`).
  template <class F>
  auto spawn_blocking(std::string label, F&& fn, std::string_view cancel_message = kRunBlockingCancelled)
      -> std::future<detail::TaskResult<std::decay_t<F>>> {
    return submit<std::decay_t<F>>(std::move(label), std::forward<F>(fn), cancel_message, false, true);
  }

  // Cancels queued work, requests stop on the runtime's token, stops the timers and joins
  // every thread (waiting for running work to return). Idempotent.
  void shutdown();
  bool shutting_down() const;
  // Fires when shutdown begins; long-running work checks it.
  std::stop_token stop_token() const;
  TimerService& timers();
  std::size_t worker_count() const;

 private:
  template <class F, class G>
  auto submit(std::string name, G&& fn, std::string_view cancel_message, bool report, bool blocking)
      -> std::future<detail::TaskResult<F>> {
    using R = detail::TaskResult<F>;
    auto job = std::make_unique<detail::PromiseJob<R, F>>(std::move(name), F(std::forward<G>(fn)), cancel_message,
                                                          report);
    std::future<R> future = job->future();
    enqueue(std::move(job), blocking);
    return future;
  }
  // Queues `job`, or cancels it at once when the runtime is shutting down.
  void enqueue(std::unique_ptr<detail::Job> job, bool blocking);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process runtime, created with default options on first use.
Runtime& runtime();
// Shuts the process runtime down (if it was ever created). Idempotent.
void shutdown();

// `runtime().spawn(name, fn)`.
template <class F>
auto spawn(std::string name, F&& fn) {
  return runtime().spawn(std::move(name), std::forward<F>(fn));
}

}  // namespace ov::rt

namespace ov {

// Runs `fn` on `runtime`'s blocking pool and returns its value; an exception of `fn` is
// rethrown here unchanged. When the work, queue time included, took 5 whole seconds or more,
// a warning naming `label` is logged (category "blocking"). Work that the runtime dropped
// while shutting down throws ov::rt::Cancelled("run_blocking task cancelled (runtime
// shutting down)"). The calling thread waits; the work runs to its end even if the caller
// goes away.
template <class F>
auto run_blocking(rt::Runtime& runtime, std::string_view label, F&& fn) {
  const auto start = std::chrono::steady_clock::now();
  auto future = runtime.spawn_blocking(std::string(label), std::forward<F>(fn));
  // Runs on every way out, so slow work is reported even when it failed or was cancelled.
  struct NoteElapsed {
    std::chrono::steady_clock::time_point start;
    std::string_view label;
    ~NoteElapsed() { rt::detail::note_blocking_elapsed(start, label); }
  } note{start, label};
  return future.get();
}

// The same on the process runtime.
template <class F>
auto run_blocking(std::string_view label, F&& fn) {
  return run_blocking(rt::runtime(), label, std::forward<F>(fn));
}

// The same, labelled with the calling function's name.
template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
auto run_blocking(F&& fn, std::source_location where = std::source_location::current()) {
  return run_blocking(rt::runtime(), where.function_name(), std::forward<F>(fn));
}

}  // namespace ov
