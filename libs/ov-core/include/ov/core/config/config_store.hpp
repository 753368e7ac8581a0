// ov/core/config/config_store.hpp: the process-wide configuration snapshot and its safe
// persistence in config.json.
//
// Readers take the current snapshot without any lock or I/O and may keep it as long as they
// like; writers change the configuration only by read-modify-write:
//
//   std::shared_ptr<const ov::core::AppConfig> config = ov::core::cached_config();
//   ov::core::mutate_config("pet", "slash-cmd", [](ov::core::AppConfig& c) { c.theme = "dark"; });
//
// A write takes the process write mutex, then the cross-process lock file config.write.lock
// (lock order: mutex first), re-reads config.json, applies the change, copies the old file to
// backups/autosave, writes the new one atomically with mode 0600, publishes it as the new
// snapshot and announces it ("config:changed"). An existing file that cannot be read is
// copied aside as config.json.corrupt-<timestamp> and never overwritten with defaults: every
// save is refused until the file reads again. With OV_MODEL_EVAL_MODE=1 every save is refused.
//
// Thread safety: every function may be called from any thread. mutate_config, save_config,
// reload_config and load_config_guarded block for file I/O (and up to 30 s for the lock
// file); asynchronous code uses mutate_config_async. A change function must not call
// mutate_config, save_config or reload_config (the write mutex is not re-entrant).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ov/base/lock_file.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/config/app_config.hpp"

namespace ov::core {

using ConfigSnapshot = std::shared_ptr<const AppConfig>;

// How long a writer waits for config.write.lock, and how often it retries.
inline constexpr std::chrono::milliseconds kConfigLockRetryInterval{25};
inline constexpr std::chrono::seconds kConfigLockTimeout{30};

// The current snapshot. The first call in the process loads config.json (concurrent first
// callers wait for it); a missing or unreadable file gives the default configuration. Never
// throws, never does I/O after the first load.
ConfigSnapshot cached_config();

namespace detail {
// The type-erased core of mutate_config.
void mutate_config_erased(std::string_view category, std::optional<std::string_view> source,
                          const std::function<void(AppConfig&)>& change);
}  // namespace detail

// Read-modify-write: `change` receives the configuration freshly read from disk under both
// write locks and may throw to abandon the write (then nothing is written and its exception
// propagates). After a change that returns, the configuration is always saved, even when
// unchanged. Returns what `change` returns. Throws the lock time-out ("timed out waiting for
// the shared config write lock"), the read error of an unreadable file, or save_config's errors.
template <class F>
auto mutate_config(std::string_view category, std::optional<std::string_view> source, F&& change)
    -> std::invoke_result_t<F&, AppConfig&> {
  using Result = std::invoke_result_t<F&, AppConfig&>;
  if constexpr (std::is_void_v<Result>) {
    detail::mutate_config_erased(category, source, [&](AppConfig& config) { change(config); });
  } else {
    std::optional<Result> result;
    detail::mutate_config_erased(category, source, [&](AppConfig& config) { result.emplace(change(config)); });
    return std::move(*result);
  }
}

// mutate_config run on the blocking pool (the autosave reason travels with it to that thread).
template <class F>
auto mutate_config_async(std::string category, std::optional<std::string> source, F&& change) {
  return ov::run_blocking("ov::core::mutate_config", [category = std::move(category), source = std::move(source),
                                                      change = std::forward<F>(change)]() mutable {
    return mutate_config(category, source ? std::optional<std::string_view>(*source) : std::nullopt, change);
  });
}

// Writes `config` to config.json and publishes it. Only for callers that hold both write
// locks (mutate_config does). Throws "configuration writes are disabled in isolated model
// evaluation mode", the load-failure refusal, or the write's error (the old file stays).
void save_config(const AppConfig& config, std::string_view category, std::optional<std::string_view> source);

// Re-reads config.json under both write locks and publishes it ("config:changed" with
// category "app", source "reload"). In evaluation mode returns the current snapshot unchanged.
// On failure the snapshot stays and the error is thrown.
ConfigSnapshot reload_config();

// A copy of the snapshot for callers that must not work on defaults: while a load failure is
// recorded, re-reads the file (at most once per 2 seconds) and throws the refusal otherwise.
AppConfig load_config_guarded();

// A fresh read of config.json (memory contract applied and, when it changed the document,
// written back under both write locks). Publishes nothing. Throws the read error; one that
// quotes a string value of the file (a wrongly typed field, an unknown variant) is thrown
// as ov::Error with the value replaced by "[REDACTED]", since it may be a credential.
AppConfig load_config_from_disk();

// The two write locks of config.json, held while alive: the process write mutex, then an
// exclusive flock on config.write.lock (retried every 25 ms; after 30 s throws "timed out
// waiting for the shared config write lock"). Released in reverse order. For writers that
// must read, change and save_config themselves; mutate_config takes them on its own.
// A thread that already holds them must not take them again (that aborts).
class ConfigWriteLocks {
 public:
  ConfigWriteLocks();
  ~ConfigWriteLocks();
  ConfigWriteLocks(const ConfigWriteLocks&) = delete;
  ConfigWriteLocks& operator=(const ConfigWriteLocks&) = delete;

