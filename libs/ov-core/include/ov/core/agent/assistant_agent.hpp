// ov/core/agent/assistant_agent.hpp: the agent object of one conversation turn (or of one
// auxiliary job): a configured provider and model bound to credentials, the identity of the
// session it serves, and the caches and slots that prompt preparation, memory recall and the
// round loop read and write.
//
//   auto agent = AssistantAgent::new_from_provider(provider, "configured-anchor-v1");
//   agent->bind_session(db, "ov-main", session_id, TurnInputs{.tool_scope = ToolScope::Design});
//   if (agent->is_incognito()) { ... nothing is injected, extracted or stored ... }
//   std::optional<ReasoningConfig> reasoning = agent->resolve_reasoning_config("high");
//
// Identity changes (agent id, session id) clear what was derived for the old identity, so
// nothing cached for one session or agent is used for another (see each setter).
//
// Errors: the synchronous constructors refuse Codex providers with AgentConstructionError
// (code "codex_requires_async_construction"): Codex needs its OAuth token first, which only
// try_new_from_provider loads. Configuration problems are errors, never a process abort.
//
// Thread safety: an agent is shared by the turn's threads through std::shared_ptr. Every
// slot has its own mutex, held only to swap or copy a reference; the incognito flag and the
// per-turn flags are atomics. Setters are meant for the turn's set-up (before it runs) but
// are safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/core/agent/model_rules.hpp"
#include "ov/core/config/provider_config.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core {

// ApiType (the four request shapes) and ThinkingStyle (how reasoning parameters are sent)
// are the provider configuration's own enums, from provider_config.hpp.

// "Anthropic", "OpenAIChat", "OpenAIResponses", "Codex": the key texts of a binding's shape.
std::string_view api_type_name(ApiType value);
// "Anthropic", "OpenAI Chat Completions", "OpenAI Responses", "OpenAI Codex (OAuth)".
std::string_view api_type_display_name(ApiType value);

// What the agent may do in a turn: which tools the model sees and which prompt sources are
// prepared.
enum class ToolScope {
  Unrestricted,             // every tool and every prompt source (the default)
  KnowledgeChat,            // knowledge-space conversations: note and memory tools
  Design,                   // design conversations: design, web and media tools
  RestrictedMessagingView,  // the personal assistant over a paired messaging link
  PrivateResearchView,      // the personal assistant's source-scoped research run
};
std::string_view to_string(ToolScope value);
// True for the two restricted persona views.
bool is_restricted_persona_view(ToolScope value);

// The origin facts of a turn that the knowledge access check reads; passed through as given.
struct ExecutionFacts {
  std::uint8_t origin = 0;   // who started the turn (the access check's own code)
  std::uint8_t surface = 0;  // where the turn runs (the access check's own code)
  bool owner_present = false;
  friend bool operator==(const ExecutionFacts&, const ExecutionFacts&) = default;
};

// The reasoning parameters handed to request builders.
struct ReasoningConfig {
  std::string effort;              // one of the effort levels
  std::string summary = "auto";    // the reasoning summary mode
  friend bool operator==(const ReasoningConfig&, const ReasoningConfig&) = default;
};

// A synchronous constructor met a provider it cannot bind (Codex).
class AgentConstructionError : public ov::CodedError {
 public:
  using ov::CodedError::CodedError;
};

// The enabled auth profiles of `provider` in their configured order (possibly none); with no
// profiles configured and a non-empty `apiKey`, one synthetic profile "__legacy__<id>"
// labelled "Default" with the provider's key; otherwise none.
std::vector<AuthProfile> usable_auth_profiles(const ProviderConfig& provider);
// The profile's base URL when it has one, else the provider's.
std::string effective_base_url(std::string_view provider_base_url, const AuthProfile& profile);
// True when the model is not listed, when its inputTypes is empty, or when it holds "image".
bool model_supports_image_input(const std::vector<ModelConfig>& models, std::string_view model_id);

// A mutex-guarded optional shared value. The mutex is held only to copy or swap the
// reference, so a value handed out stays valid for its holder after the slot is cleared or
// replaced. T may be incomplete where the slot is only cleared.
template <class T>
class AgentSlot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(m_);
      old = std::exchange(value_, std::move(value));
    }
  }
  std::shared_ptr<T> take() {
    std::lock_guard lock(m_);
    return std::exchange(value_, nullptr);
  }
  void clear() { (void)take(); }
  // Runs `fn(value)` with the lock held; `fn` may replace the held value. Returns what fn
  // returns.
  template <class Fn>
  auto with_lock(Fn&& fn) {
    std::lock_guard lock(m_);
    return std::forward<Fn>(fn)(value_);
  }
  // The held value, or the one `make()` returns stored first (make runs under the lock).
  template <class Make>
  std::shared_ptr<T> get_or_create(Make&& make) {
    std::lock_guard lock(m_);
    if (!value_) value_ = std::forward<Make>(make)();
    return value_;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<T> value_;  // guarded by m_
};

