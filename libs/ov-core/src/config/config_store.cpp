// The configuration snapshot, the write locks and safe persistence of config.json.

#include "ov/core/config/config_store.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "ov/base/atomic_file.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/redact.hpp"
#include "ov/core/config/autosave.hpp"
#include "config_memory.hpp"

namespace ov::core {
namespace {

constexpr std::string_view kEvalModeRefusal = "configuration writes are disabled in isolated model evaluation mode";
constexpr std::string_view kLockTimeout = "timed out waiting for the shared config write lock";
constexpr auto kGuardedRetryInterval = std::chrono::seconds(2);

struct LoadFailure {
  std::filesystem::path path;
  std::string message;
};

// Process-wide state, created on first use and kept until exit.
struct State {
  // The published snapshot; empty until the first load or the first save.
  std::atomic<std::shared_ptr<const AppConfig>> snapshot;
  // Bumped after every change of `snapshot`, so that a reader thread can keep its own handle
  // and touch the shared cell (whose atomic load takes an internal lock) only after a change.
  std::atomic<std::uint64_t> version{1};
  // Serialises first loads (concurrent first callers wait here). Never held while waiting
  // for the write mutex's holder to publish: a save publishes without taking it.
  std::mutex first_load_m;

  // Serialises writers inside the process. Lock order: write_m, then config.write.lock.
  std::mutex write_m;

  std::mutex failure_m;
  std::optional<LoadFailure> failure;  // guarded by failure_m

  std::mutex retry_m;
  std::optional<std::chrono::steady_clock::time_point> last_retry;  // guarded by retry_m

  std::mutex effects_m;
  std::shared_ptr<const ConfigSideEffects> effects;  // guarded by effects_m; set once

  std::atomic<std::int64_t> lock_timeout_ms{std::chrono::milliseconds(kConfigLockTimeout).count()};
};

State& state() {
  static State* s = new State();  // never destroyed: used by threads that outlive main
  return *s;
}

// Whether this thread holds both write locks (inside mutate_config or reload_config), so that
// the memory-contract write-back during its re-read does not take them a second time.
thread_local bool t_holds_write_locks = false;

bool eval_mode() {
  const char* value = std::getenv("OV_MODEL_EVAL_MODE");
  return value != nullptr && std::string_view(value) == "1";
}

// This thread's handle on the snapshot of `version`.
struct ThreadSnapshot {
  std::uint64_t version = 0;
  std::shared_ptr<const AppConfig> snapshot;
};
thread_local ThreadSnapshot t_snapshot;

void store_snapshot(std::shared_ptr<const AppConfig> snapshot) {
  state().snapshot.store(std::move(snapshot), std::memory_order_release);
  state().version.fetch_add(1, std::memory_order_release);
}

void publish(const AppConfig& config) { store_snapshot(std::make_shared<const AppConfig>(config)); }

std::shared_ptr<const ConfigSideEffects> side_effects() {
  std::lock_guard lock(state().effects_m);
  return state().effects;
}

std::string refusal_message(const LoadFailure& failure) {
  return fmt::format(
      "Refusing to use the default in-memory config because an existing config.json failed to load at {}: {}. "
      "Repair config.json, restore an autosave, or restart after the transient read error clears; Orvo Agent "
      "will not overwrite the existing file with defaults.",
      ov::json::display_path(failure.path), failure.message);
}

// The reader's message quotes a string it could not take in full (`invalid type: string
// "…"`, `unknown variant `…``), and such a value may be a credential typed into the wrong
// field. What is logged, printed or kept for the refusal has those values replaced, and
// whatever else redact_sensitive recognises masked; the kind of fault and its line and
// column stay.
std::string shown_load_error(std::string_view message) {
  static constexpr std::string_view kHidden = "[REDACTED]";
  struct Marker {
    std::string_view start;
    bool escaped_quote;  // a quoted string with escapes, else a variant name in backticks
  };
  static constexpr Marker kMarkers[] = {
      {"invalid type: string \"", true},
      {"invalid value: string \"", true},
      {"unknown variant `", false},
  };
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t found = std::string_view::npos;
    const Marker* marker = nullptr;
    for (const Marker& m : kMarkers) {
      const std::size_t at = message.find(m.start, pos);
      if (at < found) {
        found = at;
        marker = &m;
      }
    }
    if (marker == nullptr) break;
    const std::size_t value = found + marker->start.size();
    out.append(message.substr(pos, value - pos));
    out.append(kHidden);
    std::size_t end = std::string_view::npos;  // the closing delimiter; none hides the rest
    if (marker->escaped_quote) {
      for (std::size_t i = value; i < message.size(); ++i) {
        if (message[i] == '\\') {
          ++i;
        } else if (message[i] == '"') {
          end = i;
          break;
        }
      }
    } else {
      // The name is written as it is: it ends where the rest of the message begins.
      end = std::min(message.find("`, expected ", value), message.find("`, there are no variants", value));
    }
    if (end == std::string_view::npos) {
      pos = message.size();
      break;
    }
    pos = end;
  }
  out.append(message.substr(std::min(pos, message.size())));
  return ov::redact_sensitive(out);
}

// The write mutex is not re-entrant: a change function that writes the configuration again
// would wait for itself forever. Stop loudly instead.
void check_not_reentered() {
  OV_ASSERT(!t_holds_write_locks,
            "mutate_config or reload_config called while this thread already holds the config write locks");
}

ov::LockFile acquire_lock_file() {
  return ov::lock_file_waiting(config_write_lock_path(), std::chrono::milliseconds(state().lock_timeout_ms.load()),
                               kConfigLockRetryInterval, std::string(kLockTimeout));
}

// Puts the thread's autosave reason back as it was when constructed.
class AutosaveContextRestore {
 public:
  AutosaveContextRestore() : saved_(take_autosave_context()) {}
  ~AutosaveContextRestore() {
    if (saved_) {
      set_autosave_context(saved_->first, saved_->second);
    } else {
      clear_autosave_context();
    }
  }
  AutosaveContextRestore(const AutosaveContextRestore&) = delete;
  AutosaveContextRestore& operator=(const AutosaveContextRestore&) = delete;

