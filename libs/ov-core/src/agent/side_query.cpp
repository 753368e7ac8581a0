#include "ov/core/agent/side_query.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/agent/model_usage_record.hpp"
#include "ov/core/agent/provider_failover.hpp"
#include "ov/core/agent/user_content.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/session/turn_queue.hpp"

namespace ov::core {
namespace {

std::mutex g_one_shot_m;
std::shared_ptr<compaction::OneShotAdapter> g_one_shot;  // guarded by g_one_shot_m

// The side query's failover policy: one retry of a transient and of an unclassified
// failure, 1 s base and 10 s maximum back-off, profile rotation allowed.
RetryPolicy side_query_retry_policy() {
  RetryPolicy policy;
  policy.base_delay_ms = 1000;
  policy.max_delay_ms = 10000;
  policy.transient_retries = 1;
  policy.unclassified_retries = 1;
  policy.rotate_auth_profiles = true;
  return policy;
}

// A header value may hold visible characters, spaces and tabs only: a line break would let
// the configured text add headers of its own.
void side_query_check_user_agent(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      throw ov::Error("HTTP client error: builder error: failed to parse header value");
    }
  }
}

struct SideQueryCall {
  AssistantAgent& agent;
  compaction::OneShotRequest request;
  std::optional<std::stop_token> cancel;
  std::string operation;
  std::optional<std::string> session_id;
  std::string agent_id;
};

// One provider attempt with its own usage row.
compaction::OneShotResult side_query_attempt(const SideQueryCall& call, const ProviderBinding& binding,
                                             std::string_view path) {
  ModelUsageRecord usage("side_query", call.agent.session_db());
  usage.set_operation(call.operation);
  usage.set_source("side_query");
  if (const auto& provider = call.agent.provider_config()) {
    usage.set_provider_id(provider->id);
    usage.set_provider_name(provider->name);
  }
  usage.set_model_id(binding.model_id);
  usage.set_session_id(call.session_id);
  usage.set_agent_id(call.agent_id);
  usage.set_metadata({{"path", std::string(path)}, {"max_tokens", call.request.max_tokens}});
  usage.start();

  const std::shared_ptr<compaction::OneShotAdapter> runtime = one_shot_runtime();
  const auto abandoned = [&] { return call.cancel && call.cancel->stop_requested(); };
  try {
    if (!runtime) throw ov::Error("one-shot Provider runtime is not registered");
    compaction::OneShotResult result = runtime->one_shot_on(binding, call.request);
    // The caller gave up while the call ran: leave the record unsettled, so that it is
    // written as abandoned with an unknown dispatch outcome.
    if (abandoned()) throw ov::rt::Cancelled("side query cancelled by caller");
    usage.settle_success(result.usage);
    return result;
  } catch (const ov::rt::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (abandoned()) throw ov::rt::Cancelled("side query cancelled by caller");
    usage.settle_failure(e.what());
    throw;
  }
}

// The binding of a direct call: a Codex binding without its token or account gets one loaded
// for this call only (the agent's own binding stays as it is); every other binding is the
// agent's. `what` names the call in the log line.
ProviderBinding side_query_direct_binding(const AssistantAgent& agent, std::string_view what) {
  if (!codex_direct_needs_oauth_hydration(agent.binding())) return agent.binding();
  CodexOAuthToken token = load_codex_oauth_token();
  const bool has_account = token.account_id.has_value();
  ProviderBinding hydrated =
      codex_provider_binding(std::move(token.access_token), token.account_id.value_or(std::string()), agent.model_id());
  OV_LOG_INFO("agent", "side_query", "Hydrated Codex OAuth token for {}: model={} has_account_id={}", what,
              agent.model_id(), has_account);
  return hydrated;
}

