#include "ov/core/agent/agent_config.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "config/config_reader.hpp"
#include "ov/base/atomic_file.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/text.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/stores/side_stores.hpp"

namespace ov::core {
namespace {

using ov::json::ObjectReader;
using ov::json::Ordered;
using ov::json::Value;

// Serialises save_agent_config and claim_agent, so that a turn never starts on an agent
// that a concurrent save is disabling. Lock order: this lock before the locks the route
// sources take (each taken and released in turn).
std::mutex& agent_store_mutex() {
  static std::mutex m;
  return m;
}

struct RouteSourceSlot {
  std::mutex m;
  AgentRouteSources sources;  // guarded by m
};
RouteSourceSlot& route_source_slot() {
  static RouteSourceSlot slot;
  return slot;
}

template <class T>
void put_nullable(Ordered& out, const char* key, const std::optional<T>& value) {
  if (value.has_value()) {
    out[key] = *value;
  } else {
    out[key] = nullptr;
  }
}

template <class E>
void put_nullable_enum(Ordered& out, const char* key, const std::optional<E>& value) {
  if (value.has_value()) {
    out[key] = std::string(ov::json::enum_name(*value));
  } else {
    out[key] = nullptr;
  }
}

template <class T>
void put_record(Ordered& out, const char* key, const T& value) {
  Ordered sub = Ordered::object();
  to_json(sub, value);
  out[key] = std::move(sub);
}

[[noreturn]] void fail(std::string code, const std::string& message) {
  throw ov::CodedError(std::move(code), message);
}

void check_agent_id(std::string_view agent_id) {
  if (!ov::is_valid_agent_id(agent_id)) {
    // The same text as ov::validate_agent_id, with a code callers can branch on.
    try {
      ov::validate_agent_id(agent_id);
    } catch (const ov::Error& e) {
      fail("invalid_agent_id", e.what());
    }
  }
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) throw ov::Error(fmt::format("Cannot check {}: {}", ov::json::display_path(path), ec.message()));
  return exists;
}

std::uint64_t count_value_equal(const Value* node, std::string_view agent_id) {
  return node != nullptr && node->is_string() && node->get_ref<const std::string&>() == agent_id ? 1 : 0;
}

const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::uint64_t count_stored_wakeups(std::string_view agent_id) {
  const std::shared_ptr<stores::SideStore> store = stores::side_store(stores::SideStoreKind::Wakeups);
  if (!store) return 0;
  std::uint64_t count = 0;
  store->with_connection([&](SQLite::Database& db) { count = pending_wakeup_ids(db, agent_id).size(); });
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

void to_json(Ordered& out, const AgentModelConfig& value) {
  put_nullable(out, "primary", value.primary);
  out["fallbacks"] = value.fallbacks;
  ov::json::put_optional(out, "planModel", value.plan_model);
  ov::json::put_optional(out, "temperature", value.temperature);
  ov::json::put_optional(out, "reasoningEffort", value.reasoning_effort);
}

void from_json(const Value& in, AgentModelConfig& value) {
  config_json::ConfigReader r(in, "AgentModelConfig", {"primary", "fallbacks", "planModel", "temperature", "reasoningEffort"});
  r.optional("primary", value.primary);
  r.optional("fallbacks", value.fallbacks, {});
  r.optional("planModel", value.plan_model);
  r.optional("temperature", value.temperature);
  r.optional("reasoningEffort", value.reasoning_effort);
  r.finish();
}

void to_json(Ordered& out, const PersonalityConfig& value) {
  out["mode"] = std::string(ov::json::enum_name(value.mode));
  put_nullable(out, "role", value.role);
  put_nullable(out, "vibe", value.vibe);
  put_nullable(out, "tone", value.tone);
  out["traits"] = value.traits;
  out["principles"] = value.principles;
  put_nullable(out, "boundaries", value.boundaries);
  put_nullable(out, "quirks", value.quirks);
  put_nullable(out, "communicationStyle", value.communication_style);
}

void from_json(const Value& in, PersonalityConfig& value) {
  config_json::ConfigReader r(in, "PersonalityConfig",
                 {"mode", "role", "vibe", "tone", "traits", "principles", "boundaries", "quirks", "communicationStyle"});
  r.optional("mode", value.mode, PersonalityMode::Structured);
  r.optional("role", value.role);
  r.optional("vibe", value.vibe);
  r.optional("tone", value.tone);
  r.optional("traits", value.traits, {});
  r.optional("principles", value.principles, {});
  r.optional("boundaries", value.boundaries);
  r.optional("quirks", value.quirks);
  r.optional("communicationStyle", value.communication_style);
  r.finish();
}

void to_json(Ordered& out, const FilterConfig& value) {
  out["allow"] = value.allow;
  out["deny"] = value.deny;
}

void from_json(const Value& in, FilterConfig& value) {
  config_json::ConfigReader r(in, "FilterConfig", {"allow", "deny"});
  r.optional("allow", value.allow, {});
  r.optional("deny", value.deny, {});
  r.finish();
}

void to_json(Ordered& out, const CapabilitiesConfig& value) {
  out["maxToolRounds"] = value.max_tool_rounds;
  out["sandbox"] = value.sandbox;
  put_nullable_enum(out, "defaultSandboxMode", value.default_sandbox_mode);
  out["skillEnvCheck"] = value.skill_env_check;
  put_record(out, "tools", value.tools);
  put_record(out, "skills", value.skills);
  out["asyncToolPolicy"] = std::string(ov::json::enum_name(value.async_tool_policy));
  out["mcpEnabled"] = value.mcp_enabled;
  out["enableCustomToolApproval"] = value.enable_custom_tool_approval;
  out["customApprovalTools"] = value.custom_approval_tools;
  put_nullable_enum(out, "defaultSessionPermissionMode", value.default_session_permission_mode);
}

void from_json(const Value& in, CapabilitiesConfig& value) {
  config_json::ConfigReader r(in, "CapabilitiesConfig",
                 {"maxToolRounds", "sandbox", "defaultSandboxMode", "skillEnvCheck", "tools", "skills",
                  "asyncToolPolicy", "mcpEnabled", "enableCustomToolApproval", "customApprovalTools",
                  "defaultSessionPermissionMode"});
  r.optional("maxToolRounds", value.max_tool_rounds, 0);
  r.optional("sandbox", value.sandbox, false);
  r.optional("defaultSandboxMode", value.default_sandbox_mode);
  r.optional("skillEnvCheck", value.skill_env_check, true);
  r.optional("tools", value.tools, {});
  r.optional("skills", value.skills, {});
  r.optional("asyncToolPolicy", value.async_tool_policy, AsyncToolPolicy::ModelDecide);
  r.optional("mcpEnabled", value.mcp_enabled, true);
  r.optional("enableCustomToolApproval", value.enable_custom_tool_approval, false);
  r.optional("customApprovalTools", value.custom_approval_tools, {});
  r.optional("defaultSessionPermissionMode", value.default_session_permission_mode);
  r.finish();
}

void to_json(Ordered& out, const MemoryPromptOverrides& value) {
  out = Ordered::object();
  ov::json::put_optional(out, "extraction", value.extraction);
  ov::json::put_optional(out, "profile", value.profile);
  ov::json::put_optional(out, "dreaming", value.dreaming);
}

void from_json(const Value& in, MemoryPromptOverrides& value) {
  config_json::ConfigReader r(in, "MemoryPromptOverrides", {"extraction", "profile", "dreaming"});
  r.optional("extraction", value.extraction);
  r.optional("profile", value.profile);
  r.optional("dreaming", value.dreaming);
  r.finish();
}

void to_json(Ordered& out, const ActiveMemoryConfig& value) {
  out["enabled"] = value.enabled;
  out["timeoutMs"] = value.timeout_ms;
  out["maxChars"] = value.max_chars;
  out["cacheTtlSecs"] = value.cache_ttl_secs;
  out["budgetTokens"] = value.budget_tokens;
  out["candidateLimit"] = value.candidate_limit;
  out["includeClaims"] = value.include_claims;
}

void from_json(const Value& in, ActiveMemoryConfig& value) {
  config_json::ConfigReader r(in, "ActiveMemoryConfig",
                 {"enabled", "timeoutMs", "maxChars", "cacheTtlSecs", "budgetTokens", "candidateLimit", "includeClaims"});
  const ActiveMemoryConfig d;
  r.optional("enabled", value.enabled, d.enabled);
  r.optional("timeoutMs", value.timeout_ms, d.timeout_ms);
  r.optional("maxChars", value.max_chars, d.max_chars);
  r.optional("cacheTtlSecs", value.cache_ttl_secs, d.cache_ttl_secs);
  r.optional("budgetTokens", value.budget_tokens, d.budget_tokens);
  r.optional("candidateLimit", value.candidate_limit, d.candidate_limit);
  r.optional("includeClaims", value.include_claims, d.include_claims);
  r.finish();
}

void to_json(Ordered& out, const ProcedureMemoryConfig& value) {
  out["enabled"] = value.enabled;
  out["maxProcedures"] = value.max_procedures;
  out["maxChars"] = value.max_chars;
  out["minConfidence"] = ov::json::widen_float(value.min_confidence);
}

void from_json(const Value& in, ProcedureMemoryConfig& value) {
  config_json::ConfigReader r(in, "ProcedureMemoryConfig", {"enabled", "maxProcedures", "maxChars", "minConfidence"});
  const ProcedureMemoryConfig d;
  r.optional("enabled", value.enabled, d.enabled);
  r.optional("maxProcedures", value.max_procedures, d.max_procedures);
  r.optional("maxChars", value.max_chars, d.max_chars);
  r.optional("minConfidence", value.min_confidence, d.min_confidence);
  r.finish();
}

void to_json(Ordered& out, const GraphMemoryConfig& value) {
  out["enabled"] = value.enabled;
  out["maxCenters"] = value.max_centers;
  out["maxEdges"] = value.max_edges;
}

void from_json(const Value& in, GraphMemoryConfig& value) {
  config_json::ConfigReader r(in, "GraphMemoryConfig", {"enabled", "maxCenters", "maxEdges"});
  const GraphMemoryConfig d;
  r.optional("enabled", value.enabled, d.enabled);
  r.optional("maxCenters", value.max_centers, d.max_centers);
  r.optional("maxEdges", value.max_edges, d.max_edges);
  r.finish();
}

void to_json(Ordered& out, const RetrievalPlannerConfig& value) {
  out["intentAware"] = value.intent_aware;
  out["maxTraceRefs"] = value.max_trace_refs;
  out["maxCandidatesPerOrigin"] = value.max_candidates_per_origin;
}

void from_json(const Value& in, RetrievalPlannerConfig& value) {
  config_json::ConfigReader r(in, "RetrievalPlannerConfig", {"intentAware", "maxTraceRefs", "maxCandidatesPerOrigin"});
  const RetrievalPlannerConfig d;
  r.optional("intentAware", value.intent_aware, d.intent_aware);
  r.optional("maxTraceRefs", value.max_trace_refs, d.max_trace_refs);
  r.optional("maxCandidatesPerOrigin", value.max_candidates_per_origin, d.max_candidates_per_origin);
  r.finish();
}

void to_json(Ordered& out, const MemoryConfig& value) {
  put_record(out, "promptPreferences", value.prompt_preferences);
  out["enabled"] = value.enabled;
  out["shared"] = value.shared;
  out["promptBudget"] = value.prompt_budget;
  ov::json::put_optional(out, "autoExtract", value.auto_extract);
  ov::json::put_optional(out, "extractProviderId", value.extract_provider_id);
  ov::json::put_optional(out, "extractModelId", value.extract_model_id);
  ov::json::put_optional(out, "flushBeforeCompact", value.flush_before_compact);
  ov::json::put_optional(out, "extractTokenThreshold", value.extract_token_threshold);
  ov::json::put_optional(out, "extractTimeThresholdSecs", value.extract_time_threshold_secs);
  ov::json::put_optional(out, "extractMessageThreshold", value.extract_message_threshold);
  ov::json::put_optional(out, "extractIdleTimeoutSecs", value.extract_idle_timeout_secs);
  ov::json::put_optional(out, "enableReflection", value.enable_reflection);
  put_record(out, "activeMemory", value.active_memory);
  put_record(out, "procedureMemory", value.procedure_memory);
  put_record(out, "graphMemory", value.graph_memory);
  put_record(out, "retrievalPlanner", value.retrieval_planner);
  if (value.budget.has_value()) put_record(out, "budget", *value.budget);
}

void from_json(const Value& in, MemoryConfig& value) {
  config_json::ConfigReader r(in, "MemoryConfig",
                 {"promptPreferences", "enabled", "shared", "promptBudget", "autoExtract", "extractProviderId",
                  "extractModelId", "flushBeforeCompact", "extractTokenThreshold", "extractTimeThresholdSecs",
                  "extractMessageThreshold", "extractIdleTimeoutSecs", "enableReflection", "activeMemory",
                  "procedureMemory", "graphMemory", "retrievalPlanner", "budget"});
  r.optional("promptPreferences", value.prompt_preferences, {});
  r.optional("enabled", value.enabled, true);
  r.optional("shared", value.shared, true);
  r.optional("promptBudget", value.prompt_budget, 5000);
  r.optional("autoExtract", value.auto_extract);
  r.optional("extractProviderId", value.extract_provider_id);
  r.optional("extractModelId", value.extract_model_id);
  r.optional("flushBeforeCompact", value.flush_before_compact);
  r.optional("extractTokenThreshold", value.extract_token_threshold);
  r.optional("extractTimeThresholdSecs", value.extract_time_threshold_secs);
  r.optional("extractMessageThreshold", value.extract_message_threshold);
  r.optional("extractIdleTimeoutSecs", value.extract_idle_timeout_secs);
  r.optional("enableReflection", value.enable_reflection);
  r.optional("activeMemory", value.active_memory, {});
  r.optional("procedureMemory", value.procedure_memory, {});
  r.optional("graphMemory", value.graph_memory, {});
  r.optional("retrievalPlanner", value.retrieval_planner, {});
  r.optional("budget", value.budget);
  r.finish();
}

void to_json(Ordered& out, const SubagentConfig& value) {
  out["allowedAgents"] = value.allowed_agents;
  out["deniedAgents"] = value.denied_agents;
  out["maxConcurrent"] = value.max_concurrent;
  out["defaultTimeoutSecs"] = value.default_timeout_secs;
  put_nullable(out, "model", value.model);
  out["deniedTools"] = value.denied_tools;
  put_nullable(out, "maxSpawnDepth", value.max_spawn_depth);
  put_nullable(out, "maxBatchSize", value.max_batch_size);
  put_nullable(out, "archiveAfterMinutes", value.archive_after_minutes);
  put_nullable(out, "announceTimeoutSecs", value.announce_timeout_secs);
  out["providerRetryAttempts"] = value.provider_retry_attempts;
  out["providerRetryBackoffSecs"] = value.provider_retry_backoff_secs;
}

void from_json(const Value& in, SubagentConfig& value) {
  config_json::ConfigReader r(in, "SubagentConfig",
                 {"allowedAgents", "deniedAgents", "maxConcurrent", "defaultTimeoutSecs", "model", "deniedTools",
                  "maxSpawnDepth", "maxBatchSize", "archiveAfterMinutes", "announceTimeoutSecs",
                  "providerRetryAttempts", "providerRetryBackoffSecs"});
  const SubagentConfig d;
  r.optional("allowedAgents", value.allowed_agents, {});
  r.optional("deniedAgents", value.denied_agents, {});
  r.optional("maxConcurrent", value.max_concurrent, d.max_concurrent);
  r.optional("defaultTimeoutSecs", value.default_timeout_secs, d.default_timeout_secs);
  r.optional("model", value.model);
  r.optional("deniedTools", value.denied_tools, {});
  r.optional("maxSpawnDepth", value.max_spawn_depth);
  r.optional("maxBatchSize", value.max_batch_size);
  r.optional("archiveAfterMinutes", value.archive_after_minutes);
  r.optional("announceTimeoutSecs", value.announce_timeout_secs);
  r.optional("providerRetryAttempts", value.provider_retry_attempts, d.provider_retry_attempts);
  r.optional("providerRetryBackoffSecs", value.provider_retry_backoff_secs, d.provider_retry_backoff_secs);
  r.finish();
}

void to_json(Ordered& out, const TeamAgentConfig& value) {
  out["enabled"] = value.enabled;
  out["maxActiveTeams"] = value.max_active_teams;
  out["maxMembersPerTeam"] = value.max_members_per_team;
  put_nullable(out, "memberModel", value.member_model);
}

void from_json(const Value& in, TeamAgentConfig& value) {
  config_json::ConfigReader r(in, "TeamAgentConfig", {"enabled", "maxActiveTeams", "maxMembersPerTeam", "memberModel"});
  const TeamAgentConfig d;
  r.optional("enabled", value.enabled, d.enabled);
  r.optional("maxActiveTeams", value.max_active_teams, d.max_active_teams);
  r.optional("maxMembersPerTeam", value.max_members_per_team, d.max_members_per_team);
  r.optional("memberModel", value.member_model);
  r.finish();
}

void to_json(Ordered& out, const AgentAcpConfig& value) {
  out["enabled"] = value.enabled;
  out["allowedBackends"] = value.allowed_backends;
  out["deniedBackends"] = value.denied_backends;
  out["maxConcurrent"] = value.max_concurrent;
}

void from_json(const Value& in, AgentAcpConfig& value) {
  config_json::ConfigReader r(in, "AgentAcpConfig", {"enabled", "allowedBackends", "deniedBackends", "maxConcurrent"});
  const AgentAcpConfig d;
  r.optional("enabled", value.enabled, d.enabled);
  r.optional("allowedBackends", value.allowed_backends, {});
  r.optional("deniedBackends", value.denied_backends, {});
  r.optional("maxConcurrent", value.max_concurrent, d.max_concurrent);
  r.finish();
}

void to_json(Ordered& out, const AgentConfig& value) {
  out["enabled"] = value.enabled;
  out["name"] = value.name;
  put_nullable(out, "description", value.description);
  put_nullable(out, "emoji", value.emoji);
  put_nullable(out, "avatar", value.avatar);
  put_record(out, "model", value.model);
  put_record(out, "personality", value.personality);
  put_record(out, "capabilities", value.capabilities);
  put_record(out, "memory", value.memory);
  out["rodazoviMode"] = value.rodazovi_mode;
  put_nullable(out, "notifyOnComplete", value.notify_on_complete);
  put_record(out, "subagents", value.subagents);
  put_record(out, "team", value.team);
  put_record(out, "acp", value.acp);
}

void from_json(const Value& in, AgentConfig& value) {
  config_json::ConfigReader r(in, "AgentConfig",
                 {"enabled", "name", "description", "emoji", "avatar", "model", "personality", "capabilities", "memory",
                  "rodazoviMode", "notifyOnComplete", "subagents", "team", "acp"});
  r.optional("enabled", value.enabled, true);
  r.optional("name", value.name, "Assistant");
  r.optional("description", value.description);
  r.optional("emoji", value.emoji);
  r.optional("avatar", value.avatar);
  r.optional("model", value.model, {});
  r.optional("personality", value.personality, {});
  r.optional("capabilities", value.capabilities, {});
  r.optional("memory", value.memory, {});
  r.optional("rodazoviMode", value.rodazovi_mode, false);
  r.optional("notifyOnComplete", value.notify_on_complete);
  r.optional("subagents", value.subagents, {});
  r.optional("team", value.team, {});
  r.optional("acp", value.acp, {});
  r.finish();
}

AgentConfig parse_agent_config(std::string_view text) { return ov::json::parse_as<AgentConfig>(text); }

std::string serialize_agent_config(const AgentConfig& config) {
  Ordered out = Ordered::object();
  to_json(out, config);
  return ov::json::dump_pretty(out);
}

// ---------------------------------------------------------------------------------------
// Files

std::filesystem::path agent_config_path(std::string_view agent_id) {
  check_agent_id(agent_id);
  return ov::agent_dir(agent_id) / "agent.json";
}

AgentConfig load_agent_config(std::string_view agent_id) {
  const std::filesystem::path file = agent_config_path(agent_id);
  const std::filesystem::path dir = file.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    fail("agent_not_found", fmt::format("Agent '{}' not found at {}", agent_id, ov::json::display_path(dir)));
  }
  if (!file_exists(file)) return AgentConfig{};
  const std::string shown = ov::json::display_path(file);
  const std::string text = ov::with_context("Failed to read " + shown, [&] {
    std::string bytes = ov::json::read_file_text(file);
    if (!ov::is_valid_utf8(bytes)) throw ov::Error("stream did not contain valid UTF-8");
    return bytes;
  });
  return ov::with_context("Failed to parse " + shown, [&] { return parse_agent_config(text); });
}

void save_agent_config(std::string_view agent_id, const AgentConfig& config) {
  const std::lock_guard lock(agent_store_mutex());
  check_agent_id(agent_id);
  if (agent_id == ov::kDefaultAgentId && !config.enabled) fail("main_agent", "Cannot disable the main agent");

  if (!config.enabled) {
    bool stored_enabled = false;
    try {
      stored_enabled = load_agent_config(agent_id).enabled;
    } catch (const std::exception&) {
      // A definition that does not load is not running anything: nothing to count.
    }
    if (stored_enabled) {
      AgentRouteSources sources;
      {
        const std::lock_guard slot_lock(route_source_slot().m);
        sources = route_source_slot().sources;
      }
      const std::uint64_t global = count_config_agent_routes(
          sources.config ? sources.config() : app_config_to_json_value(*cached_config()), agent_id);
      const std::uint64_t projects = sources.projects ? sources.projects(agent_id) : 0;
      const std::uint64_t cron = sources.cron ? sources.cron(agent_id) : 0;
      const std::uint64_t wakeups = sources.wakeups ? sources.wakeups(agent_id) : count_stored_wakeups(agent_id);
      if (global + projects + cron + wakeups != 0) {
        fail("agent_in_use", fmt::format("Agent '{}' is still used by live routes (global={}, projects={}, cron={}, "
                                         "wakeups={}); reassign them before disabling",
                                         agent_id, global, projects, cron, wakeups));
      }
    }
  }

  const std::filesystem::path file = agent_config_path(agent_id);
  if (!file_exists(file)) fail("agent_not_found", fmt::format("Agent '{}' does not exist", agent_id));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    throw ov::Error(
        fmt::format("Cannot create directory '{}': {}", ov::json::display_path(file.parent_path()), ec.message()));
  }
  ov::atomic_write_preserving_mode(file, serialize_agent_config(config));
}

