#include "ov/core/runtime/default_agent.hpp"

#include <array>
#include <utility>

#include "ov/base/paths.hpp"
#include "ov/core/config/config_store.hpp"

namespace ov::core {
namespace {

// Agent ids are ASCII, so trimming ASCII whitespace covers every id that can name an agent.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool applies(const std::optional<std::string>& value) { return value && !trim(*value).empty(); }

}  // namespace

ResolvedAgentId resolve_default_agent_id_full(const AgentIdCandidates& candidates,
                                              const std::optional<std::string>& global_default) {
  if (applies(candidates.explicit_id)) {
    return {std::string(trim(*candidates.explicit_id)), AgentSource::Explicit};
  }
  const std::array<std::pair<const std::optional<std::string>*, AgentSource>, 6> levels = {{
      {&candidates.project, AgentSource::Project},
      {&candidates.topic, AgentSource::Topic},
      {&candidates.group, AgentSource::Group},
      {&candidates.channel, AgentSource::Channel},
      {&candidates.channel_account, AgentSource::ChannelAccount},
      {&global_default, AgentSource::GlobalDefault},
  }};
  for (const auto& [value, source] : levels) {
    if (applies(*value)) return {**value, source};
  }
  return {std::string(ov::kDefaultAgentId), AgentSource::BuiltinDefault};
}

ResolvedAgentId resolve_default_agent_id_full(const AgentIdCandidates& candidates) {
  return resolve_default_agent_id_full(candidates, cached_config()->default_agent_id);
}

}  // namespace ov::core
