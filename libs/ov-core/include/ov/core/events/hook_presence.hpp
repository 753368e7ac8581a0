// ov/core/events/hook_presence.hpp: whether any hook could be listening, asked by code that
// writes files only hooks read (the live transcript of a session).
//
// The hooks library registers the provider from its wire(); until then, and whenever no
// provider is registered, both answers are "no":
//
//   ov::core::set_hook_presence_provider(std::make_shared<MyHooksPresence>());
//   if (ov::core::user_hooks_present(*ov::core::cached_config())) { ... }
//
// Thread safety: every function may be called from any thread; a provider is called without
// any lock of this module held and must itself be safe to call from any thread.
#pragma once

#include <filesystem>
#include <memory>

namespace ov::core {

struct AppConfig;

// What the hooks library knows about configured hooks.
class HookPresenceProvider {
 public:
  virtual ~HookPresenceProvider() = default;
  // Whether the user-level hook set (hooks configured outside any project) is non-empty.
  virtual bool has_user_hooks(const AppConfig& config) const = 0;
  // Whether the effective hook set for `dir` (user, trusted project and local scopes) is
  // non-empty.
  virtual bool has_hooks_for_dir(const AppConfig& config, const std::filesystem::path& dir) const = 0;
};

// Installs `provider` (nullptr removes it) and returns the one it replaces.
std::shared_ptr<const HookPresenceProvider> set_hook_presence_provider(
    std::shared_ptr<const HookPresenceProvider> provider);

// The registered provider's answers; false when none is registered.
bool user_hooks_present(const AppConfig& config);
bool dir_hooks_present(const AppConfig& config, const std::filesystem::path& dir);

}  // namespace ov::core
