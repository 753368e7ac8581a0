#include "ov/core/runtime/terminal_manager.hpp"

#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/events/event_bus.hpp"

namespace ov::core {

TerminalManager::TerminalManager(std::shared_ptr<EventBus> bus) : bus_(std::move(bus)) {
  OV_ASSERT(bus_ != nullptr, "the terminal manager needs an event bus");
}

void TerminalManager::add_remote_terminal(std::string terminal_id, std::function<void()> close) {
  std::lock_guard lock(m_);
  remote_.insert_or_assign(std::move(terminal_id), std::move(close));
}

void TerminalManager::remove_terminal(std::string_view terminal_id) {
  std::lock_guard lock(m_);
  if (const auto it = remote_.find(terminal_id); it != remote_.end()) remote_.erase(it);
}

void TerminalManager::close_terminals_on_remote_revoke(bool allow_remote_writes) {
  std::map<std::string, std::function<void()>, std::less<>> closing;
  {
    std::lock_guard lock(m_);
    allow_remote_writes_ = allow_remote_writes;
    if (allow_remote_writes) return;
    closing.swap(remote_);
  }
  for (auto& [id, close] : closing) {
    // Each session is its own boundary: one that fails to close must not keep the others open.
    try {
      if (close) close();
    } catch (const std::exception& e) {
      OV_LOG_WARN("terminal", "remote_revoke", "closing terminal {} failed: {}", id, ov::error_text(e));
    }
    bus_->emit("terminal:closed", ov::json::Value{{"terminalId", id}, {"reason", "remoteAccessRevoked"}});
  }
}

bool TerminalManager::remote_writes_allowed() const {
  std::lock_guard lock(m_);
  return allow_remote_writes_;
}

namespace {
struct ManagerCell {
  std::mutex m;
  std::shared_ptr<TerminalManager> manager;  // guarded by m
};
ManagerCell& manager_cell() {
  static ManagerCell cell;
  return cell;
}
}  // namespace

std::shared_ptr<TerminalManager> init_terminal_manager() {
  ManagerCell& cell = manager_cell();
  std::lock_guard lock(cell.m);
  if (!cell.manager) {
    std::shared_ptr<EventBus> bus = event_bus();
    if (!bus) ov::fatal("event bus initialized");
    cell.manager = std::make_shared<TerminalManager>(std::move(bus));
  }
  return cell.manager;
}

std::shared_ptr<TerminalManager> terminal_manager() {
  ManagerCell& cell = manager_cell();
  std::lock_guard lock(cell.m);
  return cell.manager;
}

}  // namespace ov::core
