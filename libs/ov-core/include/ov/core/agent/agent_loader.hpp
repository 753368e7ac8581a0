// ov/core/agent/agent_loader.hpp: one agent directory read whole into an AgentDefinition, and
// the short list of every agent on disk.
//
//   ov::core::AgentDefinition def = ov::core::load_agent("writer");
//   if (def.agent_md) prompt += *def.agent_md;
//   for (const ov::core::AgentSummary& s : ov::core::list_agents()) ...  // the user's order
//
// Layout of {data}/agents/{id}/ (the directory name is the id): `agent.json` (AgentConfig,
// read by parse_agent_config; missing means every default), the optional Markdown files
// `agent.md`, `persona.md`, `tools.md`, and, for the workspace layout (`rodazoviMode`),
// `agents.md`, `identity.md`, `soul.md`; Core Memory in `memory/MEMORY.md` (legacy mirror
// `memory.md`). Markdown is kept exactly as stored: no trimming, no front matter.
//
// Both operations do blocking file I/O: asynchronous callers run them with ov::run_blocking.
// Thread safety: any thread; no lock of their own. A concurrent edit of an agent's files may
// be seen half-way; the next call sees the new state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/agent/agent_config.hpp"

namespace ov::core {

// An agent as the turn engine, the system prompt and the agent tools read it. Owned by the
// caller; an optional text is absent when its file does not exist (an empty file gives "").
struct AgentDefinition {
  AgentConfig config;
  std::string id;                      // as passed to load_agent
  std::filesystem::path dir;           // {data}/agents/{id}
  std::optional<std::string> agent_md;
  std::optional<std::string> persona_md;
  std::optional<std::string> tools_md;
  std::optional<std::string> agents_md;    // read only in rodazoviMode
  std::optional<std::string> identity_md;  // read only in rodazoviMode
  std::optional<std::string> soul_md;      // read in rodazoviMode or with personality mode soulMd
  std::optional<std::string> global_core_memory;
  std::optional<std::string> agent_core_memory;
  friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;
};

// One element of list_agents.
struct AgentSummary {
  std::string id;  // the directory name
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> emoji;
  std::optional<std::string> avatar;
  std::uint64_t memory_count = 0;  // memories in the agent's scope; 0 when unknown
  bool enabled = true;
  bool has_agent_md = false;     // agent.md exists
  bool has_persona = false;      // persona.md exists
  bool has_tools_md = false;     // tools.md exists
  bool has_core_memory = false;  // memory/MEMORY.md, or else memory.md, exists
  std::optional<bool> notify_on_complete;
  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

// Reads the agent `agent_id`. Throws ov::Error:
//   the invalid-id error of ov::validate_agent_id (as ov::CodedError "invalid_agent_id");
//   "Agent '<id>' not found at <dir>" when the directory is missing;
//   "Failed to read <path>" / "Failed to parse <path>" around the cause for an agent.json
//   that cannot be read (or is not UTF-8) / parsed, e.g. caused by "duplicate field `name`";
//   "Failed to read <path>" for a Markdown file that exists but cannot be read as UTF-8;
//   the error of read_core_memory for the agent's or the global Core Memory.
// Creates {data}/{id}-home (and its parents) on success of the reads; a failure to create it
// is ignored. Nothing partial is returned.
AgentDefinition load_agent(std::string_view agent_id);

// The text of `dir`/`name` when that path exists (read whole as UTF-8), nullopt when it does
// not. Throws ov::Error "Failed to read <path>" around the cause (an I/O error, a directory,
// or bytes that are not UTF-8).
std::optional<std::string> read_optional_markdown(const std::filesystem::path& dir, std::string_view name);

// Every agent directory that holds a regular `agent.json` that reads as UTF-8 and parses;
// other entries are skipped silently (the name is not checked against the agent-id rule).
// Order: with a non-empty `agentOrder` in the configuration snapshot, ids listed there first
// in their listed position (an id listed twice takes its last position), then the others;
// otherwise, and among the unlisted, "ov-main" first, then by id in byte order. The memory
// count is asked of the memory backend only when one is installed, and is 0 when it is not
// or when its count fails. A missing agents directory gives an empty list. Throws ov::Error
// when the data directory cannot be found or the agents directory cannot be enumerated.
std::vector<AgentSummary> list_agents();

}  // namespace ov::core