compaction::OneShotResult side_query_direct(const SideQueryCall& call, std::string_view cache_mode) {
  AssistantAgent& agent = call.agent;
  const std::string_view provider = api_type_name(agent.api_type());
  const nlohmann::json details = {{"provider", provider},
                                  {"model", agent.model_id()},
                                  {"path", "direct"},
                                  {"cache_mode", cache_mode},
                                  {"max_tokens", call.request.max_tokens},
                                  {"instruction_bytes", call.request.instruction.size()},
                                  {"has_provider_config", agent.provider_config() != nullptr},
                                  {"has_session_id", call.session_id.has_value()}};
  OV_LOG_DEBUG(ov::logging::LogExtras{.details = details.dump(), .session_id = call.session_id, .agent_id = call.agent_id},
               "agent", "side_query::dispatch",
               "Side query dispatch: provider={}, model={}, path=direct, cache_mode={}, max_tokens={}", provider,
               agent.model_id(), cache_mode, call.request.max_tokens);
  try {
    return side_query_attempt(call, side_query_direct_binding(agent, "direct side_query"), "direct");
  } catch (const ov::rt::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    OV_LOG_WARN("agent", "side_query",
                "Side query failed: provider={} model={} path=direct cache_mode={} has_provider_config={} "
                "has_session_id={} err={}",
                provider, agent.model_id(), cache_mode, agent.provider_config() != nullptr,
                call.session_id.has_value(), e.what());
    throw;
  }
}

compaction::OneShotResult side_query_failover(const SideQueryCall& call, const ProviderConfig& provider,
                                              std::string_view cache_mode) {
  const std::string& session_id = *call.session_id;
  const std::string& model = call.agent.model_id();
  const std::string_view api_type = api_type_display_name(provider.api_type);
  const nlohmann::json details = {{"provider_id", provider.id},
                                  {"provider_name", provider.name},
                                  {"api_type", api_type},
                                  {"model", model},
                                  {"session_id", session_id},
                                  {"path", "failover"},
                                  {"cache_mode", cache_mode},
                                  {"max_tokens", call.request.max_tokens},
                                  {"instruction_bytes", call.request.instruction.size()}};
  OV_LOG_DEBUG(ov::logging::LogExtras{.details = details.dump(), .session_id = session_id, .agent_id = call.agent_id},
               "agent", "side_query::dispatch",
               "Side query dispatch: provider={}, model={}, session={}, path=failover, cache_mode={}, max_tokens={}",
               api_type, model, session_id, cache_mode, call.request.max_tokens);
  try {
    return execute_with_failover(
        provider, session_id, side_query_retry_policy(), [&](const std::optional<AuthProfile>& profile) {
          if (std::optional<std::string> refusal = evaluation::check_eval_model_admission(session_id)) {
            throw evaluation::EvalAdmissionRefused(*refusal);
          }
          ProviderBinding binding;
          if (provider.api_type == ApiType::Codex) {
            CodexOAuthToken token = load_codex_oauth_token();
            binding = codex_provider_binding(std::move(token.access_token), token.account_id.value_or(std::string()),
                                             model);
          } else {
            binding = key_provider_binding(
                provider.api_type, profile ? profile->api_key : provider.api_key,
                profile ? effective_base_url(provider.base_url, *profile) : provider.base_url, model,
                profile ? profile->anthropic_workspace_id : std::nullopt);
          }
          return side_query_attempt(call, binding, "failover");
        });
  } catch (const ov::rt::Cancelled&) {
    throw;
  } catch (const FailoverError& e) {
    OV_LOG_WARN("agent", "side_query",
                "Side query failed: provider_id={} api_type={} model={} session={} path=failover cache_mode={} err={}",
                provider.id, api_type, model, session_id, cache_mode, e.what());
    std::throw_with_nested(ov::Error(fmt::format("side query: {}", e.what())));
  }
}

}  // namespace

std::string_view side_query_cache_mode(const SideQueryCacheSnapshot* snapshot, ApiType agent_api_type) {
  if (snapshot == nullptr) return "bare";
  return snapshot->api_type == agent_api_type ? "cached" : "format_mismatch_bare";
}

std::shared_ptr<compaction::OneShotAdapter> set_one_shot_runtime(std::shared_ptr<compaction::OneShotAdapter> runtime) {
  std::lock_guard lock(g_one_shot_m);
  return std::exchange(g_one_shot, std::move(runtime));
}

bool try_register_one_shot_runtime(std::shared_ptr<compaction::OneShotAdapter> runtime) {
  if (!runtime) return false;
  std::lock_guard lock(g_one_shot_m);
  if (g_one_shot) return false;
  g_one_shot = std::move(runtime);
  return true;
}

std::shared_ptr<compaction::OneShotAdapter> one_shot_runtime() {
  std::lock_guard lock(g_one_shot_m);
  return g_one_shot;
}

