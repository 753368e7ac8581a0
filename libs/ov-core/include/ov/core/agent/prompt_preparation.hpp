// ov/core/agent/prompt_preparation.hpp: the per-turn prompt preparation of an AssistantAgent.
//
// Before the first provider request of a turn the round loop calls refresh_turn_prompt_cache:
// ten branches run concurrently (awareness, active memory, related knowledge notes, saved
// workflows, memory graph neighbours, the system prompt, and the four optional prompt facts).
// The first five publish into the agent's slots, each with one ContextSourceTrace; the
// others make up the returned TurnPromptInputs. No context source can fail the turn: every
// refusal, empty result, time-out or error ends as a trace with a status and a reason.
//
// Every retrieval is bounded: at most 100 ms to get a permit of the process-wide memory
// retrieval gate, then 2 s for knowledge notes and saved workflows, 750 ms for graph
// neighbours. A retrieval past its bound is abandoned: its blocking job runs to its end (and
// only then gives its permit back) and its answer is discarded.
//
// The services that do the searching and the prompt building belong to other modules and
// are registered at wiring time (set_knowledge_search_service, ...). While one is not
// registered, the first use in the process logs a warning and its branch ends as a retrieval
// that did not complete (skipped, "retrieval_error"), or answers nothing: no hit and no
// prompt text is made up here.
//
//   TurnPromptEnvironment env = TurnPromptEnvironment::of_process();
//   env.stop = turn_stop_token;
//   if (std::optional<TurnPromptInputs> inputs = refresh_turn_prompt_cache(*agent, message, key1, key2, env)) {
//     ... inputs->system_prompt ...
//   }  // nullopt: the turn was cancelled first
//
// Thread safety: any thread. Each slot has its own mutex; no branch holds two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/agent/agent_config.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/awareness.hpp"
#include "ov/core/agent/knowledge_hints.hpp"
#include "ov/core/agent/recall_records.hpp"

