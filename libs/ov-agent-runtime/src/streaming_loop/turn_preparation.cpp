// The preparation of a turn before its first round.
#include "ov/agent_runtime/streaming_loop/turn_preparation.hpp"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/coding_profile.hpp"
#include "ov/agent_runtime/streaming_loop/environment_scan.hpp"
#include "ov/base/error.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/conversation_history.hpp"
#include "ov/core/agent/memory_settings.hpp"
#include "ov/core/agent/prompt_preparation.hpp"
#include "ov/core/agent/recall_slots.hpp"
#include "ov/core/agent/retrieval_planner.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/system_prompt/environment_scan.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

// Turns the loop's cancellation flag into a stop request for the preparation steps that take a
// stop token, for as long as the watcher lives.
class TurnPrepCancelWatcher {
 public:
  explicit TurnPrepCancelWatcher(const std::atomic<bool>& cancel)
      : thread_([this, &cancel](std::stop_token own) {
          while (!own.stop_requested()) {
            if (cancel.load(std::memory_order_acquire)) {
              source_.request_stop();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread thread_;  // declared last: it reads source_
};

std::optional<std::string> turn_prep_text(const std::shared_ptr<const std::string>& text) {
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

RecallSettings resolve_recall_settings(const std::optional<ActiveRecallLimits>& limits, std::string_view message) {
  RecallSettings out;
  if (!limits) {
    out.recall_intent = core::classify_recall_intent(message) != core::RecallIntent::General;
    return out;
  }
  out.candidate_limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limits->candidate_limit, 8, 64));
  out.selection_limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limits->max_selected, 1, 16));
  out.enabled = limits->enabled;
  out.recall_intent = out.enabled && core::classify_recall_intent(message) != core::RecallIntent::General;
  return out;
}

std::vector<nlohmann::json> prepare_request_history(core::StreamingAdapter& adapter,
                                                    const std::vector<nlohmann::json>& history,
                                                    const nlohmann::json& user_content, bool message_in_history) {
  std::vector<nlohmann::json> out = history;
  adapter.normalize_history(out);
  if (!message_in_history) core::push_user_message(out, user_content);
  return out;
}

CachedPromptSections cached_prompt_sections(core::AssistantAgent& agent,
                                            const std::optional<std::string>& coding_profile) {
  CachedPromptSections out;
  if (agent.in_restricted_persona_view()) return out;
  out.awareness = turn_prep_text(core::awareness_suffix(agent));
  out.active_recall = turn_prep_text(core::active_memory_block(agent));
  out.coding_profile = coding_profile;
  out.procedure = turn_prep_text(core::prompt_preparation_slots(agent)->experience_block.get());
  out.knowledge_recall = turn_prep_text(core::knowledge_block(agent));
  return out;
}

TurnPreparation prepare_turn(core::AssistantAgent& agent, const TurnPreparationRequest& request) {
  OV_ASSERT(request.cancel != nullptr, "prepare_turn needs the turn's cancellation flag");
  const std::atomic<bool>& cancel = *request.cancel;
  TurnPreparation turn;
  turn.provider_display_name = std::string(core::api_type_name(agent.api_type()));
  const bool restricted = agent.in_restricted_persona_view();
  agent.refresh_incognito_cache();
  core::reset_turn_recall(agent);

  // The coding profile lives in the agent's per-turn slot; the restricted view keeps it as is.
  turn.coding_profile =
      agent.extension<CodingProfileSlot>()->update_for_turn(std::nullopt, request.message, restricted);
  if (restricted) turn.coding_profile.reset();

  // The recall limits come from the agent's definition unless the caller fixed them; an
  // agent whose definition cannot be read has no active-memory configuration.
  core::warm_memory_agent_config(agent);
  std::optional<ActiveRecallLimits> limits = request.recall_limits;
  if (!limits) {
    if (std::shared_ptr<const core::MemoryConfig> memory = core::agent_memory_settings(agent)) {
      limits = ActiveRecallLimits{.candidate_limit = memory->active_memory.candidate_limit,
                                  .max_selected = ActiveRecallLimits{}.max_selected,
                                  .enabled = memory->active_memory.enabled};
    }
  }
  turn.recall = resolve_recall_settings(limits, request.message);

  // The prompt pieces, raced against the cancellation flag.
  std::optional<core::TurnPromptInputs> inputs;
  {
    TurnPrepCancelWatcher watcher(cancel);
    core::TurnPromptEnvironment env = core::TurnPromptEnvironment::of_process();
    env.stop = watcher.token();
    inputs = core::refresh_turn_prompt_cache(agent, request.message, agent.model_id(),
                                             core::api_type_name(agent.api_type()), env);
  }
  if (!inputs || cancel.load(std::memory_order_acquire)) {
    turn.cancelled = true;
    return turn;
  }
  turn.pieces.base_prompt = std::move(inputs->system_prompt);
  if (!restricted) {
    turn.pieces.attached_knowledge = std::move(inputs->attached_knowledge_section);
    turn.pieces.im_attached = inputs->messaging_facts.has_value();
    if (inputs->session_policy) turn.pieces.session_policy = std::move(inputs->session_policy->text);
  }

  if (!restricted) {
    core::system_prompt::EnvironmentScanInputs scan_inputs{request.working_dir, request.linked_project_dirs};
    EnvironmentScanResult scan = run_serialized_round_environment_scan(
        [scan_inputs] { return core::system_prompt::run_environment_scan(scan_inputs); }, cancel);
    if (scan.outcome == EnvironmentScanOutcome::Cancelled) {
      turn.cancelled = true;
      return turn;
    }
    turn.environment_timed_out = scan.outcome == EnvironmentScanOutcome::TimedOut;
    turn.pieces.environment = std::move(scan.text);
  }

  turn.turn_system_prompt =
      compose_turn_system_prompt(turn.pieces, cached_prompt_sections(agent, turn.coding_profile), request.plan);
  return turn;
}

}  // namespace ov::agent_runtime::streaming_loop
