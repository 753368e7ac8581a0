#include "ov/base/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ov/base/log.hpp"
#include "ov/base/redact.hpp"
#include "ov/base/thread_name.hpp"

namespace ov::rt {
namespace {

struct Pool {
  const char* thread_prefix;
  bool grows;                 // the blocking pool retires idle threads; workers stay once started
  std::size_t max_threads;
  std::deque<std::unique_ptr<detail::Job>> queue;
  std::size_t threads = 0;     // live threads
  std::size_t idle = 0;        // threads waiting for work
  std::size_t next_index = 0;  // numbering of thread names
  std::condition_variable work;
  std::map<std::size_t, std::thread> running;  // handles of live threads, by index
  std::vector<std::thread> finished;           // handles of threads that ended, to be joined
};

// Joins threads that have left their loop (they only have to return).
void join_all(std::vector<std::thread> threads) {
  for (std::thread& t : threads) t.join();
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : keep_alive(options.blocking_keep_alive),
        workers{"ov-worker-", false,
                options.worker_threads != 0 ? options.worker_threads
                                            : std::max<std::size_t>(1, std::thread::hardware_concurrency())},
        blocking{"ov-blocking-", true, std::max<std::size_t>(1, options.max_blocking_threads)} {}

  const std::chrono::milliseconds keep_alive;
  std::stop_source stop;
  std::unique_ptr<TimerService> timers;  // guarded by m; its thread starts on first use

  std::mutex m;
  Pool workers;                         // guarded by m
  Pool blocking;                        // guarded by m
  bool shutting_down = false;           // guarded by m
  std::condition_variable all_exited;   // signalled when a pool thread ends

  // Starts one pool thread; m is held. Every thread is joined: retired blocking threads by
  // the next enqueue, the rest by shutdown(), before the Impl can go away.
  void start_thread_locked(Pool& pool);
  void loop(Pool& pool, std::size_t index);
  std::vector<std::thread> take_finished_locked() {
    std::vector<std::thread> done = std::move(workers.finished);
    for (std::thread& t : blocking.finished) done.push_back(std::move(t));
    workers.finished.clear();
    blocking.finished.clear();
    return done;
  }
};

namespace {
// The runtime whose pool thread this is, so that shutdown() from inside it is refused.
thread_local const void* t_owner = nullptr;
}  // namespace

void Runtime::Impl::start_thread_locked(Pool& pool) {
  ++pool.threads;
  const std::size_t index = ++pool.next_index;
  const std::string name = pool.thread_prefix + std::to_string(index);
  pool.running.emplace(index, std::thread([this, &pool, index, name] {
    set_current_thread_name(name);
    t_owner = this;
    loop(pool, index);
  }));
}

void Runtime::Impl::loop(Pool& pool, std::size_t index) {
  std::unique_lock lock(m);
  while (true) {
    if (!pool.queue.empty()) {
      std::unique_ptr<detail::Job> job = std::move(pool.queue.front());
      pool.queue.pop_front();
      lock.unlock();
      job->run(stop.get_token());
      job.reset();
      lock.lock();
      continue;
    }
    if (shutting_down) break;
    ++pool.idle;
    bool woken = true;
    const auto ready = [&] { return shutting_down || !pool.queue.empty(); };
    if (pool.grows) {
      woken = pool.work.wait_for(lock, keep_alive, ready);
    } else {
      pool.work.wait(lock, ready);
    }
    --pool.idle;
    if (!woken) break;  // idle for the keep-alive: retire this blocking thread
  }
  // The handle was stored under m before this thread could take m.
  const auto self = pool.running.find(index);
  pool.finished.push_back(std::move(self->second));
  pool.running.erase(self);
  --pool.threads;
  all_exited.notify_all();
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_shared<Impl>(options)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::enqueue(std::unique_ptr<detail::Job> job, bool blocking) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->shutting_down) {
      Pool& pool = blocking ? impl_->blocking : impl_->workers;
      pool.queue.push_back(std::move(job));
      // Both pools start threads on demand, so a process that only runs a task or two
      // (every evaluation child) never pays for a full pool of threads.
      if (pool.idle < pool.queue.size() && pool.threads < pool.max_threads) {
        impl_->start_thread_locked(pool);
      }
      pool.work.notify_one();
      retired = impl_->take_finished_locked();
    }
  }
  if (job) job->cancel();  // still ours: the runtime is shutting down
  join_all(std::move(retired));
}

