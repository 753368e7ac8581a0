// ov/core/agent/agent_config.hpp: agent definitions on disk.
//
// Every agent lives in {data}/agents/{id}/ and keeps its settings in that directory's
// `agent.json`, one AgentConfig record (the directory name is the id; the record has none).
// A missing file means AgentConfig{} (every default). The main agent "ov-main" can always be
// used, even before its directory exists, and can never be disabled.
//
//   ov::core::AgentConfig config = ov::core::load_agent_config("writer");
//   config.name = "Writer";
//   ov::core::save_agent_config("writer", config);        // existing agents only
//   std::string id = ov::core::claim_agent("writer");      // before every turn or run
//
// Reading is lenient about keys (unknown keys skipped, absent keys take their defaults) and
// strict about values (a wrong type, an out-of-range integer or an unknown enum text fails
// the whole read; a repeated key gives "duplicate field `k`"). Writing puts every key in
// declaration order, pretty-printed, without a trailing line break.
//
// Agent ids come from outside (tools, channels, requests): every operation here checks the
// id with ov::validate_agent_id before any path is built.
//
// Thread safety: the records are plain values. The functions may be called from any thread;
// save_agent_config and claim_agent are serialised by one process-wide agent-store lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/modes.hpp"
#include "ov/core/config/memory_config.hpp"
#include "ov/core/config/provider_config.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core {

// Where the persona of an agent comes from.
enum class PersonalityMode { Structured, SoulMd };
inline constexpr std::pair<PersonalityMode, std::string_view> kPersonalityModeNames[] = {
    {PersonalityMode::Structured, "structured"},
    {PersonalityMode::SoulMd, "soulMd"},
};
constexpr std::span<const std::pair<PersonalityMode, std::string_view>> json_enum_names(PersonalityMode) {
  return kPersonalityModeNames;
}

// Whether tools that can run in the background do so.
enum class AsyncToolPolicy { ModelDecide, AlwaysBackground, NeverBackground };
inline constexpr std::pair<AsyncToolPolicy, std::string_view> kAsyncToolPolicyNames[] = {
    {AsyncToolPolicy::ModelDecide, "model-decide"},
    {AsyncToolPolicy::AlwaysBackground, "always-background"},
    {AsyncToolPolicy::NeverBackground, "never-background"},
};
constexpr std::span<const std::pair<AsyncToolPolicy, std::string_view>> json_enum_names(AsyncToolPolicy) {
  return kAsyncToolPolicyNames;
}

// The agent's model choice (`model`). Model references are "<providerId>::<modelId>".
struct AgentModelConfig {
  std::optional<std::string> primary;          // "primary": always written, null when unset
  std::vector<std::string> fallbacks;          // "fallbacks": tried in order after primary
  std::optional<std::string> plan_model;       // "planModel": omitted when unset
  std::optional<double> temperature;           // "temperature": omitted when unset
  std::optional<std::string> reasoning_effort; // "reasoningEffort": omitted when unset
  friend bool operator==(const AgentModelConfig&, const AgentModelConfig&) = default;
};

// The structured persona (`personality`); every key always written.
struct PersonalityConfig {
  PersonalityMode mode = PersonalityMode::Structured;  // "mode"
  std::optional<std::string> role;                     // "role"
  std::optional<std::string> vibe;                     // "vibe"
  std::optional<std::string> tone;                     // "tone"
  std::vector<std::string> traits;                     // "traits"
  std::vector<std::string> principles;                 // "principles"
  std::optional<std::string> boundaries;               // "boundaries"
  std::optional<std::string> quirks;                   // "quirks"
  std::optional<std::string> communication_style;      // "communicationStyle"
  friend bool operator==(const PersonalityConfig&, const PersonalityConfig&) = default;
};

// Names admitted and refused (`tools`, `skills`).
struct FilterConfig {
  std::vector<std::string> allow;  // "allow"
  std::vector<std::string> deny;   // "deny"
  friend bool operator==(const FilterConfig&, const FilterConfig&) = default;
};

