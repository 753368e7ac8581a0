// ov/agent_runtime/engine/model_chain.hpp: the walk over a turn's model chain — the primary
// model first, then each fallback, one restart of the whole chain after a time-out or an
// unexplained failure — that ends with a reply or with the failure record of the turn.
//
//   ModelChainInput input{.chain = params.model_chain, .providers = providers, .session_id = sid,
//                         .cancel = cancel, .durability = coordinator.get(),
//                         .make_pass_runner = [&](const ChainEntry& e, std::optional<std::string> fallback) {...},
//                         .emit_event = [&](const nlohmann::json& event) {...}};
//   ModelChainResult r = run_model_chain(input);
//
// Each entry gets one model attempt (model_attempt.hpp) with the chain's retry policy and
// notifiers: every retry, rotation, fallback and chain restart is sent through `emit_event`
// (objects with sorted keys) and written to the application log (category "provider"). No
// retry, rotation or restart happens once the turn's durable stream has seen a tool call or
// result, and no later entry is tried once it has seen one that is not replay-safe.
//
// Errors: none escape; an exhausted chain ends in the ChainFailure of the failed-turn
// finalisation (failed_turn.hpp), which classifies it.
// Thread safety: runs on the turn's thread; `emit_event` is called there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/engine/failed_turn.hpp"
#include "ov/agent_runtime/engine/failover_reason.hpp"
#include "ov/agent_runtime/engine/model_attempt.hpp"
#include "ov/core/config/model_selection.hpp"
#include "ov/core/config/provider_config.hpp"

namespace ov::core::chat_engine {
class TurnDurabilitySink;
}  // namespace ov::core::chat_engine

namespace ov::agent_runtime::engine {

// The display label of an entry: the provider's name, " / " and the model id (the provider
// id in place of the name when the provider is not configured).
std::string chain_entry_label(const core::ActiveModel& model, const std::vector<core::ProviderConfig>& providers);

// The chain's reply: the pass that answered and the entry it ran on.
struct ChainReply {
  PassReply reply;
  ChainEntry entry;
};

using ModelChainResult = std::variant<ChainReply, ChainFailure>;

struct ModelChainTiming {
  std::uint64_t restart_base_ms = 4000;
  std::uint64_t restart_cap_ms = 10000;
  ModelAttemptTiming attempt;
};

struct ModelChainInput {
  std::vector<core::ActiveModel> chain;  // at least one entry
  std::vector<core::ProviderConfig> providers;
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  // The turn's durable stream; its tool-activity flags gate retries, fallbacks and restarts.
  // Null: no tool activity is known.
  const core::chat_engine::TurnDurabilitySink* durability = nullptr;
  // The runner of one pass on `entry`; `fallback_event` is the pending "model_fallback" event
  // (JSON text) that the pass sends after its initial-context commit.
  std::function<AttemptPassRunner(const ChainEntry& entry, std::optional<std::string> fallback_event)>
      make_pass_runner;
  // Sends one stream event of the turn to its clients.
  std::function<void(const nlohmann::json& event)> emit_event;
  core::RetryPolicy policy = default_model_retry_policy();
  ModelChainTiming timing;
  bool skip_pre_final_barrier = false;
};

ModelChainResult run_model_chain(const ModelChainInput& input);

inline constexpr std::string_view kChatCancelledText = "chat cancelled by caller";

}  // namespace ov::agent_runtime::engine