compaction::OneShotResult side_query(AssistantAgent& agent, std::string_view instruction, std::uint32_t max_tokens,
                                     std::optional<std::stop_token> cancel) {
  return side_query_with_operation(agent, instruction, max_tokens, "agent.side_query", std::move(cancel));
}

compaction::OneShotResult side_query_with_operation(AssistantAgent& agent, std::string_view instruction,
                                                    std::uint32_t max_tokens, std::string_view operation,
                                                    std::optional<std::stop_token> cancel) {
  SideQueryCall call{agent, {}, std::move(cancel), std::string(operation), agent.session_id(), agent.agent_id()};
  // Held until the side query returns, on success and failure alike.
  const std::optional<evaluation::EvalModelAdmission> admission =
      evaluation::admit_eval_model_call(call.session_id ? std::optional<std::string_view>(*call.session_id)
                                                        : std::nullopt);
  side_query_check_user_agent(agent.provider_user_agent());

  const std::shared_ptr<SideQueryCacheSnapshot> snapshot = agent.slots().side_query_cache.get();
  const std::string_view cache_mode = side_query_cache_mode(snapshot.get(), agent.api_type());
  call.request.operation = call.operation;
  call.request.instruction = std::string(instruction);
  call.request.max_tokens = max_tokens;
  // The prefix goes along whatever the mode: the request builder reuses it only for its own
  // shape.
  call.request.prefix = snapshot;
  call.request.user_agent = agent.provider_user_agent();

  const std::shared_ptr<const ProviderConfig>& provider = agent.provider_config();
  if (provider && call.session_id) return side_query_failover(call, *provider, cache_mode);
  return side_query_direct(call, cache_mode);
}

std::string run_permission_judge(const ProviderConfig& provider, std::string_view model_id, std::string_view prompt,
                                 std::string_view tool_name, std::uint32_t max_tokens,
                                 std::optional<std::string_view> session_id) {
  // Held until the call returns.
  const std::optional<evaluation::EvalModelAdmission> admission = evaluation::admit_eval_model_call(session_id);
  const std::shared_ptr<AssistantAgent> agent = AssistantAgent::try_new_from_provider(provider, model_id);

  compaction::OneShotRequest request;
  request.operation = "permission_judge";
  request.instruction = std::string(prompt);
  request.max_tokens = max_tokens;
  request.user_agent = "Orvo Agent/1.0";

  ModelUsageRecord usage("judge");
  usage.set_operation("permission_judge");
  usage.set_source("judge");
  usage.set_provider_id(provider.id);
  usage.set_provider_name(provider.name);
  usage.set_model_id(std::string(model_id));
  if (session_id) usage.set_session_id(std::string(*session_id));
  usage.set_metadata({{"tool", std::string(tool_name)}, {"max_tokens", max_tokens}});
  usage.start();
  try {
    const std::shared_ptr<compaction::OneShotAdapter> runtime = one_shot_runtime();
    if (!runtime) throw ov::Error("one-shot Provider runtime is not registered");
    compaction::OneShotResult result = runtime->one_shot_on(agent->binding(), request);
    usage.settle_success(result.usage);
    return std::move(result.text);
  } catch (const std::exception& e) {
    usage.settle_failure(e.what());
    throw;
  }
}

compaction::OneShotResult independent_multimodal_query(AssistantAgent& agent, std::string_view text,
                                                       const std::vector<session::Attachment>& images,
                                                       std::uint32_t max_tokens, ModelUsageRecord& usage,
                                                       const AttachmentReadScope& scope) {
  side_query_check_user_agent(agent.provider_user_agent());
  const ProviderBinding binding = side_query_direct_binding(agent, "independent multimodal query");
  compaction::OneShotRequest request;
  request.operation = "agent.independent_multimodal_query";
  request.instruction = std::string(text);
  request.max_tokens = max_tokens;
  request.user_agent = agent.provider_user_agent();
  request.user_content = std::make_shared<const nlohmann::json>(
      build_user_content(binding.api_type, text, images, agent.context_window(), scope));

  usage.start();
  const std::shared_ptr<compaction::OneShotAdapter> runtime = one_shot_runtime();
  try {
    if (!runtime) throw ov::Error("one-shot Provider runtime is not registered");
    compaction::OneShotResult result = runtime->one_shot_on(binding, request);
    usage.settle_success(result.usage);
    return result;
  } catch (const std::exception& e) {
    usage.settle_failure(e.what());
    throw;
  }
}

}  // namespace ov::core
