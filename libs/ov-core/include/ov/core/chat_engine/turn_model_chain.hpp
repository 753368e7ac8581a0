// ov/core/chat_engine/turn_model_chain.hpp: how admission fixes the model chain of a turn —
// once, from immutable snapshots, never re-read while the turn runs.
//
//   ProviderCredentialLease lease = lease_provider_credentials();   // at submission
//   ...                                                            // in admission:
//   TurnModelSelection selection = take_model_selection(request);   // the slot is empty now
//   selection = apply_eval_model_pin(std::move(selection), pin);
//   fix_turn_model_chain(request, selection);
//   if (pin) request.model_chain.resize(1);
//   check_credential_lease(request);
//
// Every refusal is a ChatTurnError of kind `rejected`; the request's chain keeps what it held
// before the failing step.
// Thread safety: plain functions over values; lease_provider_credentials reads the process
// configuration snapshot without locking.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/chat_engine/turn_admission.hpp"
#include "ov/core/config/model_selection.hpp"
#include "ov/core/config/provider_config.hpp"

namespace ov::core {
struct AgentModelConfig;
struct AppConfig;
}  // namespace ov::core

namespace ov::core::chat_engine {

// A model reference "provider::model": split on every "::"; exactly two non-empty parts give
// a model, anything else ("a::b::c", "::b", "a::", "ab") nothing.
std::optional<ActiveModel> parse_model_ref(std::string_view text);

// Whether an enabled provider of `providers` with the model's provider id has that model.
bool model_available(std::span<const ProviderConfig> providers, const ActiveModel& model);

// The current configuration's provider list (credentials included), the snapshot it was
// copied from and the BLAKE3 digest of its JSON text, all of one configuration state.
ProviderCredentialLease lease_provider_credentials();

// Takes the request's model selection, leaving the slot empty. An empty slot is refused with
// "turn submission has no model-selection capability".
TurnModelSelection take_model_selection(TurnRequest& request);

// Applies the model pin of a session registered for evaluation ("provider::model"; nullopt
// when there is none). Refusals: "production evaluation Session cannot bypass configured
// model admission" (an isolated chain), "turn model preference conflicts with the registered
// evaluation Session" (mismatch; a different preference).
TurnModelSelection apply_eval_model_pin(TurnModelSelection selection, const std::optional<std::string>& pin);

// The chain of a production turn: the preference (strict: must be usable), the agent's
// primary, the snapshot's active model; then the agent's fallbacks (or, when it has none, the
// snapshot's), each usable and listed once; else the first enabled provider with models.
// Refusals: "strict model preference is empty" and "selected model override is unavailable:
// <preference>; choose an enabled provider and model" (both mismatch). An agent definition
// that cannot be loaded counts as one without a chain.
std::vector<ActiveModel> resolve_turn_model_chain(std::string_view agent_id, const std::optional<std::string>& preference,
                                                  bool strict, const AppConfig& snapshot);

// The routing of `preference` and the agent's `chain` over `snapshot`, flattened primary
// first (the rules of resolve_turn_model_chain without the strict checks).
std::vector<ActiveModel> resolve_model_routing(const std::optional<std::string>& preference,
                                               const AgentModelConfig& chain, const AppConfig& snapshot);

// Writes the turn's chain into `request` from `selection`. Refusals: "isolated evaluation
// model chains are forbidden for production turns", "evaluation turns require an isolated
// model chain", "production turn has no immutable routing-config snapshot", those of
// resolve_turn_model_chain, and "no model configured; add an enabled provider and select an
// active model" for an empty chain.
void fix_turn_model_chain(TurnRequest& request, const TurnModelSelection& selection);

// Checks the chain against the lease: "provider credential lease has no immutable config
// revision", then per entry "model chain references provider <id> outside the admitted config
// snapshot", "provider <id> is ambiguous in the admitted config snapshot", "provider <id> was
// disabled in the admitted config snapshot".
void check_credential_lease(const TurnRequest& request);

// True when the chain is non-empty and every entry's provider (by id in the lease) has api
// type "codex"; false otherwise, also when a provider is not found.
bool chain_is_codex_only(const TurnRequest& request);

}  // namespace ov::core::chat_engine
