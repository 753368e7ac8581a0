#include "ov/core/events/hook_presence.hpp"

#include <mutex>
#include <utility>

namespace ov::core {
namespace {

struct ProviderSlot {
  std::mutex m;
  std::shared_ptr<const HookPresenceProvider> provider;  // guarded by m
};

ProviderSlot& slot() {
  static ProviderSlot instance;
  return instance;
}

std::shared_ptr<const HookPresenceProvider> current() {
  ProviderSlot& s = slot();
  std::lock_guard lock(s.m);
  return s.provider;
}

}  // namespace

std::shared_ptr<const HookPresenceProvider> set_hook_presence_provider(
    std::shared_ptr<const HookPresenceProvider> provider) {
  ProviderSlot& s = slot();
  std::lock_guard lock(s.m);
  return std::exchange(s.provider, std::move(provider));
}

bool user_hooks_present(const AppConfig& config) {
  const auto provider = current();
  return provider && provider->has_user_hooks(config);
}

bool dir_hooks_present(const AppConfig& config, const std::filesystem::path& dir) {
  const auto provider = current();
  return provider && provider->has_hooks_for_dir(config, dir);
}

}  // namespace ov::core
