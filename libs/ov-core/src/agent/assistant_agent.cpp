#include "ov/core/agent/assistant_agent.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core {
namespace {

std::mutex g_codex_loader_m;
CodexTokenLoader g_codex_loader;  // guarded by g_codex_loader_m

[[noreturn]] void agent_refuse_codex(std::string_view constructor) {
  throw AgentConstructionError("codex_requires_async_construction",
                               "Codex providers require AssistantAgent::" + std::string(constructor));
}

ProviderBinding agent_codex_binding_from_token(std::string_view model_id) {
  CodexOAuthToken token = load_codex_oauth_token();
  return codex_provider_binding(std::move(token.access_token), token.account_id.value_or(std::string()),
                                std::string(model_id));
}

}  // namespace

std::string_view api_type_name(ApiType value) {
  switch (value) {
    case ApiType::Anthropic: return "Anthropic";
    case ApiType::OpenaiChat: return "OpenAIChat";
    case ApiType::OpenaiResponses: return "OpenAIResponses";
    case ApiType::Codex: return "Codex";
  }
  return "OpenAIChat";
}

std::string_view api_type_display_name(ApiType value) {
  switch (value) {
    case ApiType::Anthropic: return "Anthropic";
    case ApiType::OpenaiChat: return "OpenAI Chat Completions";
    case ApiType::OpenaiResponses: return "OpenAI Responses";
    case ApiType::Codex: return "OpenAI Codex (OAuth)";
  }
  return "OpenAI Chat Completions";
}

std::string_view to_string(ToolScope value) {
  switch (value) {
    case ToolScope::Unrestricted: return "unrestricted";
    case ToolScope::KnowledgeChat: return "knowledge_chat";
    case ToolScope::Design: return "design";
    case ToolScope::RestrictedMessagingView: return "restricted_messaging_view";
    case ToolScope::PrivateResearchView: return "private_research_view";
  }
  return "unrestricted";
}

bool is_restricted_persona_view(ToolScope value) {
  return value == ToolScope::RestrictedMessagingView || value == ToolScope::PrivateResearchView;
}

std::vector<AuthProfile> usable_auth_profiles(const ProviderConfig& provider) {
  std::vector<AuthProfile> out;
  if (!provider.auth_profiles.empty()) {
    std::copy_if(provider.auth_profiles.begin(), provider.auth_profiles.end(), std::back_inserter(out),
                 [](const AuthProfile& p) { return p.enabled; });
    return out;
  }
  if (!provider.api_key.empty()) {
    AuthProfile legacy;
    legacy.id = "__legacy__" + provider.id;
    legacy.label = "Default";
    legacy.api_key = provider.api_key;
    legacy.enabled = true;
    out.push_back(std::move(legacy));
  }
  return out;
}

std::string effective_base_url(std::string_view provider_base_url, const AuthProfile& profile) {
  return profile.base_url ? *profile.base_url : std::string(provider_base_url);
}

bool model_supports_image_input(const std::vector<ModelConfig>& models, std::string_view model_id) {
  const auto it = std::find_if(models.begin(), models.end(), [&](const ModelConfig& m) { return m.id == model_id; });
  if (it == models.end() || it->input_types.empty()) return true;
  return std::find(it->input_types.begin(), it->input_types.end(), "image") != it->input_types.end();
}

// ---- construction

std::shared_ptr<AssistantAgent> AssistantAgent::new_from_provider(const ProviderConfig& provider,
                                                                  std::string_view model_id) {
  if (provider.api_type == ApiType::Codex) agent_refuse_codex("try_new_from_provider");
  const std::vector<AuthProfile> profiles = usable_auth_profiles(provider);
  if (!profiles.empty()) return new_from_provider_with_profile(provider, model_id, profiles.front());
  return build(provider, model_id,
               key_provider_binding(provider.api_type, provider.api_key, provider.base_url, std::string(model_id),
                                    std::nullopt));
}

