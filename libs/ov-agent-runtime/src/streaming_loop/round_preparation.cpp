// The first phase of every round.
#include "ov/agent_runtime/streaming_loop/round_preparation.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/coding_profile.hpp"
#include "ov/agent_runtime/streaming_loop/lsp_diagnostics.hpp"
#include "ov/base/error.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/runtime_notes.hpp"
#include "ov/core/compaction/conversation_shapes.hpp"
#include "ov/core/evaluation/eval_token_allowance.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/subagents/steer_mailbox.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

bool round_prep_names_tool_search(const nlohmann::json& tool) {
  if (!tool.is_object()) return false;
  if (auto it = tool.find("name"); it != tool.end() && it->is_string() && *it == "tool_search") return true;
  if (auto fn = tool.find("function"); fn != tool.end() && fn->is_object()) {
    if (auto it = fn->find("name"); it != fn->end() && it->is_string() && *it == "tool_search") return true;
  }
  return false;
}

}  // namespace

std::uint32_t round_output_reserve(const std::optional<std::string>& session_id) {
  if (!session_id) return kMaxOutputReserve;
  std::optional<core::evaluation::EvalTokenAllowance> allowance = core::evaluation::eval_token_allowance(*session_id);
  if (!allowance) return kMaxOutputReserve;
  if (allowance->used >= allowance->limit) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(allowance->limit - allowance->used, kMaxOutputReserve));
}

bool offers_tool_search(const std::vector<nlohmann::json>& tools) {
  return std::any_of(tools.begin(), tools.end(), round_prep_names_tool_search);
}

std::vector<nlohmann::json> round_deferred_tools(bool deferred_loading_active, const std::vector<nlohmann::json>& tools,
                                                 const std::vector<nlohmann::json>& deferred) {
  if (deferred_loading_active && offers_tool_search(tools)) return {};
  return deferred;
}

RoundPreparation prepare_round(core::AssistantAgent& agent, const RoundPreparationInputs& inputs,
                               TurnRoundState& state, std::vector<nlohmann::json>& canonical_history,
                               std::vector<nlohmann::json>& request_history) {
  OV_ASSERT(inputs.turn != nullptr && inputs.cancel != nullptr, "prepare_round needs the turn and its cancel flag");
  const TurnPreparation& turn = *inputs.turn;
  const std::optional<std::string> session_id = agent.session_id();
  const bool restricted = agent.in_restricted_persona_view();
  RoundPreparation out;

  // Steering from a parent agent.
  out.steering = apply_parent_steering(core::subagents::subagent_run_id(agent), canonical_history, request_history,
                                       inputs.checkpoint, agent.session_db());

  // Notices, effort, diagnostics and the round system prompt.
  RoundPromptInputs prompt_inputs;
  prompt_inputs.pieces = turn.pieces;
  prompt_inputs.plan = inputs.plan;
  prompt_inputs.final_round_limit = inputs.final_round_limit;
  out.effort = resolve_round_reasoning_effort(agent.binding(), inputs.effort);
  prompt_inputs.cached =
      cached_prompt_sections(agent, agent.extension<CodingProfileSlot>()->hint_for_round(restricted));
  std::shared_ptr<core::session::SessionDB> db = agent.session_db();
  if (!db) db = core::session::session_db_if_published();
  const RoundNotices notices = collect_round_notices(db.get(), session_id);
  prompt_inputs.runtime_notes = core::take_runtime_notes(agent);
  prompt_inputs.carried_runtime_notes = std::exchange(state.carried_runtime_notes, std::nullopt);
  const std::size_t start = std::min(state.history_length_at_start, canonical_history.size());
  const std::vector<nlohmann::json> turn_items(canonical_history.begin() + static_cast<std::ptrdiff_t>(start),
                                               canonical_history.end());
  prompt_inputs.lsp_diagnostics = lsp_diagnostics_section({.incognito = agent.is_incognito(),
                                                           .restricted_view = restricted,
                                                           .session_id = session_id,
                                                           .working_dir = inputs.working_dir,
                                                           .turn_items = &turn_items});
  out.prompt = compose_round_prompt(prompt_inputs, notices);

  // Request inputs.
  if (session_id) {
    if (std::optional<std::string> refusal = core::evaluation::check_eval_model_admission(*session_id)) {
      throw core::evaluation::EvalAdmissionRefused(*refusal);
    }
  }
  out.output_reserve = round_output_reserve(session_id);
  const nlohmann::json stripped =
      core::compaction::strip_internal_context_keys(nlohmann::json(request_history));
  out.provider_history = stripped.get<std::vector<nlohmann::json>>();
  out.vision = use_vision_bridge(state.vision_bridge, inputs.images_rejected, out.provider_history, agent.api_type(),
                                 *inputs.cancel, inputs.emit_event);
  return out;
}

}  // namespace ov::agent_runtime::streaming_loop
