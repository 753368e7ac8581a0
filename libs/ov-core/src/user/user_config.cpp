#include "ov/core/user/user_config.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ov/base/atomic_file.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/core/config/autosave.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/events/event_bus.hpp"

namespace ov::core {
namespace {

using ov::json::Ordered;
using ov::json::Value;

constexpr std::array<std::string_view, 22> kUserConfigFields = {
    "name",          "avatar",           "gender",
    "birthday",      "role",             "timezone",
    "language",      "aiExperience",     "responseStyle",
    "customInfo",    "autoSendPending",  "autoExpandThinking",
    "autoCollapseCompletedTurns",        "enterToSend",
    "chatDisplayMode", "serverMode",     "remoteServerUrl",
    "remoteApiKey",  "weatherEnabled",   "weatherCity",
    "weatherLatitude", "weatherLongitude",
};

constexpr std::string_view kOwnerTokenKey = "remoteApiKey";

constexpr std::array<std::string_view, 8> kWeatherKeys = {
    "weather_enabled",  "weatherEnabled",  "weather_city",      "weatherCity",
    "weather_latitude", "weatherLatitude", "weather_longitude", "weatherLongitude",
};

template <class T>
void put_nullable(Ordered& out, std::string_view key, const std::optional<T>& value) {
  if (value.has_value()) {
    out[std::string(key)] = *value;
  } else {
    out[std::string(key)] = nullptr;
  }
}

// Serialises profile read-modify-write cycles in this process; user.write.lock does the
// same across processes. Lock order: this mutex, then the lock file.
std::mutex& profile_write_mutex() {
  static std::mutex m;
  return m;
}

ov::LockFile acquire_profile_lock_file() {
  return ov::lock_file_waiting(user_write_lock_path(), kConfigLockTimeout, kConfigLockRetryInterval,
                               "timed out waiting for the user profile write lock");
}

// Object members are merged key by key, recursively; any other patch value (null included)
// replaces the target.
void deep_merge(Value& target, const Value& patch) {
  if (target.is_object() && patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      auto existing = target.find(it.key());
      if (existing == target.end()) {
        target[it.key()] = it.value();
      } else {
        deep_merge(*existing, it.value());
      }
    }
  } else {
    target = patch;
  }
}

struct WeatherHookSlot {
  std::mutex m;
  std::function<void()> hook;  // guarded by m
};
WeatherHookSlot& weather_hook_slot() {
  static WeatherHookSlot slot;
  return slot;
}

void run_weather_refresh_hook() {
  std::function<void()> hook;
  {
    const std::lock_guard lock(weather_hook_slot().m);
    hook = weather_hook_slot().hook;
  }
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    OV_LOG_WARN("config", "update_user_profile", "Weather refresh after a profile change failed: {}",
                ov::error_text(e));
  }
}

}  // namespace

void to_json(Ordered& out, const UserConfig& value) {
  put_nullable(out, "name", value.name);
  put_nullable(out, "avatar", value.avatar);
  put_nullable(out, "gender", value.gender);
  put_nullable(out, "birthday", value.birthday);
  put_nullable(out, "role", value.role);
  put_nullable(out, "timezone", value.timezone);
  put_nullable(out, "language", value.language);
  put_nullable(out, "aiExperience", value.ai_experience);
  put_nullable(out, "responseStyle", value.response_style);
  put_nullable(out, "customInfo", value.custom_info);
  out["autoSendPending"] = value.auto_send_pending;
  out["autoExpandThinking"] = value.auto_expand_thinking;
  out["autoCollapseCompletedTurns"] = value.auto_collapse_completed_turns;
  out["enterToSend"] = value.enter_to_send;
  put_nullable(out, "chatDisplayMode", value.chat_display_mode);
  put_nullable(out, "serverMode", value.server_mode);
  put_nullable(out, "remoteServerUrl", value.remote_server_url);
  put_nullable(out, "remoteApiKey", value.remote_api_key);
  out["weatherEnabled"] = value.weather_enabled;
  put_nullable(out, "weatherCity", value.weather_city);
  // The writer turns a non-finite number into null, which reads back as absent.
  put_nullable(out, "weatherLatitude", value.weather_latitude);
  put_nullable(out, "weatherLongitude", value.weather_longitude);
}

