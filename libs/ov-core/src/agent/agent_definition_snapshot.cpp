#include "ov/core/agent/agent_definition_snapshot.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "ov/base/log.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/agent/assistant_agent.hpp"

namespace ov::core {
namespace {

std::shared_ptr<AgentDefinitionSnapshot> definition_snapshot_load(const std::string& agent_id,
                                                                  std::optional<AgentDefinitionKey> key) {
  auto record = std::make_shared<AgentDefinitionSnapshot>();
  record->key = std::move(key);
  try {
    const AgentConfig config = load_agent_config(agent_id);
    const CapabilitiesConfig& caps = config.capabilities;
    record->loaded = true;
    record->tool_allow = caps.tools.allow;
    record->tool_deny = caps.tools.deny;
    record->skill_allow = caps.skills.allow;
    record->skill_deny = caps.skills.deny;
    record->custom_approval_tools = caps.custom_approval_tools;
    record->mcp_enabled = caps.mcp_enabled;
    record->skill_env_check = caps.skill_env_check;
    record->enable_custom_tool_approval = caps.enable_custom_tool_approval;
    record->sandbox = caps.sandbox;
  } catch (const std::exception& e) {
    // The defaults keep the turn going; tool assembly falls back to its unrestricted set.
    OV_LOG_DEBUG("agent", "agent_definition_snapshot", "definition of {} not loaded, using defaults: {}", agent_id,
                 e.what());
  }
  return record;
}

std::optional<AgentDefinitionKey> definition_snapshot_key_of(const std::string& agent_id) {
  try {
    return agent_definition_key(agent_config_path(agent_id));
  } catch (const std::exception&) {
    return std::nullopt;  // an id that names no path has no file
  }
}

}  // namespace

std::optional<AgentDefinitionKey> agent_definition_key(const std::filesystem::path& agent_json) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(agent_json, ec);
  if (ec) return std::nullopt;
  AgentDefinitionKey key;
  key.size = size;
  const auto modified = std::filesystem::last_write_time(agent_json, ec);
  if (!ec) key.modified = modified;
  return key;
}

std::shared_ptr<const AgentDefinitionSnapshot> agent_definition_snapshot(AssistantAgent& agent) {
  if (auto cached = agent.slots().agent_definition.get()) return cached;
  const std::string agent_id = agent.agent_id();
  std::optional<AgentDefinitionKey> key = definition_snapshot_key_of(agent_id);
  return agent.slots().agent_definition.with_lock([&](std::shared_ptr<AgentDefinitionSnapshot>& held) {
    // Another task stored a record while this one took the key: the same file state means
    // the same definition.
    if (held && held->key == key) return std::shared_ptr<const AgentDefinitionSnapshot>(held);
    held = definition_snapshot_load(agent_id, std::move(key));
    return std::shared_ptr<const AgentDefinitionSnapshot>(held);
  });
}

}  // namespace ov::core