std::shared_ptr<AssistantAgent> AssistantAgent::new_from_provider_with_profile(const ProviderConfig& provider,
                                                                               std::string_view model_id,
                                                                               const AuthProfile& profile) {
  if (provider.api_type == ApiType::Codex) agent_refuse_codex("try_new_from_provider_with_profile");
  return build(provider, model_id,
               key_provider_binding(provider.api_type, profile.api_key, effective_base_url(provider.base_url, profile),
                                    std::string(model_id), profile.anthropic_workspace_id));
}

std::shared_ptr<AssistantAgent> AssistantAgent::try_new_from_provider(const ProviderConfig& provider,
                                                                      std::string_view model_id) {
  if (provider.api_type != ApiType::Codex) return new_from_provider(provider, model_id);
  return build(provider, model_id, agent_codex_binding_from_token(model_id));
}

std::shared_ptr<AssistantAgent> AssistantAgent::try_new_from_provider_with_profile(const ProviderConfig& provider,
                                                                                   std::string_view model_id,
                                                                                   const AuthProfile& profile) {
  if (provider.api_type != ApiType::Codex) return new_from_provider_with_profile(provider, model_id, profile);
  return build(provider, model_id, agent_codex_binding_from_token(model_id));
}

std::shared_ptr<AssistantAgent> AssistantAgent::build(const ProviderConfig& provider, std::string_view model_id,
                                                      ProviderBinding binding) {
  std::shared_ptr<AssistantAgent> agent(new AssistantAgent());
  const ModelConfig* model = provider.find_model(model_id);
  agent->binding_ = std::move(binding);
  agent->provider_ = std::make_shared<const ProviderConfig>(provider);
  agent->user_agent_ = provider.user_agent;
  agent->context_window_ = model != nullptr ? model->context_window : kDefaultContextWindow;
  if (model == nullptr) {
    agent->thinking_style_ = provider.thinking_style;
  } else if (!model->reasoning) {
    agent->thinking_style_ = ThinkingStyle::None;
  } else {
    agent->thinking_style_ = model->thinking_style.value_or(provider.thinking_style);
  }
  agent->non_reasoning_model_ = model != nullptr && !model->reasoning;
  return agent;
}

std::shared_ptr<AssistantAgent> AssistantAgent::from_binding(ProviderBinding binding, std::string user_agent,
                                                             std::uint32_t context_window,
                                                             ThinkingStyle thinking_style) {
  std::shared_ptr<AssistantAgent> agent(new AssistantAgent());
  agent->binding_ = std::move(binding);
  agent->user_agent_ = std::move(user_agent);
  agent->context_window_ = context_window;
  agent->thinking_style_ = thinking_style;
  return agent;
}

AssistantAgent::~AssistantAgent() = default;

// ---- identity

std::string AssistantAgent::agent_id() const {
  std::lock_guard lock(identity_m_);
  return agent_id_;
}

std::optional<std::string> AssistantAgent::session_id() const {
  std::lock_guard lock(identity_m_);
  return session_id_;
}

std::shared_ptr<session::SessionDB> AssistantAgent::session_db() const {
  std::lock_guard lock(identity_m_);
  return db_;
}

ExecutionFacts AssistantAgent::execution_facts() const {
  std::lock_guard lock(identity_m_);
  return execution_facts_;
}

void AssistantAgent::set_agent_id(std::string agent_id) {
  {
    std::lock_guard lock(identity_m_);
    agent_id_ = std::move(agent_id);
  }
  slots_.prompt_context.clear();
  slots_.agent_definition.clear();
  slots_.system_prompt.clear();
  // The memory settings are reloaded by the next warm-up, which finds the cache empty.
  slots_.memory_settings.clear();
  slots_.recall_cache.clear();
}

void AssistantAgent::set_session_id(std::string session_id) {
  bool changed = false;
  {
    std::lock_guard lock(identity_m_);
    changed = !session_id_ || *session_id_ != session_id;
  }
  if (changed) {
    clear_main_request_snapshot();
    slots_.session_loop_history.clear();
    slots_.prompt_context.clear();
  }
  {
    std::lock_guard lock(identity_m_);
    session_id_ = std::move(session_id);
  }
  refresh_incognito_cache();
  slots_.knowledge_access.clear();
  slots_.system_prompt.clear();
  slots_.session_loop.clear();
}