void from_json(const Value& in, UserConfig& value) {
  ov::json::ObjectReader r(in, "UserConfig", std::span<const std::string_view>(kUserConfigFields));
  r.allow_unknown_fields();
  r.optional("name", value.name);
  r.optional("avatar", value.avatar);
  r.optional("gender", value.gender);
  r.optional("birthday", value.birthday);
  r.optional("role", value.role);
  r.optional("timezone", value.timezone);
  r.optional("language", value.language);
  r.optional("aiExperience", value.ai_experience);
  r.optional("responseStyle", value.response_style);
  r.optional("customInfo", value.custom_info);
  r.optional("autoSendPending", value.auto_send_pending, false);
  r.optional("autoExpandThinking", value.auto_expand_thinking, true);
  r.optional("autoCollapseCompletedTurns", value.auto_collapse_completed_turns, true);
  r.optional("enterToSend", value.enter_to_send, true);
  r.optional("chatDisplayMode", value.chat_display_mode);
  r.optional("serverMode", value.server_mode);
  r.optional("remoteServerUrl", value.remote_server_url);
  r.optional("remoteApiKey", value.remote_api_key);
  r.optional("weatherEnabled", value.weather_enabled, true);
  r.optional("weatherCity", value.weather_city);
  r.optional("weatherLatitude", value.weather_latitude);
  r.optional("weatherLongitude", value.weather_longitude);
  r.finish();
}

std::string serialize_user_config(const UserConfig& profile) {
  Ordered out = Ordered::object();
  to_json(out, profile);
  return ov::json::dump_pretty(out);
}

UserConfig load_user_config() {
  const std::filesystem::path path = ov::user_config_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) throw ov::Error(fmt::format("Cannot check {}: {}", ov::json::display_path(path), ec.message()));
    return UserConfig{};
  }
  return ov::json::read_file_as<UserConfig>(path);
}

void emit_user_config_changed() { emit_event("config:changed", Value{{"category", "user"}}); }

void save_user_config(const UserConfig& profile) {
  const std::filesystem::path path = ov::user_config_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    throw ov::Error(
        fmt::format("Cannot create directory '{}': {}", ov::json::display_path(path.parent_path()), ec.message()));
  }
  snapshot_before_write(path, "user");
  const ov::AtomicWriteOutcome outcome = ov::write_secure_file(path, serialize_user_config(profile));
  switch (outcome.kind()) {
    case ov::AtomicWriteOutcome::Kind::Durable:
      emit_user_config_changed();
      return;
    case ov::AtomicWriteOutcome::Kind::PublishedUnsynced:
      emit_user_config_changed();
      OV_LOG_WARN("config", "save_user_config",
                  "User config was published, but its final durability barrier failed; clients were notified for "
                  "the published state: {}",
                  outcome.error_text());
      return;
    case ov::AtomicWriteOutcome::Kind::Failed:
      outcome.throw_unless_durable();
  }
}

std::filesystem::path user_write_lock_path() { return ov::user_config_path().parent_path() / "user.write.lock"; }

UserConfig mutate_user_config(std::string_view category, std::string_view source,
                              const std::function<void(UserConfig&)>& change) {
  const std::lock_guard mutex_lock(profile_write_mutex());
  const ov::LockFile file_lock = acquire_profile_lock_file();
  UserConfig profile = load_user_config();
  change(profile);
  set_autosave_context(category, source);
  try {
    save_user_config(profile);
  } catch (...) {
    clear_autosave_context();
    throw;
  }
  clear_autosave_context();
  return profile;
}

Ordered user_profile_for_display(const UserConfig& profile) {
  Ordered out = Ordered::object();
  to_json(out, profile);
  out.erase(std::string(kOwnerTokenKey));
  return out;
}

std::string update_user_profile(const Value& patch) {
  // A patch of another shape would replace the whole profile, owner token included, and an
  // array would even be read by position; only an object merges key by key.
  if (!patch.is_object()) throw ov::Error("user settings must be a JSON object");
  if (patch.contains(std::string(kOwnerTokenKey))) {
    throw ov::Error(fmt::format(
        "user.{} cannot be modified through this tool because it contains an Owner Token. Change it in Settings → "
        "Server.",
        kOwnerTokenKey));
  }
  const UserConfig updated = mutate_user_config("user", "skill", [&](UserConfig& profile) {
    Ordered ordered = Ordered::object();
    to_json(ordered, profile);
    Value merged = ov::json::parse(ov::json::dump(ordered));
    deep_merge(merged, patch);
    profile = ov::json::from_value<UserConfig>(merged);
  });

  for (std::string_view key : kWeatherKeys) {
    if (patch.contains(std::string(key))) {
      run_weather_refresh_hook();
      break;
    }
  }

  Ordered answer = Ordered::object();
  answer["category"] = "user";
  answer["updated"] = true;
  answer["settings"] = user_profile_for_display(updated);
  return ov::json::dump_pretty(answer);
}

void profile_prompt_line(std::vector<std::string>& lines, std::string_view label,
                         const std::optional<std::string>& value) {
  if (value.has_value() && !value->empty()) lines.push_back(fmt::format("- {}: {}", label, *value));
}

bool register_weather_refresh_hook(std::function<void()> hook) {
  const std::lock_guard lock(weather_hook_slot().m);
  if (weather_hook_slot().hook) return false;
  weather_hook_slot().hook = std::move(hook);
  return true;
}

namespace detail {
void reset_weather_refresh_hook_for_testing() {
  const std::lock_guard lock(weather_hook_slot().m);
  weather_hook_slot().hook = nullptr;
}
}  // namespace detail

}  // namespace ov::core