namespace ov::core {

struct AgentDefinitionSnapshot;

// ---------------------------------------------------------------------------------------
// Records

// What the system prompt build leaves for the next build, and its bookkeeping; both are the
// builder's own records.
struct PromptContextSnapshot;
struct PromptBuildState;
struct PromptBuildExtras;

// The agent's last system prompt, read back by its two keys.
struct SystemPromptRecord {
  std::string first_key;
  std::string second_key;
  std::shared_ptr<const std::string> prompt;
  std::shared_ptr<const PromptBuildExtras> extras;
};

// The knowledge bases the session may read, as the access check granted them.
struct KnowledgeAccessSnapshot {
  std::vector<KnowledgeGrant> grants;
};

// The messaging-channel binding of a session.
struct ImAttachmentFacts {
  std::string channel;
  std::string account_id;
  std::string chat_type;  // "direct message", "group", "group chat", "channel", "forum"
  std::string chat_id;
  bool sender_is_known_contact = false;
};

// The user profile facts for the prompt (each absent when not set).
struct UserProfileFacts {
  std::optional<std::string> name, gender, birthday, role, ai_experience, language, time_zone, response_style;
};

// The session's permission and execution-mode context.
struct SessionPolicyContext {
  std::string text;
};

// What refresh_turn_prompt_cache returns to the round loop.
struct TurnPromptInputs {
  std::string system_prompt;
  std::optional<std::string> attached_knowledge_section;
  std::optional<ImAttachmentFacts> messaging_facts;
  std::optional<UserProfileFacts> user_profile;
  std::optional<SessionPolicyContext> session_policy;
};

// The prompt slots of an agent that have no slot of their own on AssistantAgent (kept as its
// extension). Each is behind its own mutex.
struct PromptPreparationSlots {
  AgentSlot<const std::vector<RecallItem>> experience_items;
  AgentSlot<const std::string> experience_block;
  AgentSlot<const std::vector<RecallItem>> graph_items;
  AgentSlot<const std::vector<RecallItem>> prompt_recall_items;
  AgentSlot<PromptBuildState> prompt_build_state;
};
std::shared_ptr<PromptPreparationSlots> prompt_preparation_slots(AssistantAgent& agent);
// Pushes `trace`, then replaces the experience items and the experience block (emptied
// without `block`).
void set_experience_recall(AssistantAgent& agent, std::vector<RecallItem> items, std::optional<std::string> block,
                           ContextSourceTrace trace);
// Pushes `trace`, then replaces the graph items.
void set_graph_recall(AssistantAgent& agent, std::vector<RecallItem> items, ContextSourceTrace trace);
// The prompt text of the system prompt slot when its two keys equal the two given (exact,
// first key first); nothing otherwise.
std::optional<std::string> cached_prompt_section(const AssistantAgent& agent, std::string_view first_key,
                                                 std::string_view second_key);

// ---------------------------------------------------------------------------------------
// Persona texts of the restricted views, and the turn's system prompt

extern const std::string_view kMessagingPersonaPrompt;
extern const std::string_view kResearchPersonaPrompt;
// The persona of a restricted persona view; nothing for any other scope.
std::optional<std::string_view> restricted_persona_prompt(ToolScope scope);
// The system prompt of the turn: the view's persona text in a restricted persona view,
// otherwise `prompt` with the guidance of the available tools (none are registered with the
// core yet, so the text is returned as it is).
std::string compose_turn_system_prompt(const AssistantAgent& agent, std::string_view prompt);

// ---------------------------------------------------------------------------------------
// Services registered at wiring time

class KnowledgeSearchService {
 public:
  virtual ~KnowledgeSearchService() = default;
  // The knowledge bases the session may read ("read" or "write" access). Blocking.
  virtual std::vector<KnowledgeGrant> effective_kb_access(session::SessionDB* db, std::string_view session_id,
                                                         const ExecutionFacts& facts) = 0;
  // At most `top_n` notes of the granted bases related to `query`. Blocking.
  virtual std::vector<KnowledgeHit> search_related_notes(const std::vector<KnowledgeGrant>& grants,
                                                         std::string_view query, std::size_t top_n) = 0;
};

// The saved workflows (procedure memories) that apply to a query.
struct RelevantProcedures {
  std::vector<RecallCandidate> candidates;  // kind "procedure" (or another kind), in order
  std::set<std::string> placed_ids;         // ids of the candidates placed into the section
  std::optional<std::string> section;       // "# Relevant Saved Workflows" ..., when any placed
};
class SavedWorkflowsService {
 public:
  virtual ~SavedWorkflowsService() = default;
  virtual RelevantProcedures find_relevant_procedures(std::string_view session_id, std::string_view agent_id,
                                                      std::string_view query, const MemoryConfig& settings,
                                                      std::shared_ptr<session::SessionDB> db) = 0;
};

struct GraphNeighbours {
  std::vector<RecallItem> items;  // source "graph", status "candidate"
  std::uint64_t considered = 0;   // seeds the search considered
};
class GraphNeighboursService {
 public:
  virtual ~GraphNeighboursService() = default;
  virtual GraphNeighbours find_graph_neighbours(std::string_view session_id, std::string_view agent_id,
                                                std::string_view query, const MemoryConfig& settings,
                                                std::uint64_t max_centers, std::uint64_t max_edges) = 0;
};

struct SystemPromptBuildRequest {
  std::string agent_id;
  std::optional<std::string> session_id;
  std::shared_ptr<session::SessionDB> db;
  std::shared_ptr<PromptContextSnapshot> previous;
  std::string first_key;
  std::string second_key;
};
struct SystemPromptBuild {
  std::string prompt;
  std::vector<RecallItem> recall_items;
  std::shared_ptr<PromptBuildState> build_state;
  std::shared_ptr<PromptContextSnapshot> context;  // null: the build leaves none
  std::shared_ptr<const PromptBuildExtras> extras;
};
class SystemPromptBuilder {
 public:
  virtual ~SystemPromptBuilder() = default;
  virtual SystemPromptBuild build_system_prompt(const SystemPromptBuildRequest& request) = 0;
  virtual std::optional<std::string> render_attached_knowledge(const std::vector<KnowledgeGrant>& grants) = 0;
  virtual std::optional<ImAttachmentFacts> load_im_attachment(std::string_view session_id, session::SessionDB* db) = 0;
  virtual std::optional<UserProfileFacts> load_user_profile_facts() = 0;
  virtual std::optional<SessionPolicyContext> load_session_policy_context(
      session::SessionDB* db, std::string_view session_id, bool incognito,
      const std::shared_ptr<const AgentDefinitionSnapshot>& definition) = 0;
};

// Each setter installs a service (nullptr removes it) and returns the previous one.
std::shared_ptr<KnowledgeSearchService> set_knowledge_search_service(std::shared_ptr<KnowledgeSearchService> service);
std::shared_ptr<SavedWorkflowsService> set_saved_workflows_service(std::shared_ptr<SavedWorkflowsService> service);
std::shared_ptr<GraphNeighboursService> set_graph_neighbours_service(std::shared_ptr<GraphNeighboursService> service);
std::shared_ptr<SystemPromptBuilder> set_system_prompt_builder(std::shared_ptr<SystemPromptBuilder> builder);

// ---------------------------------------------------------------------------------------
// Bounded retrievals

// Every retrieval first takes a permit of the process-wide memory retrieval gate
// (memory_retrieval_gate, active_recall.hpp).
inline constexpr std::chrono::milliseconds kRetrievalPermitWait{100};
inline constexpr std::chrono::milliseconds kRetrievalBound{2000};
inline constexpr std::chrono::milliseconds kGraphRetrievalBound{750};

// ---------------------------------------------------------------------------------------
// The operation

// What the preparation needs of the process around the agent.
struct TurnPromptEnvironment {
  // The process's published session database (null before start-up published one).
  std::shared_ptr<session::SessionDB> process_db;
  // The model call of an awareness extraction; empty: the agent's own side query
  // ("awareness.extraction"), or for a configured override chain the chain runner.
  AwarenessExtractionCall awareness_extraction;
  // The agent's memory settings (its definition's `memory` section as last warmed); empty, or
  // null from it: unavailable, and the memory sources skip with "agent_config_error".
  std::function<std::shared_ptr<const MemoryConfig>(AssistantAgent&)> memory_settings;
  // The active memory recall of the turn; empty: that branch does nothing.
  std::function<void(AssistantAgent&, std::string_view query)> active_memory_recall;
  // The turn's cancellation: when it fires the call returns nullopt at once, and branches
  // still running publish nothing more.
  std::stop_token stop;

  // The process's own: the published handle (when there is one), agent_memory_settings and
  // run_active_memory_recall.
  static TurnPromptEnvironment of_process();
};

// Runs the ten branches and returns the inputs of the turn's first request; nullopt when
// `env.stop` fired first. A failure of one of the last five branches (their blocking jobs) is
// rethrown once all branches have ended, as a failure of the turn's task.
std::optional<TurnPromptInputs> refresh_turn_prompt_cache(AssistantAgent& agent, std::string_view query,
                                                          std::string_view first_key, std::string_view second_key,
                                                          const TurnPromptEnvironment& env);

// The awareness branch alone, with the agent's slots.
void refresh_awareness_suffix(AssistantAgent& agent, std::string_view message, const TurnPromptEnvironment& env);
// Marks the agent's awareness state for a rebuild (after a compaction), when it has one and
// its `refreshOnCompaction` is on.
void request_awareness_refresh(AssistantAgent& agent);

}  // namespace ov::core
