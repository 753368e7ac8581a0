// ov/core/agent/agent_definition_snapshot.hpp: the parts of an agent's definition that tool
// assembly reads every round, kept once per agent object so that agent.json is not read
// again for each round.
//
//   std::shared_ptr<const AgentDefinitionSnapshot> def = agent_definition_snapshot(*agent);
//   if (!def->mcp_enabled) { ... }
//
// The snapshot lives until the agent id is set again (set_agent_id empties it); an edit of
// agent.json after the first use is seen by the next agent object, or after that reset.
//
// Thread safety: any thread. Concurrent first uses of one agent wait for one load.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::core {

class AssistantAgent;

// Size and modification time of agent.json just before it was read. The time may be
// unavailable; the whole key is absent when the file has no metadata (it does not exist).
struct AgentDefinitionKey {
  std::uintmax_t size = 0;
  std::optional<std::filesystem::file_time_type> modified;
  friend bool operator==(const AgentDefinitionKey&, const AgentDefinitionKey&) = default;
};

struct AgentDefinitionSnapshot {
  std::optional<AgentDefinitionKey> key;
  // Whether the definition loaded; false gives the defaults below.
  bool loaded = false;
  // The two tool-name lists of the definition: names admitted and names refused.
  std::vector<std::string> tool_allow;
  std::vector<std::string> tool_deny;
  // Further lists that tool assembly reads.
  std::vector<std::string> skill_allow;
  std::vector<std::string> skill_deny;
  std::vector<std::string> custom_approval_tools;
  // Switches of tool assembly: the first two default on, the others off.
  bool mcp_enabled = true;
  bool skill_env_check = true;
  bool enable_custom_tool_approval = false;
  bool sandbox = false;
};

// The definition key of `agent_json` now.
std::optional<AgentDefinitionKey> agent_definition_key(const std::filesystem::path& agent_json);

// The agent's snapshot: the cached one without looking at any file; else loaded from the
// agent's definition (the defaults when it does not load) and cached. Never throws for a
// definition that cannot be read.
std::shared_ptr<const AgentDefinitionSnapshot> agent_definition_snapshot(AssistantAgent& agent);

}  // namespace ov::core