 private:
  std::optional<std::pair<std::string, std::string>> saved_;
};

void warn_not_persisted(const std::string& error) {
  OV_LOG_WARN("config", "migration",
              "Could not persist Memory config contract v{}; using the migrated in-memory view and retrying next "
              "startup: {}",
              kMemoryContractVersion, error);
}

// Writes back a document that the memory contract changed. Outside mutate_config and
// reload_config it takes both write locks itself and reads the file again under them, so
// that it never writes back a copy another writer has meanwhile replaced.
ConfigFileRead persist_migration(const std::filesystem::path& path, ConfigFileRead read) {
  AutosaveContextRestore restore;
  try {
    std::optional<ConfigWriteLocks> locks;
    if (!t_holds_write_locks) {
      locks.emplace();
      read = read_config_file(path);
      if (!read.persist) return read;
    }
    set_autosave_context(kMemoryContractAutosaveCategory, kMemoryContractAutosaveSource);
    snapshot_before_write(path, "config");
    const ov::AtomicWriteOutcome outcome = ov::write_secure_file(path, app_config_to_json_text(read.config));
    outcome.throw_unless_durable();
    OV_LOG_INFO("config", "migration", "Persisted Memory config contract v{} (implicit recall reset: {})",
                kMemoryContractVersion, read.implicit_recall_reset ? "true" : "false");
  } catch (const std::exception& e) {
    warn_not_persisted(ov::error_text(e));
  }
  return read;
}

AppConfig load_at_startup() {
  std::filesystem::path path;
  try {
    path = ov::config_json_path();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[config] cannot resolve config path: %s\n", e.what());
    OV_LOG_ERROR("config", "load", "Cannot resolve config path: {}", e.what());
    return default_app_config();
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    OV_LOG_INFO("config", "load", "No config.json at {}; starting from defaults (fresh install)",
                ov::json::display_path(path));
    clear_config_load_failure();
    return default_app_config();
  }
  try {
    AppConfig config = load_config_from_disk();
    OV_LOG_INFO("config", "load", "Loaded config.json from {}", ov::json::display_path(path));
    clear_config_load_failure();
    return config;
  } catch (const std::exception& e) {
    const std::string error = ov::error_text(e);  // without quoted values (load_config_from_disk)
    const std::string shown = ov::json::display_path(path);
    std::fprintf(stderr, "[config] FAILED to load existing %s: %s\n", shown.c_str(), error.c_str());
    OV_LOG_ERROR("config", "load",
                 "Failed to load existing config.json at {}: {} — backing it up to a .corrupt-<ts> sidecar and "
                 "blocking config writes so the original settings stay recoverable",
                 shown, error);
    preserve_corrupt_config(path);
    record_config_load_failure(path, error);
    return default_app_config();
  }
}

}  // namespace

namespace {

ConfigSnapshot first_load() {
  State& s = state();
  std::lock_guard lock(s.first_load_m);
  if (ConfigSnapshot current = s.snapshot.load(std::memory_order_acquire)) return current;
  auto loaded = std::make_shared<const AppConfig>(load_at_startup());
  // A save that published meanwhile holds the newer configuration: keep it.
  std::shared_ptr<const AppConfig> expected;
  if (!s.snapshot.compare_exchange_strong(expected, loaded)) return expected;
  s.version.fetch_add(1, std::memory_order_release);
  return loaded;
}

}  // namespace