void AssistantAgent::refresh_incognito_cache() {
  std::optional<std::string> id;
  std::shared_ptr<session::SessionDB> db;
  {
    std::lock_guard lock(identity_m_);
    id = session_id_;
    db = db_;
  }
  if (!id) {
    incognito_.store(false, std::memory_order_release);
    return;
  }
  if (!db) {
    incognito_.store(is_session_incognito(*id), std::memory_order_release);
    return;
  }
  bool incognito = true;
  try {
    const std::optional<session::SessionMeta> meta = db->get_session(*id);
    // A session the store does not know gets nothing injected, extracted or stored.
    incognito = !meta || meta->incognito;
  } catch (const std::exception& e) {
    // Not knowing is not permission: memory must never be kept for an incognito session.
    OV_LOG_WARN("session", "agent_incognito_cache", "meta lookup for {} failed, treating as incognito: {}", *id,
                e.what());
    incognito = true;
  }
  incognito_.store(incognito, std::memory_order_release);
}

void AssistantAgent::bind_session(std::shared_ptr<session::SessionDB> db, std::string agent_id,
                                  std::string session_id, TurnInputs inputs) {
  set_agent_id(std::move(agent_id));
  bool has_session = false;
  {
    std::lock_guard lock(identity_m_);
    db_ = std::move(db);
    has_session = session_id_.has_value();
  }
  slots_.knowledge_access.clear();
  slots_.system_prompt.clear();
  if (has_session) refresh_incognito_cache();
  set_session_id(std::move(session_id));
  {
    std::lock_guard lock(identity_m_);
    execution_facts_ = inputs.execution_facts;
  }
  tool_scope_.store(inputs.tool_scope, std::memory_order_release);
  reasoning_from_setting_.store(inputs.reasoning_effort_from_setting, std::memory_order_release);
  plan_context_.set(std::move(inputs.plan_context));
}

std::optional<ReasoningConfig> AssistantAgent::resolve_reasoning_config(
    std::optional<std::string_view> requested_effort) const {
  if (thinking_style_ == ThinkingStyle::None) return std::nullopt;
  std::optional<std::string> effort;
  if (!reasoning_effort_from_setting()) {
    if (requested_effort) effort = std::string(*requested_effort);
  } else {
    // The process-wide setting wins; without one installed the request's effort stands.
    effort = reasoning_effort_to_text(current_reasoning_effort(requested_effort));
  }
  if (!effort || *effort == "none") return std::nullopt;
  std::optional<std::string> fitted = fit_reasoning_effort_to_model(binding_.model_id, *effort);
  if (!fitted) return std::nullopt;
  return ReasoningConfig{std::move(*fitted), "auto"};
}

// ---- Codex sign-in and the process's incognito lookup

CodexTokenLoader set_codex_token_loader(CodexTokenLoader loader) {
  std::lock_guard lock(g_codex_loader_m);
  return std::exchange(g_codex_loader, std::move(loader));
}

CodexOAuthToken load_codex_oauth_token() {
  CodexTokenLoader loader;
  {
    std::lock_guard lock(g_codex_loader_m);
    loader = g_codex_loader;
  }
  if (!loader) throw ov::Error("Codex OAuth token not found (authentication). Please sign in again.");
  return loader();
}

bool is_session_incognito(std::string_view session_id) {
  std::shared_ptr<session::SessionDB> db;
  try {
    db = session::session_db();
  } catch (const ov::Error&) {
    return false;  // no database published in this process
  }
  try {
    const std::optional<session::SessionMeta> meta = db->get_session(session_id);
    return !meta || meta->incognito;
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "is_session_incognito", "meta lookup for {} failed, treating as incognito: {}",
                session_id, e.what());
    return true;
  }
}

}  // namespace ov::core