void ensure_agent_usable(std::string_view agent_id) {
  const std::filesystem::path file = agent_config_path(agent_id);
  if (file_exists(file)) {
    if (!load_agent_config(agent_id).enabled) fail("agent_disabled", fmt::format("Agent '{}' is disabled", agent_id));
    return;
  }
  if (agent_id != ov::kDefaultAgentId) fail("agent_not_found", fmt::format("Agent '{}' does not exist", agent_id));
}

std::string claim_agent(std::string_view agent_id) {
  const std::lock_guard lock(agent_store_mutex());
  ensure_agent_usable(agent_id);
  return std::string(agent_id);
}

ProcedureMemoryConfig effective_procedure_memory(const ProcedureMemoryConfig& config) {
  ProcedureMemoryConfig out = config;
  out.max_procedures = std::clamp<std::uint64_t>(config.max_procedures, 1, 3);
  out.max_chars = std::clamp<std::uint64_t>(config.max_chars, 200, 2000);
  // NaN is not ordered: std::clamp would keep it, so it is taken as the lowest confidence.
  out.min_confidence = config.min_confidence >= 0.0F ? std::min(config.min_confidence, 1.0F) : 0.0F;
  return out;
}

// ---------------------------------------------------------------------------------------
// Limits read by consumers

namespace {
// The stored record, or nullopt when the agent does not load (the consumers then use their
// built-in values rather than failing the turn or run).
std::optional<AgentConfig> try_load_agent_config(std::string_view agent_id) {
  try {
    return load_agent_config(agent_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<std::uint32_t> max_tool_rounds_for_agent(std::string_view agent_id) {
  const std::optional<AgentConfig> config = try_load_agent_config(agent_id);
  if (!config || config->capabilities.max_tool_rounds == 0) return std::nullopt;
  return config->capabilities.max_tool_rounds;
}

std::uint32_t max_concurrent_subagents_for_agent(std::string_view agent_id) {
  const std::optional<AgentConfig> config = try_load_agent_config(agent_id);
  if (!config) return 8;
  return std::clamp<std::uint32_t>(config->subagents.max_concurrent, 1, 50);
}

std::uint32_t max_spawn_depth_for_agent(std::string_view agent_id) {
  const std::optional<AgentConfig> config = try_load_agent_config(agent_id);
  if (!config || !config->subagents.max_spawn_depth) return 3;
  return std::clamp<std::uint32_t>(*config->subagents.max_spawn_depth, 1, 5);
}

std::uint64_t default_subagent_timeout_for_agent(std::string_view agent_id) {
  const std::optional<AgentConfig> config = try_load_agent_config(agent_id);
  if (!config) return 0;
  return std::min<std::uint64_t>(config->subagents.default_timeout_secs, 1800);
}

void check_subagent_delegation_allowed(const SubagentConfig& caller, std::string_view target_agent_id) {
  const auto listed = [&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), target_agent_id) != ids.end();
  };
  if (listed(caller.denied_agents) || (!caller.allowed_agents.empty() && !listed(caller.allowed_agents))) {
    fail("delegation_refused", fmt::format("Agent '{}' is not in the allowed delegation list", target_agent_id));
  }
}

// ---------------------------------------------------------------------------------------
// Model reference repair

bool is_configured_model_reference(std::span<const ProviderConfig> providers, std::string_view reference) {
  const std::size_t sep = reference.find("::");
  if (sep == std::string_view::npos) return false;
  const std::string_view provider_id = reference.substr(0, sep);
  const std::string_view model_id = reference.substr(sep + 2);
  if (provider_id.empty() || model_id.empty() || model_id.find("::") != std::string_view::npos) return false;
  const ProviderConfig* provider = find_provider(providers, provider_id);
  return provider != nullptr && provider->find_model(model_id) != nullptr;
}

AgentRuntimeModel agent_runtime_model(const std::optional<AgentConfig>& agent,
                                      std::span<const ProviderConfig> providers) {
  if (agent && agent->model.primary) {
    const std::string& ref = *agent->model.primary;
    const std::size_t sep = ref.find("::");
    if (sep != std::string::npos && sep > 0 && sep + 2 < ref.size()) {
      return {ref.substr(0, sep), ref.substr(sep + 2)};
    }
  }
  for (const ProviderConfig& provider : providers) {
    if (provider.enabled && !provider.models.empty()) return {provider.id, provider.models.front().id};
  }
  return {};
}

AgentModelRepair repair_agent_model_references(std::span<const ProviderConfig> providers) {
  AgentModelRepair result;
  const std::filesystem::path root = ov::agents_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return result;
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) ids.push_back(entry.path().filename().string());
  }
  if (ec) {
    OV_LOG_WARN("agent", "repair_models", "Cannot list {}: {}", ov::json::display_path(root), ec.message());
  }
  std::sort(ids.begin(), ids.end());
  const auto configured = [&](const std::string& reference) {
    return is_configured_model_reference(providers, reference);
  };
  for (const std::string& id : ids) {
    try {
      AgentConfig config = load_agent_config(id);
      const AgentModelConfig before = config.model;
      if (config.model.primary && !configured(*config.model.primary)) config.model.primary.reset();
      if (config.model.plan_model && !configured(*config.model.plan_model)) config.model.plan_model.reset();
      std::erase_if(config.model.fallbacks, [&](const std::string& reference) { return !configured(reference); });
      if (config.model == before) continue;
      save_agent_config(id, config);
      ++result.repaired;
    } catch (const std::exception& e) {
      ++result.failures;
      OV_LOG_WARN("agent", "repair_models", "Cannot repair the model references of agent '{}': {}", id,
                  ov::error_text(e));
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Live routes

std::uint64_t count_config_agent_routes(const Value& config, std::string_view agent_id) {
  std::uint64_t count = count_value_equal(member(config, "defaultAgentId"), agent_id);
  if (const Value* recap = member(config, "recap")) count += count_value_equal(member(*recap, "analysisAgent"), agent_id);
  const Value* channels = member(config, "channels");
  if (channels == nullptr) return count;
  count += count_value_equal(member(*channels, "defaultAgentId"), agent_id);
  const Value* accounts = member(*channels, "accounts");
  if (accounts == nullptr || !accounts->is_array()) return count;
  for (const Value& account : *accounts) {
    count += count_value_equal(member(account, "agentId"), agent_id);
    const Value* security = member(account, "security");
    if (security == nullptr) continue;
    if (const Value* groups = member(*security, "groups"); groups != nullptr && groups->is_object()) {
      for (const Value& group : *groups) {
        count += count_value_equal(member(group, "agentId"), agent_id);
        if (const Value* topics = member(group, "topics"); topics != nullptr && topics->is_object()) {
          for (const Value& topic : *topics) count += count_value_equal(member(topic, "agentId"), agent_id);
        }
      }
    }
    if (const Value* entries = member(*security, "channels"); entries != nullptr && entries->is_object()) {
      for (const Value& entry : *entries) count += count_value_equal(member(entry, "agentId"), agent_id);
    }
  }
  return count;
}

std::uint64_t count_project_agent_routes(SQLite::Database& db, std::string_view agent_id) {
  SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 LIMIT 1");
  exists.bind(1, "projects");
  if (!exists.executeStep()) return 0;
  SQLite::Statement count(db, "SELECT COUNT(*) FROM projects WHERE default_agent_id=?1");
  count.bind(1, std::string(agent_id));
  count.executeStep();
  return static_cast<std::uint64_t>(count.getColumn(0).getInt64());
}

std::vector<std::string> pending_wakeup_ids(SQLite::Database& db, std::string_view agent_id) {
  SQLite::Statement query(db, "SELECT DISTINCT id FROM wakeups WHERE fired = 0 AND agent_id = ?1 ORDER BY id");
  query.bind(1, std::string(agent_id));
  std::vector<std::string> ids;
  while (query.executeStep()) ids.push_back(query.getColumn(0).getString());
  return ids;
}

AgentRouteSources set_agent_route_sources(AgentRouteSources sources) {
  const std::lock_guard lock(route_source_slot().m);
  std::swap(route_source_slot().sources, sources);
  return sources;
}

}  // namespace ov::core