ConfigWriteLocks::ConfigWriteLocks() {
  check_not_reentered();
  mutex_lock_ = std::unique_lock<std::mutex>(state().write_m);
  file_lock_.emplace(acquire_lock_file());  // on failure the mutex is released by mutex_lock_
  t_holds_write_locks = true;
}

ConfigWriteLocks::~ConfigWriteLocks() {
  t_holds_write_locks = false;
  file_lock_.reset();  // closing the descriptor releases the flock; the file stays
  mutex_lock_ = {};
}

ConfigSnapshot cached_config() {
  State& s = state();
  // Read the version first: a publication between the two loads leaves this thread holding a
  // newer snapshot under an older version, which only costs one more shared load next time.
  const std::uint64_t version = s.version.load(std::memory_order_acquire);
  if (t_snapshot.version == version && t_snapshot.snapshot) return t_snapshot.snapshot;
  ConfigSnapshot current = s.snapshot.load(std::memory_order_acquire);
  if (!current) current = first_load();
  t_snapshot = ThreadSnapshot{version, current};
  return current;
}

ConfigFileRead read_config_file(const std::filesystem::path& path) {
  ConfigFileRead out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    out.config = default_app_config();
    return out;
  }
  std::string text = ov::json::read_file_text(path);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  const ov::json::Ordered document = ov::json::parse_ordered(text);
  out.config = app_config_from_json(document);
  const MemoryUpgradeResult upgrade = apply_memory_contract(document, out.config);
  out.persist = upgrade.persist;
  out.implicit_recall_reset = upgrade.implicit_recall_reset;
  return out;
}

AppConfig load_config_from_disk() {
  const std::filesystem::path path = ov::config_json_path();
  ConfigFileRead read;
  try {
    read = read_config_file(path);
  } catch (const std::exception& e) {
    // Callers log what a failed write or reload throws: without the values it quotes.
    const std::string text = ov::error_text(e);
    std::string shown = shown_load_error(text);
    if (shown == text) throw;
    throw ov::Error(std::move(shown));
  }
  if (read.persist) read = persist_migration(path, std::move(read));
  return std::move(read.config);
}

void preserve_corrupt_config(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  copy += ".corrupt-" + file_timestamp(std::chrono::system_clock::now());
  try {
    // Owner-only: the unreadable file may still hold every credential of the configuration.
    const std::string bytes = ov::json::read_file_text(path);
    const ov::AtomicWriteOutcome outcome = ov::write_secure_file(copy, bytes);
    if (!outcome.published()) outcome.throw_unless_durable();
    OV_LOG_WARN("config", "load", "Preserved unreadable config.json → {} for recovery", ov::json::display_path(copy));
  } catch (const std::exception& e) {
    OV_LOG_WARN("config", "load", "Could not preserve unreadable config.json → {}: {}", ov::json::display_path(copy),
                ov::error_text(e));
  }
}

std::filesystem::path config_write_lock_path() {
  const std::filesystem::path config = ov::config_json_path();
  if (!config.has_parent_path()) throw ov::Error("config path has no parent directory");
  return config.parent_path() / "config.write.lock";
}

void record_config_load_failure(const std::filesystem::path& path, std::string message) {
  std::lock_guard lock(state().failure_m);
  state().failure = LoadFailure{path, std::move(message)};
}

void clear_config_load_failure() {
  std::lock_guard lock(state().failure_m);
  state().failure.reset();
}

void refuse_if_config_load_failed() {
  std::lock_guard lock(state().failure_m);
  if (state().failure) throw ov::Error(refusal_message(*state().failure));
}

void save_config(const AppConfig& config, std::string_view category, std::optional<std::string_view> source) {
  if (eval_mode()) throw ov::Error(std::string(kEvalModeRefusal));
  const std::filesystem::path path = ov::config_json_path();
  refuse_if_config_load_failed();

  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      (void)read_config_file(path);
    } catch (const std::exception& e) {
      const std::string error = shown_load_error(ov::error_text(e));
      const std::string shown = ov::json::display_path(path);
      std::fprintf(stderr, "[config] refusing to overwrite unreadable %s: %s\n", shown.c_str(), error.c_str());
      OV_LOG_ERROR("config", "save_config", "Refusing to overwrite unreadable existing config.json at {}: {}", shown,
                   error);
      preserve_corrupt_config(path);
      record_config_load_failure(path, error);
      refuse_if_config_load_failed();
    }
  }
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());

  if (ov::logging::AppLogger* logger = ov::logging::app_logger(); logger != nullptr && logger->would_log("debug")) {
    std::vector<std::string> ids;
    ids.reserve(config.channels.accounts.size());
    for (const ChannelAccountConfig& account : config.channels.accounts) ids.push_back(fmt::format("\"{}\"", account.id));
    OV_LOG_DEBUG("config", "save_config", "Saving config with {} channel account(s): [{}]", ids.size(),
                 fmt::join(ids, ", "));
  }

  snapshot_before_write(path, "config");
  const std::string text = app_config_to_json_text(config);
  const ov::AtomicWriteOutcome outcome = ov::write_secure_file(path, text);
  if (!outcome.published()) outcome.throw_unless_durable();

  publish(config);
  clear_config_load_failure();
  if (auto effects = side_effects()) {
    if (effects->emit_config_changed) effects->emit_config_changed(config, category, source);
    if (effects->fire_config_change_hook) effects->fire_config_change_hook(category, source);
  }
  if (outcome.kind() == ov::AtomicWriteOutcome::Kind::PublishedUnsynced) {
    OV_LOG_WARN("config", "save_config",
                "Config change {}/{} was published, but its final durability barrier failed; runtime state remains "
                "aligned with the published file: {}",
                category, source.value_or(""), outcome.error_text());
  }
}