// Tools, skills, sandbox and approval behaviour (`capabilities`); every key always written.
struct CapabilitiesConfig {
  std::uint32_t max_tool_rounds = 0;                                // "maxToolRounds": 0 = no limit
  bool sandbox = false;                                             // "sandbox"
  std::optional<SandboxMode> default_sandbox_mode;                  // "defaultSandboxMode"
  bool skill_env_check = true;                                      // "skillEnvCheck"
  FilterConfig tools;                                               // "tools"
  FilterConfig skills;                                              // "skills"
  AsyncToolPolicy async_tool_policy = AsyncToolPolicy::ModelDecide;  // "asyncToolPolicy"
  bool mcp_enabled = true;                                          // "mcpEnabled"
  bool enable_custom_tool_approval = false;                         // "enableCustomToolApproval"
  std::vector<std::string> custom_approval_tools;                   // "customApprovalTools"
  std::optional<PermissionMode> default_session_permission_mode;    // "defaultSessionPermissionMode"
  friend bool operator==(const CapabilitiesConfig&, const CapabilitiesConfig&) = default;
};

// Agent overrides of the memory writing preferences (`promptPreferences`); each key omitted
// when unset.
struct MemoryPromptOverrides {
  std::optional<MemoryPromptPreference> extraction;  // "extraction"
  std::optional<MemoryPromptPreference> profile;     // "profile"
  std::optional<MemoryPromptPreference> dreaming;    // "dreaming"
  friend bool operator==(const MemoryPromptOverrides&, const MemoryPromptOverrides&) = default;
};

// Active memory recall before a reply (`activeMemory`).
struct ActiveMemoryConfig {
  bool enabled = false;                 // "enabled"
  std::uint64_t timeout_ms = 8000;      // "timeoutMs"
  std::uint64_t max_chars = 220;        // "maxChars"
  std::uint64_t cache_ttl_secs = 15;    // "cacheTtlSecs"
  std::uint32_t budget_tokens = 512;    // "budgetTokens"
  std::uint64_t candidate_limit = 10;   // "candidateLimit"
  bool include_claims = false;          // "includeClaims"
  friend bool operator==(const ActiveMemoryConfig&, const ActiveMemoryConfig&) = default;
};

// Injection of learned procedures (`procedureMemory`). Stored as given; the ranges are
// applied by effective_procedure_memory before use.
struct ProcedureMemoryConfig {
  bool enabled = true;               // "enabled"
  std::uint64_t max_procedures = 1;  // "maxProcedures": used as 1..3
  std::uint64_t max_chars = 800;     // "maxChars": used as 200..2000
  float min_confidence = 0.7F;       // "minConfidence": used as 0.0..1.0
  friend bool operator==(const ProcedureMemoryConfig&, const ProcedureMemoryConfig&) = default;
};

// Use of the memory graph (`graphMemory`).
struct GraphMemoryConfig {
  bool enabled = true;           // "enabled"
  std::uint64_t max_centers = 3;  // "maxCenters"
  std::uint64_t max_edges = 6;    // "maxEdges"
  friend bool operator==(const GraphMemoryConfig&, const GraphMemoryConfig&) = default;
};

// Planning of memory retrieval (`retrievalPlanner`).
struct RetrievalPlannerConfig {
  bool intent_aware = true;                   // "intentAware"
  std::uint64_t max_trace_refs = 24;           // "maxTraceRefs"
  std::uint64_t max_candidates_per_origin = 4;  // "maxCandidatesPerOrigin"
  friend bool operator==(const RetrievalPlannerConfig&, const RetrievalPlannerConfig&) = default;
};

