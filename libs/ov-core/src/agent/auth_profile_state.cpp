#include "ov/core/agent/auth_profile_state.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "ov/core/agent/assistant_agent.hpp"

namespace ov::core {
namespace {

using AuthProfileClock = std::chrono::steady_clock;

struct AuthProfileStates {
  std::mutex m;
  // (provider id, profile id) -> when the profile last failed.
  std::map<std::pair<std::string, std::string>, AuthProfileClock::time_point> failed_at;  // guarded by m
  // (provider id, session id) -> the profile that answered last.
  std::map<std::pair<std::string, std::string>, std::string> preferred;  // guarded by m
};

AuthProfileStates& auth_profile_states() {
  static AuthProfileStates states;
  return states;
}

// When the profile's failure mark still holds, the time it was set.
std::optional<AuthProfileClock::time_point> auth_profile_cooling_since(AuthProfileStates& states,
                                                                       const std::string& provider_id,
                                                                       const std::string& profile_id,
                                                                       AuthProfileClock::time_point now) {
  const auto it = states.failed_at.find({provider_id, profile_id});
  if (it == states.failed_at.end()) return std::nullopt;
  if (now - it->second >= kAuthProfileFailureCooldown) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<AuthProfile> effective_auth_profiles(const ProviderConfig& provider) {
  if (!provider.auth_profiles.empty()) return provider.auth_profiles;
  return usable_auth_profiles(provider);
}

std::optional<AuthProfile> select_auth_profile(const ProviderConfig& provider, std::string_view session_id) {
  const std::vector<AuthProfile> usable = usable_auth_profiles(provider);
  if (usable.empty()) return std::nullopt;
  AuthProfileStates& states = auth_profile_states();
  std::lock_guard lock(states.m);
  const auto now = AuthProfileClock::now();
  const auto pref = states.preferred.find({provider.id, std::string(session_id)});
  if (pref != states.preferred.end()) {
    for (const AuthProfile& p : usable) {
      if (p.id == pref->second && !auth_profile_cooling_since(states, provider.id, p.id, now)) return p;
    }
  }
  const AuthProfile* oldest = nullptr;
  AuthProfileClock::time_point oldest_at = AuthProfileClock::time_point::max();
  for (const AuthProfile& p : usable) {
    const auto since = auth_profile_cooling_since(states, provider.id, p.id, now);
    if (!since) return p;
    if (*since < oldest_at) {
      oldest_at = *since;
      oldest = &p;
    }
  }
  return *oldest;
}

std::optional<AuthProfile> next_auth_profile(const ProviderConfig& provider, const std::vector<std::string>& tried) {
  const std::vector<AuthProfile> usable = usable_auth_profiles(provider);
  AuthProfileStates& states = auth_profile_states();
  std::lock_guard lock(states.m);
  const auto now = AuthProfileClock::now();
  for (const AuthProfile& p : usable) {
    if (std::find(tried.begin(), tried.end(), p.id) != tried.end()) continue;
    if (auth_profile_cooling_since(states, provider.id, p.id, now)) continue;
    return p;
  }
  return std::nullopt;
}

void mark_auth_profile_failed(const ProviderConfig& provider, std::string_view profile_id, FailureKind reason) {
  (void)reason;  // every reason cools the profile down alike
  AuthProfileStates& states = auth_profile_states();
  std::lock_guard lock(states.m);
  states.failed_at[{provider.id, std::string(profile_id)}] = AuthProfileClock::now();
}

void mark_auth_profile_good(const ProviderConfig& provider, std::string_view profile_id) {
  AuthProfileStates& states = auth_profile_states();
  std::lock_guard lock(states.m);
  states.failed_at.erase({provider.id, std::string(profile_id)});
}

void remember_good_auth_profile(const ProviderConfig& provider, std::string_view session_id,
                                std::string_view profile_id) {
  AuthProfileStates& states = auth_profile_states();
  std::lock_guard lock(states.m);
  states.preferred[{provider.id, std::string(session_id)}] = std::string(profile_id);
}

std::string auth_profile_label(const AuthProfile& profile) {
  return profile.label.empty() ? profile.id : profile.label;
}

}  // namespace ov::core
