// ov/core/user/user_config.hpp: the user profile, kept apart from config.json in user.json
// in the data directory.
//
// Readers call load_user_config each time (nothing is cached) and get the file's current
// content, or the default profile when there is no file. Changes go through
// mutate_user_config (or the settings tool's update_user_profile), which serialises
// read-modify-write cycles within the process (a mutex) and across processes (the lock file
// user.write.lock beside user.json), so two concurrent updates both land:
//
//   ov::core::mutate_user_config("user", "skill", [](ov::core::UserConfig& u) { u.weather_city = "Oslo"; });
//
// Each save copies the old file to the autosave directory (kind "user"), writes the new one
// atomically with mode 0600 (the profile holds the remote server's owner token) and emits
// "config:changed" with {"category": "user"}.
//
// Thread safety: every function may be called from any thread; the write functions block for
// file I/O and up to kConfigLockTimeout for the lock file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

// The profile; the 22 keys are written in this order (also the order of the array form).
struct UserConfig {
  std::optional<std::string> name;                  // "name"
  std::optional<std::string> avatar;                // "avatar"
  std::optional<std::string> gender;                // "gender"
  std::optional<std::string> birthday;              // "birthday"
  std::optional<std::string> role;                  // "role"
  std::optional<std::string> timezone;              // "timezone"
  std::optional<std::string> language;              // "language"
  std::optional<std::string> ai_experience;         // "aiExperience"
  std::optional<std::string> response_style;        // "responseStyle"
  std::optional<std::string> custom_info;           // "customInfo"
  bool auto_send_pending = false;                   // "autoSendPending"
  bool auto_expand_thinking = true;                 // "autoExpandThinking"
  bool auto_collapse_completed_turns = true;        // "autoCollapseCompletedTurns"
  bool enter_to_send = true;                        // "enterToSend"
  std::optional<std::string> chat_display_mode;     // "chatDisplayMode"
  std::optional<std::string> server_mode;           // "serverMode"
  std::optional<std::string> remote_server_url;     // "remoteServerUrl"
  std::optional<std::string> remote_api_key;        // "remoteApiKey": a credential, never shown
  bool weather_enabled = true;                      // "weatherEnabled"
  std::optional<std::string> weather_city;          // "weatherCity"
  std::optional<double> weather_latitude;           // "weatherLatitude"
  std::optional<double> weather_longitude;          // "weatherLongitude"
  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

// Every key written; an absent value (and a non-finite number) as null.
void to_json(nlohmann::ordered_json& out, const UserConfig& value);
// An object by keys (unknown keys skipped, a repeated key refused with "duplicate field
// `k`", missing keys default, null for an optional field means absent) or an array by
// position (missing trailing elements default). Anything else, or a wrong type, fails.
void from_json(const nlohmann::json& in, UserConfig& value);

// The file form: two-space indentation, no trailing line break.
std::string serialize_user_config(const UserConfig& profile);

// The profile in user.json, or the default profile when the file does not exist. Throws when
// the data directory cannot be found or the file cannot be read or parsed (a byte-order mark
// is not skipped); the file is never touched.
UserConfig load_user_config();

// Writes the whole profile: parent directories created, autosave copy of the old file
// (taking this thread's autosave context), atomic owner-only write, then
// emit_user_config_changed. A write whose final directory flush failed still counts as done
// (a warning is logged). On failure the old file stays, nothing is emitted and the error is
// thrown. Does not take the profile's write locks: read-modify-write callers use
// mutate_user_config.
void save_user_config(const UserConfig& profile);

// Emits "config:changed" with {"category": "user"} when the event bus exists.
void emit_user_config_changed();

// <directory of user.json>/user.write.lock.
std::filesystem::path user_write_lock_path();

// Read-modify-write of the profile under the process mutex, then user.write.lock (lock
// order: mutex first; polled every kConfigLockRetryInterval, given up after
// kConfigLockTimeout with "timed out waiting for the user profile write lock"). Loads the
// file, runs `change` (an exception from it abandons the write and propagates), sets the
// autosave context (category, source) and saves. Returns the saved profile. `change` must
// not call mutate_user_config.
UserConfig mutate_user_config(std::string_view category, std::string_view source,
                              const std::function<void(UserConfig&)>& change);

// The settings tool's update of the category "user" with a JSON patch: refuses a patch
// object holding "remoteApiKey" (the owner token) before reading anything; merges the patch
// into the profile's object form (objects key by key, anything else replaces, null
// included), reads the result back as a profile (a wrong type fails and nothing is written),
// saves it with autosave context ("user", "skill"), runs the weather refresh hook when a
// weather key was patched, and answers the pretty-printed {"category": "user", "updated":
// true, "settings": <profile without remoteApiKey>}.
std::string update_user_profile(const nlohmann::json& patch);

// The profile's object form (field order) without "remoteApiKey", for showing it.
nlohmann::ordered_json user_profile_for_display(const UserConfig& profile);

// Appends "- <label>: <value>" to `lines` when `value` is present and not empty.
void profile_prompt_line(std::vector<std::string>& lines, std::string_view label,
                         const std::optional<std::string>& value);

// The callback that refreshes cached weather after a change of the weather location.
// Registered once by the weather feature; a second registration is refused (false). Its
// failure never fails a profile update (it is logged).
bool register_weather_refresh_hook(std::function<void()> hook);

namespace detail {
// Test support: forget the registered weather refresh hook.
void reset_weather_refresh_hook_for_testing();
}  // namespace detail

}  // namespace ov::core
