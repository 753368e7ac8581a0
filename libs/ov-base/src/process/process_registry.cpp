#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>

#include "ov/base/process.hpp"

namespace ov {
namespace {

// Byte offset just past the first `chars` characters of UTF-8 `text` (its size when shorter).
std::size_t offset_after_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {  // a character starts here
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Appends to one stream copy up to `cap` characters; the first chunk that does not fit is
// cut there and the marker appended, and nothing is added after it.
void append_bounded_stream(std::string& text, bool& truncated, std::size_t cap, std::string_view chunk) {
  if (truncated || chunk.empty()) return;
  const std::size_t used = count_chars(text);
  const std::size_t room = cap > used ? cap - used : 0;
  const std::size_t cut = offset_after_chars(chunk, room);
  text.append(chunk.substr(0, cut));
  if (cut < chunk.size()) {
    text.append(kProcessOutputTruncatedMarker);
    truncated = true;
  }
}

// Written once (before processes start), read without locking afterwards.
std::atomic<const ProcessNotifiers*> g_notifiers{nullptr};

bool valid_single_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

int system_kill(std::int32_t target, int signal) { return ::kill(static_cast<pid_t>(target), signal); }

std::atomic<SignalSender> g_signal_sender{&system_kill};

}  // namespace

std::string_view process_status_text(ProcessStatus status) {
  switch (status) {
    case ProcessStatus::Running:
      return "running";
    case ProcessStatus::Completed:
      return "completed";
    case ProcessStatus::Failed:
      return "failed";
  }
  return "failed";
}

ProcessRegistry& ProcessRegistry::global() {
  static ProcessRegistry* registry = new ProcessRegistry();  // never destroyed: late users stay safe
  return *registry;
}

bool install_process_notifiers(ProcessNotifiers notifiers) {
  auto* fresh = new ProcessNotifiers(std::move(notifiers));
  const ProcessNotifiers* expected = nullptr;
  if (g_notifiers.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

void append_process_output(ProcessMap& processes, std::string_view id, std::string_view stream,
                           std::string_view chunk) {
  const auto found = processes.find(id);
  if (found == processes.end()) return;
  ProcessEntry& entry = found->second;

  const std::size_t used = count_chars(entry.output);
  if (used < entry.max_output_chars) {
    const std::size_t room = entry.max_output_chars - used;
    const std::size_t cut = offset_after_chars(chunk, room);
    entry.output.append(chunk.substr(0, cut));
    if (cut < chunk.size()) entry.truncated = true;
  } else if (!chunk.empty()) {
    entry.truncated = true;
  }

  entry.tail.append(chunk);
  const std::size_t tail_chars = count_chars(entry.tail);
  if (tail_chars > kProcessTailChars) {
    entry.tail.erase(0, offset_after_chars(entry.tail, tail_chars - kProcessTailChars));
  }

  if (stream == "stdout") {
    append_bounded_stream(entry.stdout_text, entry.stdout_truncated, entry.max_output_chars, chunk);
  } else if (stream == "stderr") {
    append_bounded_stream(entry.stderr_text, entry.stderr_truncated, entry.max_output_chars, chunk);
  }

  if (const ProcessNotifiers* notifiers = g_notifiers.load(std::memory_order_acquire)) {
    if (notifiers->on_output) notifiers->on_output(entry, stream, chunk);
  }
}

void mark_process_exited(ProcessMap& processes, std::string_view id, std::optional<std::int32_t> exit_code,
                         std::optional<std::string> exit_signal, ProcessStatus status) {
  const auto found = processes.find(id);
  if (found == processes.end() || found->second.exited) return;
  ProcessEntry& entry = found->second;
  entry.exited = true;
  entry.exit_code = exit_code;
  entry.exit_signal = std::move(exit_signal);
  entry.status = status;
  if (const ProcessNotifiers* notifiers = g_notifiers.load(std::memory_order_acquire)) {
    if (notifiers->on_exit) {
      const ProcessEntry copy = entry;
      notifiers->on_exit(copy);
    }
  }
}

std::vector<std::string> list_running_process_ids(const ProcessMap& processes,
                                                  std::optional<std::string_view> session_id) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : processes) {
    if (entry.exited) continue;
    if (session_id && !(entry.parent_session_id && *entry.parent_session_id == *session_id)) continue;
    ids.push_back(id);
  }
  return ids;
}

bool process_exists(std::uint32_t pid) {
  if (!valid_single_pid(pid)) return false;
  // /proc/<id> also answers for thread ids; only a thread-group leader is a process.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0) {
      try {
        return std::stoul(line.substr(5)) == pid;
      } catch (const std::exception&) {
        return false;
      }
    }
  }
  return false;
}

int terminate_process(std::uint32_t pid) {
  // No caller has a reason to end init, and as root the signal would reach it.
  if (!valid_single_pid(pid) || pid == 1) {
    errno = EINVAL;
    return -1;
  }
  return g_signal_sender.load()(static_cast<std::int32_t>(pid), SIGTERM);
}

int kill_process_group(std::uint32_t pid) {
  if (!valid_single_pid(pid) || pid == 1) {
    errno = EINVAL;
    return -1;
  }
  return g_signal_sender.load()(-static_cast<std::int32_t>(pid), SIGKILL);
}

SignalSender set_signal_sender(SignalSender sender) {
  return g_signal_sender.exchange(sender != nullptr ? sender : &system_kill);
}

}  // namespace ov