 private:
  std::unique_lock<std::mutex> mutex_lock_;
  std::optional<ov::LockFile> file_lock_;
};

// What read_config_file found.
struct ConfigFileRead {
  AppConfig config;
  bool persist = false;                // the memory contract changed the document
  bool implicit_recall_reset = false;  // it switched off a recall the user never confirmed
};
// Reads `path`: defaults when it does not exist; one leading byte-order mark is ignored.
// Throws the read, parse or conversion error.
ConfigFileRead read_config_file(const std::filesystem::path& path);

// Copies `path` byte for byte to `<path>.corrupt-<timestamp>` (mode 0600). Never throws.
void preserve_corrupt_config(const std::filesystem::path& path);

// <directory of config.json>/config.write.lock. Throws "config path has no parent directory".
std::filesystem::path config_write_lock_path();

// The load-failure guard.
void record_config_load_failure(const std::filesystem::path& path, std::string message);
void clear_config_load_failure();
// Throws the refusal ("Refusing to use the default in-memory config because ...") while a
// load failure is recorded.
void refuse_if_config_load_failed();

// What saves and reloads announce; registered once at start-up.
struct ConfigSideEffects {
  // After a save: the new configuration, the category and the optional source.
  std::function<void(const AppConfig&, std::string_view, std::optional<std::string_view>)> emit_config_changed;
  // After a reload: the new configuration.
  std::function<void(const AppConfig&)> emit_config_reloaded;
  // After a save: the category and the source.
  std::function<void(std::string_view, std::optional<std::string_view>)> fire_config_change_hook;
};
// Installs the side effects. A second registration is fatal ("config side effects already
// registered").
void register_config_side_effects(ConfigSideEffects effects);

namespace detail {
// Test support: forget the snapshot, the load failure, the retry instant and the registered
// side effects, so that the next cached_config() loads again (from the current OV_DATA_DIR).
void reset_config_state_for_testing();
// Test support: the lock-file time-out while the object lives.
class ScopedConfigLockTimeoutForTesting {
 public:
  explicit ScopedConfigLockTimeoutForTesting(std::chrono::milliseconds timeout);
  ~ScopedConfigLockTimeoutForTesting();
  ScopedConfigLockTimeoutForTesting(const ScopedConfigLockTimeoutForTesting&) = delete;
  ScopedConfigLockTimeoutForTesting& operator=(const ScopedConfigLockTimeoutForTesting&) = delete;

 private:
  std::chrono::milliseconds previous_;
};
}  // namespace detail

}  // namespace ov::core
