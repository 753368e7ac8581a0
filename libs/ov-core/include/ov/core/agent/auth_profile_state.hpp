// ov/core/agent/auth_profile_state.hpp: the process-wide state of providers' auth profiles —
// which profile failed lately and which one answered last for a session — shared by every
// turn of the process.
//
//   std::optional<AuthProfile> p = select_auth_profile(provider, session_id);
//   ... the call fails with a rate limit ...
//   mark_auth_profile_failed(provider, p->id, FailureKind::RateLimit);
//   std::optional<AuthProfile> next = next_auth_profile(provider, {p->id});
//   ... it answers ...
//   mark_auth_profile_good(provider, next->id);
//   remember_good_auth_profile(provider, session_id, next->id);
//
// A failure mark cools down after kAuthProfileFailureCooldown; a later success clears it.
// Thread safety: every function may be called from any thread; one mutex guards the state,
// held only for the lookup or update.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/config/provider_config.hpp"

namespace ov::core {

inline constexpr std::chrono::seconds kAuthProfileFailureCooldown{60};

// The profiles a provider has, in configured order: every configured one (enabled or not);
// with none configured, the default profile derived from the provider's own key. A provider
// with neither is called without a profile. The usable ones are usable_auth_profiles
// (assistant_agent.hpp).
std::vector<AuthProfile> effective_auth_profiles(const ProviderConfig& provider);

// The profile for a call of `provider` in `session_id`: the session's remembered profile when
// it is usable and not cooling down; else the first usable one not cooling down; else, when
// every usable one is cooling down, the one whose failure is oldest; nothing when the
// provider has no usable profile (also for a provider with no profiles and no key).
std::optional<AuthProfile> select_auth_profile(const ProviderConfig& provider, std::string_view session_id);

// The first usable profile of `provider` whose id is not in `tried` and is not cooling down;
// nothing when there is none.
std::optional<AuthProfile> next_auth_profile(const ProviderConfig& provider, const std::vector<std::string>& tried);

void mark_auth_profile_failed(const ProviderConfig& provider, std::string_view profile_id, FailureKind reason);
void mark_auth_profile_good(const ProviderConfig& provider, std::string_view profile_id);
void remember_good_auth_profile(const ProviderConfig& provider, std::string_view session_id,
                                std::string_view profile_id);

// The label a profile is announced with: its label, else its id.
std::string auth_profile_label(const AuthProfile& profile);

}  // namespace ov::core
