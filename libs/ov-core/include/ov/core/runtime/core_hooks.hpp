// ov/core/runtime/core_hooks.hpp: the hook slots through which lower layers (the foundation's
// plans directory, the configuration layer) reach code of the core, and the configuration
// announcements installed in them.
//
//   ov::core::init_event_bus();
//   ov::core::register_core_hook_slots();   // once per process; later calls do nothing
//
// Thread safety: every function may be called from any thread; the emitters run on the
// thread of the configuration write that triggered them.
#pragma once

#include <optional>
#include <string_view>

#include "ov/core/config/app_config.hpp"

namespace ov::core {

// Fills the slots once per process, in order: the plans directory source (the snapshot's
// `plansDirectory`; an earlier source is kept and reported) and the configuration side
// effects (a second registration is fatal). Later calls do nothing.
void register_core_hook_slots();

// Writes "[app_init] <slot>: <short name> already registered; keeping first registration"
// to standard error, and logs it (error, "app_init", "register_hooks") when a logger exists.
void report_duplicate_hook_registration(std::string_view slot, std::string_view short_name);

// "config:changed" with {"category": category, "source": source} ("source" left out when
// none), when the event bus exists.
void emit_config_changed(const AppConfig& config, std::string_view category, std::optional<std::string_view> source);
// "config:changed" with {"category": "app", "source": "reload"}, when the event bus exists.
void emit_config_reloaded(const AppConfig& config);

}  // namespace ov::core
