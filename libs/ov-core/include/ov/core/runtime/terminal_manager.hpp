// ov/core/runtime/terminal_manager.hpp: the process-wide terminal manager: which terminal
// sessions remote clients opened, and whether remote clients may still write.
//
//   ov::core::init_terminal_manager();  // start-up, once the event bus exists
//   ov::core::terminal_manager()->close_terminals_on_remote_revoke(config->filesystem.allow_remote_writes);
//
// Remote writes count as refused until the manager is told otherwise. When they are refused,
// every terminal session a remote client opened is closed and announced on the event bus as
// "terminal:closed" {"terminalId": <id>, "reason": "remoteAccessRevoked"}.
//
// Thread safety: every function and method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ov::core {

class EventBus;

class TerminalManager {
 public:
  // `bus` receives the announcements; it must not be null.
  explicit TerminalManager(std::shared_ptr<EventBus> bus);

  // Records a terminal session opened by a remote client; `close` ends it (called at most
  // once, never under the manager's lock). A second session with the same id replaces the
  // first.
  void add_remote_terminal(std::string terminal_id, std::function<void()> close);
  // Forgets a session that ended on its own; an unknown id does nothing.
  void remove_terminal(std::string_view terminal_id);

  // Records `allow_remote_writes`; when it is false, closes and announces every remote
  // terminal session and forgets it. A failing close is not retried: the session is
  // forgotten and announced all the same.
  void close_terminals_on_remote_revoke(bool allow_remote_writes);
  bool remote_writes_allowed() const;

 private:
  const std::shared_ptr<EventBus> bus_;
  mutable std::mutex m_;
  bool allow_remote_writes_ = false;                                  // guarded by m_
  std::map<std::string, std::function<void()>, std::less<>> remote_;  // guarded by m_
};

// Creates the process-wide manager with the process-wide event bus, once; later calls return
// the first. Without an event bus the process ends with "event bus initialized".
std::shared_ptr<TerminalManager> init_terminal_manager();
// The process-wide manager, or nullptr before init_terminal_manager().
std::shared_ptr<TerminalManager> terminal_manager();

}  // namespace ov::core
