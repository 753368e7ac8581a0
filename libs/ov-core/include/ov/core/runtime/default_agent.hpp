// ov/core/runtime/default_agent.hpp: which agent a new session or chat runs under when the
// caller does not insist on one.
//
// Several levels may name an agent; the first that names one wins:
//
//   auto [id, source] = ov::core::resolve_default_agent_id_full({.explicit_id = "  helper "});
//   // id == "helper", source == AgentSource::Explicit
//
// Thread safety: the function reads the configuration snapshot only; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov::core {

// The level that supplied the agent id, in priority order.
enum class AgentSource {
  Explicit = 0,        // the caller's explicit id
  Project = 1,         // the project's default agent
  Topic = 2,           // the chat's topic entry
  Group = 3,           // the chat's group entry
  Channel = 4,         // the chat's channel entry
  ChannelAccount = 5,  // the channel account
  GlobalDefault = 6,   // defaultAgentId of the configuration
  BuiltinDefault = 7,  // "ov-main"
};

// The candidates a caller knows of; any may be missing.
struct AgentIdCandidates {
  std::optional<std::string> explicit_id;
  std::optional<std::string> project;
  std::optional<std::string> topic;
  std::optional<std::string> group;
  std::optional<std::string> channel;
  std::optional<std::string> channel_account;
};

struct ResolvedAgentId {
  std::string agent_id;
  AgentSource source = AgentSource::BuiltinDefault;
  bool operator==(const ResolvedAgentId&) const = default;
};

// Walks the levels in priority order, then the configuration's defaultAgentId, then the
// built-in "ov-main". A level applies when its value is not empty after removing surrounding
// whitespace. The explicit id is returned trimmed; the other levels as stored.
ResolvedAgentId resolve_default_agent_id_full(const AgentIdCandidates& candidates);
// The same with the global default given instead of read from the configuration.
ResolvedAgentId resolve_default_agent_id_full(const AgentIdCandidates& candidates,
                                              const std::optional<std::string>& global_default);

}  // namespace ov::core
