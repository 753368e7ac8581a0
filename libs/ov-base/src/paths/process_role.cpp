#include "ov/base/process_role.hpp"

#include <atomic>
#include <mutex>

namespace ov {
namespace {

// The role text is written once under the mutex and then only read; `role_set` lets
// readers skip the lock entirely before and after the write.
struct RoleCell {
  std::mutex m;
  std::atomic<bool> set{false};
  std::string role;  // guarded by m until `set` is true, immutable afterwards
};

RoleCell& role_cell() {
  static RoleCell cell;
  return cell;
}

// 0: not recorded, 1: Primary, 2: Secondary.
std::atomic<int> g_instance_role{0};

}  // namespace

bool set_process_role(std::string_view role) {
  RoleCell& cell = role_cell();
  std::lock_guard lock(cell.m);
  if (cell.set.load(std::memory_order_relaxed)) return false;
  cell.role = std::string(role);
  cell.set.store(true, std::memory_order_release);
  return true;
}

std::optional<std::string> process_role() {
  RoleCell& cell = role_cell();
  if (!cell.set.load(std::memory_order_acquire)) return std::nullopt;
  return cell.role;
}

bool is_desktop() {
  RoleCell& cell = role_cell();
  return cell.set.load(std::memory_order_acquire) && cell.role == "desktop";
}

void set_secondary_instance(bool secondary) {
  int expected = 0;
  g_instance_role.compare_exchange_strong(expected, secondary ? 2 : 1);
}

bool is_secondary_instance() { return g_instance_role.load() != 1; }

}  // namespace ov