// Values kept in the agent's slots. The agent only holds and clears most of them; each is
// defined by the module that fills it.
struct AgentDefinitionSnapshot;   // agent_definition_snapshot.hpp
struct SideQueryCacheSnapshot;    // side_query.hpp: the prefix side queries reuse
struct PromptContextSnapshot;     // prompt preparation: what the last prompt build left
struct SystemPromptRecord;        // prompt preparation: the last system prompt
struct KnowledgeAccessSnapshot;   // the knowledge access check's result for this session
struct KnowledgeHintCache;        // prompt preparation: shared hint cache
struct MemorySettingsCache;       // the definition's memory settings with its file key
struct RecallCache;               // memory recall: the per-agent cache of recall results
struct RecallSlots;               // memory recall: the per-turn recall slots
struct PlanContext;               // plan mode: the turn's plan context
struct SessionLoopHistory;        // the round loop: the list it keeps per bound session
struct SessionLoopState;          // the round loop: the slot it keeps per bound session

// The agent's latest main provider request, written by the round loop after each request and
// read to continue from it (the Responses shapes) and by the native summary fork.
struct MainRequestSnapshot {
  ApiType api_type = ApiType::OpenaiChat;  // the shape the body was built for
  std::string body;                        // the request body, JSON text
  std::size_t message_count = 0;           // conversation messages the body carries
  std::optional<std::string> previous_response_id;  // the Responses shapes' continuation
};

// Per-turn inputs stored by bind_session.
struct TurnInputs {
  ToolScope tool_scope = ToolScope::Unrestricted;
  ExecutionFacts execution_facts;
  // On: the reasoning effort comes from the process-wide setting, not the request.
  bool reasoning_effort_from_setting = false;
  std::shared_ptr<PlanContext> plan_context;  // the initial plan context, or none
};

class AssistantAgent : public std::enable_shared_from_this<AssistantAgent> {
 public:
  static constexpr std::uint32_t kDefaultContextWindow = 200000;
  static constexpr std::string_view kDefaultAgentId = "ov-main";

  // The agent for `model_id` of `provider`, with the first usable auth profile when there is
  // one, else the provider's own key and base URL. Throws AgentConstructionError
  // ("Codex providers require AssistantAgent::try_new_from_provider") for Codex.
  static std::shared_ptr<AssistantAgent> new_from_provider(const ProviderConfig& provider,
                                                           std::string_view model_id);
  // The same with `profile`'s key, base URL (effective_base_url) and workspace id. Codex:
  // "Codex providers require AssistantAgent::try_new_from_provider_with_profile".
  static std::shared_ptr<AssistantAgent> new_from_provider_with_profile(const ProviderConfig& provider,
                                                                        std::string_view model_id,
                                                                        const AuthProfile& profile);
  // Like the two above, but a Codex provider is bound after its OAuth token is loaded (with
  // the loader installed by set_codex_token_loader); a failed load is thrown as it is.
  static std::shared_ptr<AssistantAgent> try_new_from_provider(const ProviderConfig& provider,
                                                               std::string_view model_id);
  static std::shared_ptr<AssistantAgent> try_new_from_provider_with_profile(const ProviderConfig& provider,
                                                                            std::string_view model_id,
                                                                            const AuthProfile& profile);
  // The common constructor: model facts from `provider`'s entry for `model_id` (a model it
  // does not list gets a 200000-token window, the provider's thinking style and counts as a
  // reasoning model).
  static std::shared_ptr<AssistantAgent> build(const ProviderConfig& provider, std::string_view model_id,
                                               ProviderBinding binding);
  // An agent from a bare binding without a configured provider (its side queries always take
  // the direct path).
  static std::shared_ptr<AssistantAgent> from_binding(ProviderBinding binding, std::string user_agent,
                                                      std::uint32_t context_window, ThinkingStyle thinking_style);

  AssistantAgent(const AssistantAgent&) = delete;
  AssistantAgent& operator=(const AssistantAgent&) = delete;
  ~AssistantAgent();

  // ---- constant after construction
  const ProviderBinding& binding() const { return binding_; }
  ApiType api_type() const { return binding_.api_type; }
  const std::string& model_id() const { return binding_.model_id; }
  // The configured provider, or nullptr for an agent built from a bare binding.
  const std::shared_ptr<const ProviderConfig>& provider_config() const { return provider_; }
  const std::string& provider_user_agent() const { return user_agent_; }
  std::uint32_t context_window() const { return context_window_; }
  bool non_reasoning_model() const { return non_reasoning_model_; }
  ThinkingStyle thinking_style() const { return thinking_style_; }

  // ---- identity
  std::string agent_id() const;
  std::optional<std::string> session_id() const;
  std::shared_ptr<session::SessionDB> session_db() const;
  bool is_incognito() const { return incognito_.load(std::memory_order_acquire); }
  ToolScope tool_scope() const { return tool_scope_.load(std::memory_order_acquire); }
  bool in_restricted_persona_view() const { return is_restricted_persona_view(tool_scope()); }
  ExecutionFacts execution_facts() const;
  bool reasoning_effort_from_setting() const { return reasoning_from_setting_.load(std::memory_order_acquire); }