void Runtime::shutdown() {
  if (t_owner == impl_.get()) ov::fatal("Runtime::shutdown called from one of the runtime's own threads");
  std::deque<std::unique_ptr<detail::Job>> dropped;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->shutting_down) return;
    impl_->shutting_down = true;
    for (Pool* pool : {&impl_->workers, &impl_->blocking}) {
      for (auto& job : pool->queue) dropped.push_back(std::move(job));
      pool->queue.clear();
      pool->work.notify_all();
    }
  }
  impl_->stop.request_stop();
  for (auto& job : dropped) job->cancel();
  TimerService* timers = nullptr;
  {
    std::lock_guard lock(impl_->m);
    timers = impl_->timers.get();
  }
  if (timers != nullptr) timers->stop();
  std::vector<std::thread> done;
  {
    std::unique_lock lock(impl_->m);
    impl_->all_exited.wait(lock, [&] { return impl_->workers.threads == 0 && impl_->blocking.threads == 0; });
    done = impl_->take_finished_locked();
  }
  join_all(std::move(done));
}

bool Runtime::shutting_down() const {
  std::lock_guard lock(impl_->m);
  return impl_->shutting_down;
}

std::stop_token Runtime::stop_token() const { return impl_->stop.get_token(); }

TimerService& Runtime::timers() {
  std::lock_guard lock(impl_->m);
  if (!impl_->timers) impl_->timers = std::make_unique<TimerService>();
  return *impl_->timers;
}

std::size_t Runtime::worker_count() const { return impl_->workers.max_threads; }

namespace {
std::once_flag g_runtime_once;
Runtime* g_runtime = nullptr;  // set once; never deleted, so late users at exit stay safe
}  // namespace

Runtime& runtime() {
  std::call_once(g_runtime_once, [] { g_runtime = new Runtime(); });
  return *g_runtime;
}

void shutdown() {
  // Also when nothing used the runtime yet: work submitted afterwards must be refused.
  runtime().shutdown();
}

namespace detail {

void report_failure(std::string_view name, const std::exception_ptr& error) noexcept {
  try {
    // Error texts may quote outside input (a response body, a URL with its query).
    const std::string text = redact_sensitive(error_text(error));
    if (logging::app_logger() != nullptr) {
      OV_LOG_ERROR("runtime", name, "task failed: {}", text);
    } else {
      std::fputs(fmt::format("[runtime] task '{}' failed: {}\n", name, text).c_str(), stderr);
    }
  } catch (...) {
    // Nothing sensible is left to do when even the report cannot be made.
  }
}

std::optional<std::string> blocking_warning(std::chrono::steady_clock::duration elapsed, std::string_view label) {
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 5) return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return fmt::format("blocking op took {:.1f}s (queue + execution): {}", seconds, label);
}

void note_blocking_elapsed(std::chrono::steady_clock::time_point start, std::string_view label) noexcept {
  try {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Cheap check first: nothing is formatted for fast work or while no logger is installed.
    if (elapsed < std::chrono::seconds(5) || logging::app_logger() == nullptr) return;
    if (std::optional<std::string> warning = blocking_warning(elapsed, label)) {
      OV_LOG_WARN("blocking", "run_blocking", "{}", *warning);
    }
  } catch (...) {
    // A failed warning must not replace the work's own result or fault.
  }
}

}  // namespace detail
}  // namespace ov::rt