namespace detail {

void mutate_config_erased(std::string_view category, std::optional<std::string_view> source,
                          const std::function<void(AppConfig&)>& change) {
  ConfigWriteLocks locks;
  // Whatever happens below, the reason must not name a later, unrelated write of this thread.
  struct ClearContext {
    ~ClearContext() { clear_autosave_context(); }
  } clear_context;
  set_autosave_context(category, source.value_or(""));
  AppConfig config = load_config_from_disk();
  clear_config_load_failure();
  change(config);
  save_config(config, category, source);
}

}  // namespace detail

ConfigSnapshot reload_config() {
  State& s = state();
  std::unique_lock mutex_lock(s.write_m);
  if (eval_mode()) {
    mutex_lock.unlock();
    return cached_config();
  }
  mutex_lock.unlock();
  ConfigWriteLocks locks;  // takes the mutex again, then the lock file
  AppConfig config = load_config_from_disk();
  publish(config);
  clear_config_load_failure();
  ConfigSnapshot published = s.snapshot.load();
  if (auto effects = side_effects()) {
    if (effects->emit_config_reloaded) effects->emit_config_reloaded(*published);
  }
  return published;
}

AppConfig load_config_guarded() {
  State& s = state();
  // The process's first load records its own failure: take the snapshot before looking for
  // one, or a file unreadable from the start would pass as the defaults.
  const ConfigSnapshot current = cached_config();
  std::optional<LoadFailure> failure;
  {
    std::lock_guard lock(s.failure_m);
    failure = s.failure;
  }
  if (!failure) return *current;
  {
    std::lock_guard lock(s.retry_m);
    const auto now = std::chrono::steady_clock::now();
    if (s.last_retry && now - *s.last_retry < kGuardedRetryInterval) {
      std::lock_guard failure_lock(s.failure_m);
      if (!s.failure) return *cached_config();
      throw ov::Error(refusal_message(*s.failure));
    }
    s.last_retry = now;
  }
  try {
    AppConfig config = load_config_from_disk();
    OV_LOG_INFO("config", "load", "Recovered config.json after earlier load failure at {}",
                ov::json::display_path(failure->path));
    publish(config);
    clear_config_load_failure();
    return config;
  } catch (const std::exception& e) {
    std::filesystem::path path = failure->path;
    try {
      path = ov::config_json_path();
    } catch (const std::exception&) {
      // keep the recorded path
    }
    const LoadFailure now{path, ov::error_text(e)};  // without quoted values (load_config_from_disk)
    record_config_load_failure(now.path, now.message);
    OV_LOG_ERROR("config", "load", "config.json is still unreadable at {}: {}", ov::json::display_path(now.path),
                 now.message);
    throw ov::Error(refusal_message(now));
  }
}

void register_config_side_effects(ConfigSideEffects effects) {
  std::lock_guard lock(state().effects_m);
  if (state().effects) {
    std::fputs("[FATAL] config side effects already registered\n", stderr);
    ov::fatal("config side effects already registered");
  }
  state().effects = std::make_shared<const ConfigSideEffects>(std::move(effects));
}

namespace detail {

void reset_config_state_for_testing() {
  State& s = state();
  std::scoped_lock lock(s.first_load_m, s.write_m);
  store_snapshot(nullptr);
  clear_config_load_failure();
  {
    std::lock_guard retry(s.retry_m);
    s.last_retry.reset();
  }
  std::lock_guard effects(s.effects_m);
  s.effects.reset();
}

ScopedConfigLockTimeoutForTesting::ScopedConfigLockTimeoutForTesting(std::chrono::milliseconds timeout)
    : previous_(state().lock_timeout_ms.exchange(timeout.count())) {}

ScopedConfigLockTimeoutForTesting::~ScopedConfigLockTimeoutForTesting() {
  state().lock_timeout_ms.store(previous_.count());
}

}  // namespace detail
}  // namespace ov::core
