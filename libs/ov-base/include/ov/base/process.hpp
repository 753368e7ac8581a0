// ov/base/process.hpp: the process registry of commands started by the shell tools, and the
// small process-control calls (liveness, terminate, process-group kill).
//
// The registry is one process-wide map from a short id (ov::new_short_id) to a ProcessEntry,
// behind one mutex. Its operations take the locked map, so a caller can combine several
// steps under one lock:
//
//   auto processes = ov::ProcessRegistry::global().lock();
//   ov::append_process_output(*processes, id, "stdout", chunk);
//   ov::mark_process_exited(*processes, id, 0, std::nullopt, ov::ProcessStatus::Completed);
//
// Output is counted in characters (Unicode scalar values of the UTF-8 text), never bytes;
// cuts fall on character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

enum class ProcessStatus : std::uint8_t { Running = 0, Completed = 1, Failed = 2 };

// "running", "completed", "failed".
std::string_view process_status_text(ProcessStatus status);

// The most characters `ProcessEntry::tail` keeps.
inline constexpr std::size_t kProcessTailChars = 2000;

// Ends a stream copy of an entry that was cut at its limit.
inline constexpr std::string_view kProcessOutputTruncatedMarker = "\n... (output truncated)";

// One registered process.
struct ProcessEntry {
  std::string id;       // the registry key
  std::string command;  // the command line as started
  std::string cwd;      // the working directory the creating tool recorded
  std::string output;   // both streams in arrival order, at most max_output_chars characters
  std::string tail;     // the last kProcessTailChars characters of all output
  // The "stdout" and "stderr" chunks, each stream at most max_output_chars characters; a
  // stream cut there ends with kProcessOutputTruncatedMarker once.
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> exit_signal;  // why it ended without simply exiting ("timeout", ...)
  std::optional<std::uint32_t> pid;        // also the process group id: commands lead their group
  std::optional<std::int32_t> exit_code;
  std::uint64_t started_at_ms = 0;  // milliseconds since the Unix epoch
  std::size_t max_output_chars = 0;
  bool exited = false;
  bool backgrounded = false;  // the command continues in the background
  bool truncated = false;     // some output did not fit into `output`
  bool stdout_truncated = false;  // some "stdout" output did not fit into stdout_text
  bool stderr_truncated = false;  // some "stderr" output did not fit into stderr_text
  ProcessStatus status = ProcessStatus::Running;
  bool operator==(const ProcessEntry&) const = default;
};

using ProcessMap = std::map<std::string, ProcessEntry, std::less<>>;

// The process-wide registry. Thread safety: lock() from any thread; the map is only touched
// through the Locked guard. Never hold the guard across a wait on something outside.
class ProcessRegistry {
 public:
  // Holds the registry mutex for its lifetime.
  class Locked {
   public:
    ProcessMap& operator*() const { return *map_; }
    ProcessMap* operator->() const { return map_; }

   private:
    friend class ProcessRegistry;
    Locked(std::mutex& m, ProcessMap& map) : lock_(m), map_(&map) {}
    std::unique_lock<std::mutex> lock_;
    ProcessMap* map_;
  };

  // Created on first use and never destroyed.
  static ProcessRegistry& global();
  Locked lock() { return Locked(m_, map_); }

 private:
  std::mutex m_;
  ProcessMap map_;  // guarded by m_
};

// The two process-wide notifiers, installed once by the core start-up. They run while the
// registry lock is held and must not take it again.
struct ProcessNotifiers {
  // The entry after the append, the stream name and the whole chunk.
  std::function<void(const ProcessEntry&, std::string_view stream, std::string_view chunk)> on_output;
  // A copy of the entry after it was marked exited.
  std::function<void(const ProcessEntry&)> on_exit;
};

// Fills the notifier slot. Returns false, changing nothing, when it was filled before.
bool install_process_notifiers(ProcessNotifiers notifiers);

// Appends `chunk` to the entry `id` (nothing when there is none): to `output` as far as
// max_output_chars allows (setting `truncated` when characters are left out), to `tail`
// (trimmed to its last 2000 characters), to stdout_text or stderr_text when `stream` is
// exactly "stdout" or "stderr" (as far as max_output_chars allows; the first cut appends
// kProcessOutputTruncatedMarker and sets that stream's flag, later chunks are left out), then
// calls the output notifier with the whole chunk. Nothing kept grows past its limit, however
// much a long-running command prints.
void append_process_output(ProcessMap& processes, std::string_view id, std::string_view stream,
                           std::string_view chunk);

// Settles the entry `id` once: sets `exited`, the exit code, the exit signal and the status,
// then calls the exit notifier with a copy. Unknown ids and entries already exited are left
// alone (the first exit wins).
void mark_process_exited(ProcessMap& processes, std::string_view id, std::optional<std::int32_t> exit_code,
                         std::optional<std::string> exit_signal, ProcessStatus status);

// Ids of the entries not yet exited; with `session_id`, only those whose parent session is
// that id (entries without a parent session never match). Unordered.
std::vector<std::string> list_running_process_ids(const ProcessMap& processes,
                                                  std::optional<std::string_view> session_id = std::nullopt);

// Whether the system's process list holds a process (not merely a thread) with id `pid`.
// Zombies still count. Reads /proc for that one id only.
bool process_exists(std::uint32_t pid);

// Sends SIGTERM to `pid`; returns the system call's result (0 on success, -1 with errno).
// Ids that kill(2) would read as a group or as "every process" (0, above INT_MAX) and 1 (init,
// whose end takes the whole system or container with it) are refused with -1 and errno
// EINVAL, without a signal.
int terminate_process(std::uint32_t pid);

// Sends SIGKILL to the process group `pid` (kill of -pid); returns the system call's result.
// 0 (the caller's own group), 1 (kill(-1) reaches every process) and ids above INT_MAX are
// refused with -1 and errno EINVAL, without a signal.
int kill_process_group(std::uint32_t pid);

// The call terminate_process and kill_process_group send their signals through, shaped like
// kill(2): `target` as kill(2) reads it (negative for a process group). Returns 0, or -1
// with errno set.
using SignalSender = int (*)(std::int32_t target, int signal);

// Replaces the signal sender (kill(2) by default; nullptr restores it) and returns the
// previous one, never nullptr. A seam for tests: a test of the refusals installs a sender
// that records calls and sends nothing, so a refusal that regressed shows as a recorded
// call instead of a signal to every process. Thread safety: any thread; a helper running at
// the same time uses the old or the new sender.
SignalSender set_signal_sender(SignalSender sender);

// Installs a signal sender for its lifetime and restores the previous one after.
class ScopedSignalSender {
 public:
  explicit ScopedSignalSender(SignalSender sender) : previous_(set_signal_sender(sender)) {}
  ~ScopedSignalSender() { set_signal_sender(previous_); }
  ScopedSignalSender(const ScopedSignalSender&) = delete;
  ScopedSignalSender& operator=(const ScopedSignalSender&) = delete;

 private:
  SignalSender previous_;
};

}  // namespace ov