  // Replaces the agent id, then clears the prompt context snapshot, the agent definition
  // snapshot, the system prompt slot, the memory settings cache and the recall cache.
  void set_agent_id(std::string agent_id);
  // A different id (or the first) first clears the main request snapshot, the round loop's
  // session state and the prompt context snapshot. Then, for any id: stores it, refreshes
  // the incognito flag and clears the knowledge access snapshot and the system prompt slot.
  void set_session_id(std::string session_id);
  // Re-reads the incognito flag: no session id gives false; a session the store does not
  // know, or one whose lookup failed (logged), counts as incognito. Uses the agent's own
  // database when bound, else the process's (none published: not incognito).
  void refresh_incognito_cache();
  // The per-turn binder: set_agent_id, replace the database (clearing the knowledge access
  // snapshot and the system prompt slot), refresh the incognito flag when a session id is
  // already set, set_session_id, then store the per-turn inputs.
  void bind_session(std::shared_ptr<session::SessionDB> db, std::string agent_id, std::string session_id,
                    TurnInputs inputs = {});

  // The reasoning parameters of a request for `requested_effort`: nothing for thinking style
  // None, for the effort "none" and for a model family that takes no effort.
  std::optional<ReasoningConfig> resolve_reasoning_config(std::optional<std::string_view> requested_effort) const;

  // The plan context stored by bind_session (none when the turn has none).
  std::shared_ptr<PlanContext> initial_plan_context() const { return plan_context_.get(); }

  // ---- caches and slots (each guarded by its own mutex)
  struct Slots {
    AgentSlot<AgentDefinitionSnapshot> agent_definition;
    AgentSlot<MainRequestSnapshot> main_request;
    AgentSlot<SideQueryCacheSnapshot> side_query_cache;
    AgentSlot<PromptContextSnapshot> prompt_context;
    AgentSlot<SystemPromptRecord> system_prompt;
    AgentSlot<KnowledgeAccessSnapshot> knowledge_access;
    AgentSlot<KnowledgeHintCache> knowledge_hints;
    AgentSlot<MemorySettingsCache> memory_settings;
    AgentSlot<RecallCache> recall_cache;
    AgentSlot<RecallSlots> recall;
    AgentSlot<SessionLoopHistory> session_loop_history;
    AgentSlot<SessionLoopState> session_loop;
  };
  Slots& slots() { return slots_; }
  const Slots& slots() const { return slots_; }

  // Empties the main request snapshot (the conversation it was taken from is no longer the
  // one being continued).
  void clear_main_request_snapshot() { slots_.main_request.clear(); }

  // State that other modules keep on the agent without a slot of their own: one shared value
  // per type, created with T's default constructor on first use. Thread safety: any thread;
  // T itself guards its contents.
  template <class T>
  std::shared_ptr<T> extension() {
    std::lock_guard lock(extensions_m_);
    auto& cell = extensions_[std::type_index(typeid(T))];
    if (!cell) cell = std::make_shared<T>();
    return std::static_pointer_cast<T>(cell);
  }

 private:
  AssistantAgent() = default;

  // Constant after construction.
  ProviderBinding binding_;
  std::shared_ptr<const ProviderConfig> provider_;
  std::string user_agent_;
  std::uint32_t context_window_ = kDefaultContextWindow;
  bool non_reasoning_model_ = false;
  ThinkingStyle thinking_style_ = ThinkingStyle::None;

  mutable std::mutex identity_m_;
  std::string agent_id_{kDefaultAgentId};              // guarded by identity_m_
  std::optional<std::string> session_id_;              // guarded by identity_m_
  std::shared_ptr<session::SessionDB> db_;             // guarded by identity_m_
  ExecutionFacts execution_facts_;                     // guarded by identity_m_

  std::atomic<bool> incognito_{false};
  std::atomic<ToolScope> tool_scope_{ToolScope::Unrestricted};
  std::atomic<bool> reasoning_from_setting_{false};
  AgentSlot<PlanContext> plan_context_;

  Slots slots_;

  std::mutex extensions_m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;  // guarded by extensions_m_
};

// The Codex OAuth material of this process's sign-in.
struct CodexOAuthToken {
  std::string access_token;  // secret
  std::optional<std::string> account_id;
};
// Installs the loader that reads (and refreshes) the stored Codex token; it throws ov::Error
// with its own message when no usable token exists. Returns the previous loader.
using CodexTokenLoader = std::function<CodexOAuthToken()>;
CodexTokenLoader set_codex_token_loader(CodexTokenLoader loader);
// The token from the installed loader. Without a loader: ov::Error "Codex OAuth token not
// found (authentication). Please sign in again."
CodexOAuthToken load_codex_oauth_token();

// Whether `session_id` is incognito on the process's session database: true when the
// session is incognito or not stored, and when the lookup fails (logged: an unreadable
// session must not have memory kept for it); false when no database is published.
bool is_session_incognito(std::string_view session_id);

}  // namespace ov::core