// The agent level of the memory settings (`memory`). An unset override leaves the
// application-wide value in force.
struct MemoryConfig {
  MemoryPromptOverrides prompt_preferences;                    // "promptPreferences"
  bool enabled = true;                                         // "enabled"
  bool shared = true;                                          // "shared"
  std::uint64_t prompt_budget = 5000;                          // "promptBudget"
  std::optional<bool> auto_extract;                            // "autoExtract": omitted when unset
  std::optional<std::string> extract_provider_id;              // "extractProviderId": omitted when unset
  std::optional<std::string> extract_model_id;                 // "extractModelId": omitted when unset
  std::optional<bool> flush_before_compact;                    // "flushBeforeCompact": omitted when unset
  std::optional<std::uint64_t> extract_token_threshold;        // "extractTokenThreshold": omitted when unset
  std::optional<std::uint64_t> extract_time_threshold_secs;    // "extractTimeThresholdSecs": omitted when unset
  std::optional<std::uint64_t> extract_message_threshold;      // "extractMessageThreshold": omitted when unset
  std::optional<std::uint64_t> extract_idle_timeout_secs;      // "extractIdleTimeoutSecs": omitted when unset
  std::optional<bool> enable_reflection;                       // "enableReflection": omitted when unset
  ActiveMemoryConfig active_memory;                            // "activeMemory"
  ProcedureMemoryConfig procedure_memory;                      // "procedureMemory"
  GraphMemoryConfig graph_memory;                              // "graphMemory"
  RetrievalPlannerConfig retrieval_planner;                    // "retrievalPlanner"
  std::optional<MemoryBudgetConfig> budget;                    // "budget": omitted when unset
  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

// Limits on delegating to sub-agents (`subagents`); every key always written.
struct SubagentConfig {
  std::vector<std::string> allowed_agents;              // "allowedAgents": empty admits every agent
  std::vector<std::string> denied_agents;               // "deniedAgents": wins over the allow list
  std::uint32_t max_concurrent = 8;                     // "maxConcurrent": used as 1..50
  std::uint64_t default_timeout_secs = 0;               // "defaultTimeoutSecs": used capped at 1800
  std::optional<std::string> model;                     // "model"
  std::vector<std::string> denied_tools;                // "deniedTools"
  std::optional<std::uint32_t> max_spawn_depth;         // "maxSpawnDepth": null = 3, else used as 1..5
  std::optional<std::uint32_t> max_batch_size;          // "maxBatchSize"
  std::optional<std::uint64_t> archive_after_minutes;   // "archiveAfterMinutes"
  std::optional<std::uint64_t> announce_timeout_secs;   // "announceTimeoutSecs"
  std::uint32_t provider_retry_attempts = 3;            // "providerRetryAttempts"
  std::uint64_t provider_retry_backoff_secs = 5;        // "providerRetryBackoffSecs"
  friend bool operator==(const SubagentConfig&, const SubagentConfig&) = default;
};

// Limits on agent teams led by this agent (`team`).
struct TeamAgentConfig {
  bool enabled = true;                      // "enabled"
  std::uint32_t max_active_teams = 3;       // "maxActiveTeams"
  std::uint32_t max_members_per_team = 8;   // "maxMembersPerTeam"
  std::optional<std::string> member_model;  // "memberModel"
  friend bool operator==(const TeamAgentConfig&, const TeamAgentConfig&) = default;
};

// Limits on external ACP agents started by this agent (`acp`).
struct AgentAcpConfig {
  bool enabled = true;                        // "enabled"
  std::vector<std::string> allowed_backends;  // "allowedBackends"
  std::vector<std::string> denied_backends;   // "deniedBackends"
  std::uint32_t max_concurrent = 3;           // "maxConcurrent"
  friend bool operator==(const AgentAcpConfig&, const AgentAcpConfig&) = default;
};

// The whole `agent.json`; the 14 keys are always written.
struct AgentConfig {
  bool enabled = true;                       // "enabled"
  std::string name = "Assistant";            // "name"
  std::optional<std::string> description;    // "description"
  std::optional<std::string> emoji;          // "emoji"
  std::optional<std::string> avatar;         // "avatar"
  AgentModelConfig model;                    // "model"
  PersonalityConfig personality;             // "personality"
  CapabilitiesConfig capabilities;           // "capabilities"
  MemoryConfig memory;                       // "memory"
  bool rodazovi_mode = false;                // "rodazoviMode"
  std::optional<bool> notify_on_complete;    // "notifyOnComplete"
  SubagentConfig subagents;                  // "subagents"
  TeamAgentConfig team;                      // "team"
  AgentAcpConfig acp;                        // "acp"
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const AgentModelConfig& value);
void from_json(const nlohmann::json& in, AgentModelConfig& value);
void to_json(nlohmann::ordered_json& out, const PersonalityConfig& value);
void from_json(const nlohmann::json& in, PersonalityConfig& value);
void to_json(nlohmann::ordered_json& out, const FilterConfig& value);
void from_json(const nlohmann::json& in, FilterConfig& value);
void to_json(nlohmann::ordered_json& out, const CapabilitiesConfig& value);
void from_json(const nlohmann::json& in, CapabilitiesConfig& value);
void to_json(nlohmann::ordered_json& out, const MemoryPromptOverrides& value);
void from_json(const nlohmann::json& in, MemoryPromptOverrides& value);
void to_json(nlohmann::ordered_json& out, const ActiveMemoryConfig& value);
void from_json(const nlohmann::json& in, ActiveMemoryConfig& value);
void to_json(nlohmann::ordered_json& out, const ProcedureMemoryConfig& value);
void from_json(const nlohmann::json& in, ProcedureMemoryConfig& value);
void to_json(nlohmann::ordered_json& out, const GraphMemoryConfig& value);
void from_json(const nlohmann::json& in, GraphMemoryConfig& value);
void to_json(nlohmann::ordered_json& out, const RetrievalPlannerConfig& value);
void from_json(const nlohmann::json& in, RetrievalPlannerConfig& value);
void to_json(nlohmann::ordered_json& out, const MemoryConfig& value);
void from_json(const nlohmann::json& in, MemoryConfig& value);
void to_json(nlohmann::ordered_json& out, const SubagentConfig& value);
void from_json(const nlohmann::json& in, SubagentConfig& value);
void to_json(nlohmann::ordered_json& out, const TeamAgentConfig& value);
void from_json(const nlohmann::json& in, TeamAgentConfig& value);
void to_json(nlohmann::ordered_json& out, const AgentAcpConfig& value);
void from_json(const nlohmann::json& in, AgentAcpConfig& value);
void to_json(nlohmann::ordered_json& out, const AgentConfig& value);
void from_json(const nlohmann::json& in, AgentConfig& value);

// Reads the text of an `agent.json`. Throws ov::json::JsonError with the position.
AgentConfig parse_agent_config(std::string_view text);
// The file form: two-space indentation, declaration order, no trailing line break.
std::string serialize_agent_config(const AgentConfig& config);

// {data}/agents/{id}/agent.json after validating `agent_id`.
std::filesystem::path agent_config_path(std::string_view agent_id);

// The stored record of an agent: validates the id, fails with "Agent '<id>' not found at
// <dir>" when the agent's directory is missing, "Failed to read <path>" or "Failed to parse
// <path>" (the cause nested) for a file that cannot be used; a missing agent.json gives
// AgentConfig{}.
AgentConfig load_agent_config(std::string_view agent_id);

// Rewrites the settings of an existing agent, atomically, keeping the file's permission
// bits. Refusals (the file untouched), as ov::CodedError with these codes:
//   "invalid_agent_id"  Invalid agent ID: expected 1-64 ASCII letters, digits, '-' or '_'
//   "main_agent"        Cannot disable the main agent
//   "agent_in_use"      Agent '<id>' is still used by live routes (global=<n>, projects=<n>,
//                       cron=<n>, wakeups=<n>); reassign them before disabling
//   "agent_not_found"   Agent '<id>' does not exist
// Live routes are counted only when the save turns a stored, enabled agent off. A failure
// of a counter or of the write is thrown as it is.
void save_agent_config(std::string_view agent_id, const AgentConfig& config);

// Succeeds when the agent may run a turn. Fails with "invalid_agent_id", with the load error
// of a stored file that cannot be used (unchanged), with "agent_disabled" ("Agent '<id>' is
// disabled") or with "agent_not_found" ("Agent '<id>' does not exist"); "ov-main" without a
// file is usable. Does not take the agent-store lock.
void ensure_agent_usable(std::string_view agent_id);

// Takes the agent-store lock, runs ensure_agent_usable and returns the id. Every path that
// starts a turn or a run for an agent calls it first.
std::string claim_agent(std::string_view agent_id);

// A copy with the ranges applied: maxProcedures 1..3 (0 becomes 1), maxChars 200..2000,
// minConfidence 0.0..1.0; `enabled` unchanged.
ProcedureMemoryConfig effective_procedure_memory(const ProcedureMemoryConfig& config);

// ---------------------------------------------------------------------------------------
// The limits consumers read from an agent's definition, with the ranges they apply.

// Tool rounds of one turn: nullopt (no limit) for 0 and for an agent that does not load.
std::optional<std::uint32_t> max_tool_rounds_for_agent(std::string_view agent_id);
// Sub-agent runs at once: `subagents.maxConcurrent` as 1..50; 8 when the agent does not load.
std::uint32_t max_concurrent_subagents_for_agent(std::string_view agent_id);
// Delegation depth: `subagents.maxSpawnDepth` unset gives 3, a value is used as 1..5; 3 when
// the agent does not load.
std::uint32_t max_spawn_depth_for_agent(std::string_view agent_id);
// Time limit of a sub-agent run without one of its own: `subagents.defaultTimeoutSecs`
// capped at 1800; 0 when the agent does not load.
std::uint64_t default_subagent_timeout_for_agent(std::string_view agent_id);
// Throws ov::CodedError "delegation_refused" ("Agent '<target>' is not in the allowed
// delegation list") when `caller.deniedAgents` holds `target_agent_id`, or its non-empty
// `allowedAgents` does not.
void check_subagent_delegation_allowed(const SubagentConfig& caller, std::string_view target_agent_id);

// ---------------------------------------------------------------------------------------
// Start-up repair of model references

// Whether `reference` is "<providerId>::<modelId>" (exactly two non-empty parts) naming a
// model of one of `providers`.
bool is_configured_model_reference(std::span<const ProviderConfig> providers, std::string_view reference);

// The provider id and model id a new session of an agent uses: the agent's own primary
// model ("<provider>::<model>"), else the first enabled provider that has a model, with its
// first model. Either may be absent; no agent definition contributes no choice of its own.
struct AgentRuntimeModel {
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  bool operator==(const AgentRuntimeModel&) const = default;
};
AgentRuntimeModel agent_runtime_model(const std::optional<AgentConfig>& agent,
                                      std::span<const ProviderConfig> providers);

struct AgentModelRepair {
  std::size_t repaired = 0;  // agents written back
  std::size_t failures = 0;  // agents that did not load or could not be saved
};

// For every agent directory under {data}/agents: clears a `model.primary` or
// `model.planModel` that is not a configured model reference, keeps in `model.fallbacks`
// only configured references, and saves an agent with any such change through
// save_agent_config. Never throws for one agent: it counts as a failure (and is logged).
AgentModelRepair repair_agent_model_references(std::span<const ProviderConfig> providers);

// ---------------------------------------------------------------------------------------
// Live routes to an agent, counted before an enabled agent is disabled.

// References equal to `agent_id` in a configuration document (its JSON form): the top-level
// `defaultAgentId`, `channels.defaultAgentId`, `recap.analysisAgent`, and for every channel
// account its `agentId`, the `agentId` of each entry of `security.groups`, of each topic of
// those groups and of each entry of `security.channels`. Parts that are missing or of
// another shape count nothing.
std::uint64_t count_config_agent_routes(const nlohmann::json& config, std::string_view agent_id);

// Rows of the session database's `projects` table whose `default_agent_id` is `agent_id`;
// 0 when the table does not exist. Errors of SQLite are thrown.
std::uint64_t count_project_agent_routes(SQLite::Database& db, std::string_view agent_id);

// Distinct ids of the unfired rows of the wake-up database's `wakeups` table whose agent is
// `agent_id`. Errors of SQLite are thrown.
std::vector<std::string> pending_wakeup_ids(SQLite::Database& db, std::string_view agent_id);

// The sources save_agent_config asks. Each one is set by the subsystem that owns the data
// while its store is open in this process; an unset source counts 0, except `config` and
// `wakeups`, which fall back to the configuration snapshot (cached_config) and to the rows
// of the published wake-up store (none published: 0). The wake-up scheduler sets `wakeups`
// to count the distinct ids of its registries and of those rows together. Each source is
// called with the agent-store lock held and must not wait for that lock.
struct AgentRouteSources {
  std::function<nlohmann::json()> config;  // the configuration document as JSON
  std::function<std::uint64_t(std::string_view agent_id)> projects;
  std::function<std::uint64_t(std::string_view agent_id)> cron;
  std::function<std::uint64_t(std::string_view agent_id)> wakeups;
};

// Replaces the sources; returns the previous ones (so a test can restore them).
AgentRouteSources set_agent_route_sources(AgentRouteSources sources);

}  // namespace ov::core
