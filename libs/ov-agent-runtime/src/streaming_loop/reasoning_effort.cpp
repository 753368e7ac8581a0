// The reasoning effort of a round's request.
#include "ov/agent_runtime/streaming_loop/reasoning_effort.hpp"

#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/core/agent/model_rules.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

nlohmann::json reasoning_effort_json(const std::optional<std::string>& effort) {
  return effort ? nlohmann::json(*effort) : nlohmann::json(nullptr);
}

}  // namespace

bool is_deepseek_family_model(std::string_view model_id) {
  constexpr std::string_view kFamily = "deepseek";
  if (model_id.size() < kFamily.size()) return false;
  for (std::size_t i = 0; i + kFamily.size() <= model_id.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < kFamily.size() && match; ++j) {
      char c = model_id[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kFamily[j];
    }
    if (match) return true;
  }
  return false;
}

bool thinking_forced_off(const core::ProviderBinding& binding, const std::optional<std::string>& effective,
                         std::optional<std::uint8_t> thinking_setting) {
  if (binding.api_type != core::ApiType::OpenaiChat || !is_deepseek_family_model(binding.model_id)) return false;
  return thinking_setting == kThinkingDisabledSetting || effective == "none";
}

std::optional<std::string> resolve_requested_reasoning_effort(const ReasoningEffortInputs& inputs) {
  if (!inputs.from_setting) return inputs.turn_requested;
  std::optional<std::string_view> fallback;
  if (inputs.turn_requested) fallback = *inputs.turn_requested;
  return core::reasoning_effort_to_text(core::current_reasoning_effort(fallback));
}

RoundReasoningEffort resolve_round_reasoning_effort(const core::ProviderBinding& binding,
                                                    const ReasoningEffortInputs& inputs) {
  RoundReasoningEffort out;
  out.requested = resolve_requested_reasoning_effort(inputs);
  out.requested_none = out.requested == "none";
  std::optional<std::string_view> requested;
  if (out.requested) requested = *out.requested;
  out.effective = core::effective_reasoning_effort(binding, requested);
  out.thinking_off = out.requested_none || inputs.thinking_off_switch ||
                     thinking_forced_off(binding, out.effective, inputs.thinking_setting);
  if (logging::AppLogger* logger = logging::app_logger(); logger != nullptr && logger->would_log("debug")) {
    const nlohmann::json details = {{"effective_effort", reasoning_effort_json(out.effective)},
                                    {"model", binding.model_id},
                                    {"requested_effort", reasoning_effort_json(out.requested)}};
    OV_LOG_DEBUG(logging::LogExtras{.details = details.dump()}, "provider", "reasoning_effort",
                 "Resolved model-level reasoning effort");
  }
  return out;
}

}  // namespace ov::agent_runtime::streaming_loop
