#include "ov/core/chat_engine/turn_model_chain.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ov/core/agent/agent_config.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"

namespace ov::core::chat_engine {

namespace {

bool model_chain_contains(const std::vector<ActiveModel>& chain, const ActiveModel& model) {
  return std::find(chain.begin(), chain.end(), model) != chain.end();
}

// A reference that parses and names an available model of the snapshot.
std::optional<ActiveModel> model_chain_usable(std::string_view reference, const AppConfig& snapshot) {
  std::optional<ActiveModel> model = parse_model_ref(reference);
  if (model && model_available(snapshot.providers, *model)) return model;
  return std::nullopt;
}

}  // namespace

std::optional<ActiveModel> parse_model_ref(std::string_view text) {
  const std::size_t sep = text.find("::");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view provider_id = text.substr(0, sep);
  const std::string_view model_id = text.substr(sep + 2);
  if (provider_id.empty() || model_id.empty() || model_id.find("::") != std::string_view::npos) return std::nullopt;
  return ActiveModel{std::string(provider_id), std::string(model_id)};
}

bool model_available(std::span<const ProviderConfig> providers, const ActiveModel& model) {
  return std::any_of(providers.begin(), providers.end(), [&](const ProviderConfig& p) {
    return p.enabled && p.id == model.provider_id && p.find_model(model.model_id) != nullptr;
  });
}

ProviderCredentialLease lease_provider_credentials() {
  ProviderCredentialLease lease;
  lease.snapshot = cached_config();
  lease.providers = lease.snapshot->providers;
  lease.config_revision = providers_config_digest(lease.providers);
  return lease;
}

TurnModelSelection take_model_selection(TurnRequest& request) {
  if (!request.model_selection) throw rejected_turn("turn submission has no model-selection capability");
  TurnModelSelection selection = std::move(*request.model_selection);
  request.model_selection.reset();
  return selection;
}

TurnModelSelection apply_eval_model_pin(TurnModelSelection selection, const std::optional<std::string>& pin) {
  if (!pin) return selection;
  if (std::holds_alternative<IsolatedModelChain>(selection)) {
    throw rejected_turn("production evaluation Session cannot bypass configured model admission");
  }
  const auto& configured = std::get<ConfiguredModelSelection>(selection);
  if (configured.preference && *configured.preference != *pin) {
    throw rejected_turn("turn model preference conflicts with the registered evaluation Session", {.mismatch = true});
  }
  return ConfiguredModelSelection{.preference = *pin, .strict = true};
}

std::vector<ActiveModel> resolve_model_routing(const std::optional<std::string>& preference,
                                               const AgentModelConfig& chain, const AppConfig& snapshot) {
  std::vector<ActiveModel> out;
  std::optional<ActiveModel> primary;
  if (preference) primary = model_chain_usable(*preference, snapshot);
  if (!primary && chain.primary) primary = model_chain_usable(*chain.primary, snapshot);
  if (!primary && snapshot.active_model && model_available(snapshot.providers, *snapshot.active_model)) {
    primary = snapshot.active_model;
  }
  if (primary) out.push_back(*primary);

  const auto join = [&](const ActiveModel& candidate) {
    if (model_available(snapshot.providers, candidate) && !model_chain_contains(out, candidate)) out.push_back(candidate);
  };
  if (!chain.fallbacks.empty()) {
    for (const std::string& reference : chain.fallbacks) {
      if (std::optional<ActiveModel> model = parse_model_ref(reference)) join(*model);
    }
  } else {
    for (const ActiveModel& model : snapshot.fallback_models) join(model);
  }
  // Without a primary candidate the first fallback that joined is already first.
  if (out.empty()) {
    for (const ProviderConfig& provider : snapshot.providers) {
      if (provider.enabled && !provider.models.empty()) {
        out.push_back(ActiveModel{provider.id, provider.models.front().id});
        break;
      }
    }
  }
  return out;
}

std::vector<ActiveModel> resolve_turn_model_chain(std::string_view agent_id, const std::optional<std::string>& preference,
                                                  bool strict, const AppConfig& snapshot) {
  if (strict) {
    if (!preference) throw rejected_turn("strict model preference is empty", {.mismatch = true});
    if (!model_chain_usable(*preference, snapshot)) {
      throw rejected_turn(
          fmt::format("selected model override is unavailable: {}; choose an enabled provider and model", *preference),
          {.mismatch = true});
    }
  }
  AgentModelConfig agent_chain;
  try {
    agent_chain = load_agent_config(agent_id).model;
  } catch (const std::exception&) {
    // An agent whose definition cannot be loaded routes as one without a chain of its own.
  }
  return resolve_model_routing(preference, agent_chain, snapshot);
}

void fix_turn_model_chain(TurnRequest& request, const TurnModelSelection& selection) {
  std::vector<ActiveModel> chain;
  if (const auto* isolated = std::get_if<IsolatedModelChain>(&selection)) {
    if (request.source != ChatSource::Eval) {
      throw rejected_turn("isolated evaluation model chains are forbidden for production turns");
    }
    chain = isolated->chain;
  } else {
    const auto& configured = std::get<ConfiguredModelSelection>(selection);
    if (request.source == ChatSource::Eval) throw rejected_turn("evaluation turns require an isolated model chain");
    if (!request.routing_snapshot) throw rejected_turn("production turn has no immutable routing-config snapshot");
    chain = resolve_turn_model_chain(request.agent_id, configured.preference, configured.strict, *request.routing_snapshot);
  }
  if (chain.empty()) throw rejected_turn("no model configured; add an enabled provider and select an active model");
  request.model_chain = std::move(chain);
}

void check_credential_lease(const TurnRequest& request) {
  const ProviderCredentialLease& lease = request.credential_lease;
  if (std::all_of(lease.config_revision.begin(), lease.config_revision.end(), [](std::uint8_t b) { return b == 0; })) {
    throw rejected_turn("provider credential lease has no immutable config revision");
  }
  for (const ActiveModel& entry : request.model_chain) {
    const ProviderConfig* match = nullptr;
    std::size_t matches = 0;
    for (const ProviderConfig& provider : lease.providers) {
      if (provider.id != entry.provider_id) continue;
      ++matches;
      match = &provider;
    }
    if (matches == 0) {
      throw rejected_turn(
          fmt::format("model chain references provider {} outside the admitted config snapshot", entry.provider_id));
    }
    if (matches > 1) {
      throw rejected_turn(fmt::format("provider {} is ambiguous in the admitted config snapshot", entry.provider_id));
    }
    if (!match->enabled) {
      throw rejected_turn(fmt::format("provider {} was disabled in the admitted config snapshot", entry.provider_id));
    }
  }
}

bool chain_is_codex_only(const TurnRequest& request) {
  if (request.model_chain.empty()) return false;
  return std::all_of(request.model_chain.begin(), request.model_chain.end(), [&](const ActiveModel& entry) {
    const ProviderConfig* provider = find_provider(request.credential_lease.providers, entry.provider_id);
    return provider != nullptr && provider->api_type == ApiType::Codex;
  });
}

}  // namespace ov::core::chat_engine
