#include "ov/base/process_role.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "ov/base/error.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/base/paths.hpp"

namespace ov {
namespace {

// The role text is written once under the mutex and then only read; `set` lets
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

void detail::reset_process_roles_for_testing() {
  RoleCell& cell = role_cell();
  {
    std::lock_guard lock(cell.m);
    cell.set.store(false, std::memory_order_release);
    cell.role.clear();
  }
  g_instance_role.store(0);
}

bool elect_instance_role(std::string_view role) {
  if (role == "mcp") {
    set_secondary_instance(true);
    return true;
  }
  const std::optional<std::filesystem::path> lock_path = runtime_lock_path();
  try {
    if (!lock_path) throw Error("Cannot find home directory");
    std::optional<LockFile> lock = try_lock_file(*lock_path);
    if (!lock) {
      set_secondary_instance(true);
      return true;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    lock->rewrite(fmt::format("{}\n{}\n{}\n", ::getpid(), now.count(), role));
    // Held until the process ends: the lock is what makes this process the Primary.
    static std::optional<LockFile> held;
    held = std::move(lock);
    set_secondary_instance(false);
    return false;
  } catch (const std::exception& e) {
    fmt::print(stderr, "[runtime_lock] failed to acquire {}: {} \u2014 running as Secondary\n",
               lock_path ? lock_path->string() : std::string("runtime.lock"), e.what());
    set_secondary_instance(true);
    return true;
  }
}

}  // namespace ov
