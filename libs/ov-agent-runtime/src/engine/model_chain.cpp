#include "ov/agent_runtime/engine/model_chain.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ov/base/log.hpp"
#include "ov/core/agent/recovery_wait.hpp"
#include "ov/core/chat_engine/turn_durability.hpp"
#include "ov/core/failover/failure_classification.hpp"

namespace ov::agent_runtime::engine {
namespace {

constexpr std::uint32_t kMaxChainRounds = 2;

const core::ProviderConfig* chain_provider_of(const std::vector<core::ProviderConfig>& providers, std::string_view id) {
  const auto it = std::find_if(providers.begin(), providers.end(), [&](const core::ProviderConfig& p) { return p.id == id; });
  return it == providers.end() ? nullptr : &*it;
}

bool chain_saw_tools(const ModelChainInput& input) {
  return input.durability != nullptr && input.durability->saw_tool_activity();
}
bool chain_saw_unreplayable_tools(const ModelChainInput& input) {
  return input.durability != nullptr && input.durability->saw_unreplayable_tool_activity();
}

void chain_emit(const ModelChainInput& input, const nlohmann::json& event) {
  if (input.emit_event) input.emit_event(event);
}

// The notifiers of one entry.
ModelAttemptNotifiers chain_notifiers(const ModelChainInput& input, const ChainEntry& entry) {
  ModelAttemptNotifiers n;
  n.on_retry = [&input, &entry](const std::string& recovery_id, std::uint64_t delay_ms, std::uint32_t retry_no,
                                std::uint32_t limit, FailoverReason reason) {
    OV_LOG_INFO("provider", "retry", "Retrying {}::{} after {} (attempt {}/{}, delay={}ms)", entry.provider_id,
                entry.model_id, failover_reason_display_name(reason), retry_no, limit, delay_ms);
    chain_emit(input, nlohmann::json{{"attempt", retry_no},
                                     {"can_switch_model", entry.can_switch_model},
                                     {"delay_ms", delay_ms},
                                     {"model", entry.label},
                                     {"model_id", entry.model_id},
                                     {"provider_id", entry.provider_id},
                                     {"reason", failover_reason_wire_name(reason)},
                                     {"recovery_id", recovery_id},
                                     {"total", limit},
                                     {"type", "model_retry"}});
  };
  n.on_rotation = [&input, &entry](const std::optional<core::AuthProfile>& from, const core::AuthProfile& to,
                                   FailoverReason reason) {
    const std::string from_label = from ? (from->label.empty() ? from->id : from->label) : std::string();
    const std::string to_label = to.label.empty() ? to.id : to.label;
    OV_LOG_INFO("provider", "failover", "Rotating auth profile for {}::{}: {} -> {} (reason: {})", entry.provider_id,
                entry.model_id, from_label, to_label, failover_reason_display_name(reason));
    chain_emit(input, nlohmann::json{{"from_profile", from_label},
                                     {"model_id", entry.model_id},
                                     {"provider_id", entry.provider_id},
                                     {"reason", failover_reason_wire_name(reason)},
                                     {"to_profile", to_label},
                                     {"type", "profile_rotation"}});
  };
  n.retry_gate = [&input] { return !chain_saw_tools(input); };
  return n;
}

}  // namespace

std::string chain_entry_label(const core::ActiveModel& model, const std::vector<core::ProviderConfig>& providers) {
  const core::ProviderConfig* provider = chain_provider_of(providers, model.provider_id);
  return fmt::format("{} / {}", provider != nullptr ? provider->name : model.provider_id, model.model_id);
}

ModelChainResult run_model_chain(const ModelChainInput& input) {
  const std::vector<core::ActiveModel>& chain = input.chain;
  const auto cancelled = [&] { return input.cancel && input.cancel->load(); };

  // 1. Chain state.
  const std::string primary_label = chain.empty() ? std::string() : chain_entry_label(chain.front(), input.providers);
  std::uint32_t round = 1;
  std::size_t index = 0;
  std::optional<FailoverReason> last_reason;
  std::optional<std::string> last_error;
  std::optional<std::string> overflow_stop;
  bool no_auth_profile = false;
  bool manual_switch = false;
  bool codex_auth_expired = false;

  for (;;) {
    bool exhausted = false;
    // 2. Loop head.
    if (index >= chain.size()) {
      // 12. Chain restart test.
      const bool restart = round < kMaxChainRounds && last_reason &&
                           (*last_reason == FailoverReason::Timeout || *last_reason == FailoverReason::Unknown) &&
                           !overflow_stop && !no_auth_profile && !chain_saw_tools(input) && !cancelled();
      if (!restart) {
        exhausted = true;
      } else {
        // 13. Restart after a wait a client can cut short.
        const std::uint64_t delay = core::retry_backoff_delay(round - 1, input.timing.restart_base_ms,
                                                              input.timing.restart_cap_ms);
        const std::uint32_t next_round = round + 1;
        OV_LOG_INFO("provider", "retry_chain", "Restarting model fallback chain for session {} (round {}/{}, delay={}ms)",
                    input.session_id, next_round, kMaxChainRounds, delay);
        const core::RecoveryWait wait = core::register_recovery_wait();
        chain_emit(input, nlohmann::json{{"attempt", next_round},
                                         {"can_switch_model", false},
                                         {"delay_ms", delay},
                                         {"reason", failover_reason_json(last_reason)},
                                         {"recovery_id", wait.id()},
                                         {"total", kMaxChainRounds},
                                         {"type", "model_chain_retry"}});
        if (core::wait_for_recovery(std::chrono::milliseconds(delay), wait.control(), input.cancel.get()) ==
            core::RecoveryWaitResult::Cancelled) {
          last_reason.reset();
          last_error = std::string(kChatCancelledText);
          exhausted = true;
        } else {
          round = next_round;
          index = 0;
          continue;
        }
      }
    }

    if (!exhausted) {
      // 3. The entry starts.
      manual_switch = false;
      if (cancelled()) {
        last_error = std::string(kChatCancelledText);
        exhausted = true;
      }
    }

    if (!exhausted) {
      const core::ActiveModel& model = chain[index];
      // 4. A provider that is not configured.
      const core::ProviderConfig* provider = chain_provider_of(input.providers, model.provider_id);
      if (provider == nullptr) {
        last_error = fmt::format("Provider not found: {} for model {}", model.provider_id, model.model_id);
        if (!last_reason || (*last_reason != FailoverReason::Timeout && *last_reason != FailoverReason::ContextOverflow &&
                             *last_reason != FailoverReason::Unknown)) {
          last_reason = FailoverReason::ModelNotFound;
        }
        ++index;
        continue;
      }

      // 6. The entry's values.
      ChainEntry entry{.provider = *provider,
                       .provider_id = model.provider_id,
                       .model_id = model.model_id,
                       .label = chain_entry_label(model, input.providers),
                       .can_switch_model = false};
      for (std::size_t later = index + 1; later < chain.size(); ++later) {
        if (chain_provider_of(input.providers, chain[later].provider_id) != nullptr) entry.can_switch_model = true;
      }

      // 5. A fallback announces itself after each of its initial-context commits.
      std::optional<std::string> fallback_event;
      if (index > 0) {
        const FailoverReason reason =
            last_reason ? *last_reason
                        : (last_error ? core::failover::classify_eval_model_failure(*last_error) : FailoverReason::Unknown);
        fallback_event = nlohmann::json{{"attempt", index + 1},
                                        {"error", last_error.value_or("")},
                                        {"from_model", primary_label},
                                        {"model", entry.label},
                                        {"model_id", entry.model_id},
                                        {"provider_id", entry.provider_id},
                                        {"reason", failover_reason_wire_name(reason)},
                                        {"total", chain.size()},
                                        {"type", "model_fallback"}}
                             .dump();
      }

      // 7. The model attempt.
      const ModelAttemptNotifiers notifiers = chain_notifiers(input, entry);
      ModelAttemptInput attempt{.entry = entry,
                                .policy = input.policy,
                                .cancel = input.cancel,
                                .session_id = input.session_id,
                                .run_pass = input.make_pass_runner(entry, fallback_event),
                                .notifiers = notifiers,
                                .timing = input.timing.attempt,
                                .skip_pre_final_barrier = input.skip_pre_final_barrier};
      ModelAttemptResult result = run_model_attempt(attempt);
      // 8. A reply.
      if (auto* reply = std::get_if<PassReply>(&result)) return ChainReply{std::move(*reply), std::move(entry)};

      // 9. An outcome.
      ModelAttemptOutcome& outcome = std::get<ModelAttemptOutcome>(result);
      switch (outcome.kind) {
        case ModelAttemptOutcome::Kind::Overflow:
          // 15. The overflow rule. Emergency compaction is not available in this runtime: an
          // overflow with strong evidence ends the entry as not curable here.
          if (outcome.evidence && is_text_hint(*outcome.evidence)) {
            const std::string text = "Refusing emergency compaction without high-confidence overflow evidence: " +
                                     overflow_evidence_debug(*outcome.evidence);
            OV_LOG_WARN("context", "compact_evidence", "{}", text);
            last_error = text;
            last_reason = FailoverReason::Unknown;
          } else {
            overflow_stop = fmt::format("Context overflow on {}::{} cannot be cured: emergency compaction is not available ({})",
                                        entry.provider_id, entry.model_id,
                                        outcome.evidence ? overflow_evidence_debug(*outcome.evidence) : outcome.error);
            last_error = outcome.error;
            last_reason = FailoverReason::ContextOverflow;
          }
          break;
        case ModelAttemptOutcome::Kind::GiveUp:
          OV_LOG_WARN("provider", "failover", "Giving up on {}::{} (reason {}), moving to next model in chain",
                      entry.provider_id, entry.model_id, failover_reason_display_name(outcome.reason));
          if (outcome.reason == FailoverReason::Auth && provider->api_type == core::ApiType::Codex) {
            chain_emit(input, nlohmann::json{{"error", outcome.error}, {"type", "codex_auth_expired"}});
            codex_auth_expired = true;
          }
          last_reason = outcome.reason;
          last_error = outcome.error;
          no_auth_profile = false;
          break;
        case ModelAttemptOutcome::Kind::ManualSwitch:
          OV_LOG_INFO("provider", "manual_model_switch", "Skipping remaining retries for {}::{} at user request",
                      entry.provider_id, entry.model_id);
          last_reason = outcome.reason;
          last_error = outcome.error;
          no_auth_profile = false;
          manual_switch = true;
          break;
        case ModelAttemptOutcome::Kind::NoAuthProfile: {
          const std::string text = fmt::format("No auth profile available for {}::{}", entry.provider_id, entry.model_id);
          OV_LOG_WARN("provider", "failover", "{}", text);
          last_error = text;
          last_reason = core::failover::classify_eval_model_failure(text);
          no_auth_profile = true;
          break;
        }
        case ModelAttemptOutcome::Kind::Cancelled:
          last_reason.reset();
          last_error = std::string(kChatCancelledText);
          no_auth_profile = false;
          break;
      }

      // 10. What may follow.
      if (cancelled()) {
        exhausted = true;
      } else if (chain_saw_unreplayable_tools(input)) {
        OV_LOG_WARN("provider", "recovery_blocked", "Not switching models for session {} after tool activity",
                    input.session_id);
        exhausted = true;
      } else if (last_reason && reason_stops_chain(*last_reason)) {
        exhausted = true;
      } else {
        // 11. The next entry.
        ++index;
        if (index < chain.size() || !manual_switch) continue;
        exhausted = true;
      }
    }

    // 14. Exhaustion: the failed-turn finalisation asks the commit guard and picks the record.
    ChainFailure failure{.overflow_stop = overflow_stop,
                         .reason = last_reason,
                         .error = last_error,
                         .no_auth_profile = no_auth_profile,
                         .codex_expiry_announced = codex_auth_expired};
    OV_LOG_ERROR("provider", "failover", "All {} models exhausted for session {}: {}", chain.size(), input.session_id,
                 final_error_text(failure));
    return failure;
  }
}

}  // namespace ov::agent_runtime::engine
