// The core's hook slots and the configuration-change announcements.

#include "ov/core/runtime/core_hooks.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/events/event_bus.hpp"

namespace ov::core {

void report_duplicate_hook_registration(std::string_view slot, std::string_view short_name) {
  const std::string what = fmt::format("{} already registered", short_name);
  std::fprintf(stderr, "[app_init] %.*s: %s; keeping first registration\n", static_cast<int>(slot.size()),
               slot.data(), what.c_str());
  OV_LOG_ERROR("app_init", "register_hooks", "{}: {}; keeping first registration", slot, what);
}

void emit_config_changed(const AppConfig& /*config*/, std::string_view category,
                         std::optional<std::string_view> source) {
  nlohmann::json payload = {{"category", category}};
  if (source) payload["source"] = *source;
  emit_event("config:changed", payload);
}

void emit_config_reloaded(const AppConfig& /*config*/) {
  emit_event("config:changed", {{"category", "app"}, {"source", "reload"}});
}

void register_core_hook_slots() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool plans_registered = ov::register_plans_dir_source([]() -> std::optional<std::string> {
      return cached_config()->plans_directory;
    });
    if (!plans_registered) {
      report_duplicate_hook_registration("plans_dir_source (custom plansDirectory will be ignored)",
                                         "plans dir source");
    }
    register_config_side_effects(ConfigSideEffects{
        .emit_config_changed = emit_config_changed,
        .emit_config_reloaded = emit_config_reloaded,
        // No hook handler can apply to the configuration-change event until the hooks
        // subsystem fills this in.
        .fire_config_change_hook = [](std::string_view, std::optional<std::string_view>) {},
    });
  });
}

}  // namespace ov::core
