// ov/core/memory/memory_runtimes.hpp: the memory services that the memory library fills in
// at wiring time and the core only calls: the retrieval runtime (dynamic recall and its
// rerank), the extraction runtime (the flush before a compaction) and the memory store's
// search by scope.
//
//   ov::core::set_memory_retrieval_runtime(std::make_shared<MyRetrieval>());  // from wire()
//   if (auto runtime = ov::core::memory_retrieval_runtime()) { ... }
//
// While a service is not filled in, its accessor answers nullptr and the first such call in
// the process logs one warning (category "memory"); callers then behave as for a retrieval
// that did not complete. Nothing here invents a hit.
//
// Thread safety: the setters and accessors may be called from any thread (one mutex per
// service, held only to copy the reference). Implementations must allow concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/agent_config.hpp"
#include "ov/core/agent/recall_records.hpp"
#include "ov/core/config/memory_config.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core {

// ---------------------------------------------------------------------------------------
// Retrieval runtime: the deterministic "fast" recall and the pieces of its model rerank.

struct FastRecallRequest {
  std::string agent_id;
  std::string session_id;
  std::shared_ptr<session::SessionDB> db;
  bool shared = true;                       // the agent's memory `shared` switch
  ProcedureMemoryConfig procedure_memory;   // passed through unread
  GraphMemoryConfig graph_memory;           // passed through unread
  MemoryRecallRuntimeConfig recall;         // `memory.recall` of the configuration
  std::string query;                        // the message trimmed of white space
  std::uint8_t intent = 0;                  // classify_recall_intent of the message
};

// A skip code, or a result of mode "fast".
using FastRecallOutcome = std::variant<RecallSkipReason, ActiveRecallResult>;

// What the model picked from the shortlist, as the runtime's parser reads it.
struct RerankSelection {
  std::vector<std::size_t> indices;  // positions in the fast result's candidates
  std::string summary;
};

class MemoryRetrievalRuntime {
 public:
  virtual ~MemoryRetrievalRuntime() = default;
  // Blocking; runs on the blocking pool.
  virtual FastRecallOutcome fast_recall(const FastRecallRequest& request) = 0;
  // The model request of the rerank. Candidate texts are stored memories: put them inside
  // wrap_untrusted_external_data (ov/core/agent/untrusted_text.hpp), never bare.
  virtual std::string rerank_prompt(std::string_view query, std::span<const RecallCandidate> candidates,
                                    std::uint64_t max_selected, std::uint64_t max_chars) = 0;
  virtual std::optional<RerankSelection> parse_rerank(std::string_view answer, std::size_t candidate_count,
                                                      std::uint64_t max_selected, std::uint64_t max_chars) = 0;
  virtual std::optional<ActiveRecallResult> apply_rerank(const ActiveRecallResult& fast,
                                                         const RerankSelection& selection,
                                                         std::uint32_t max_tokens) = 0;
};

// Installs the runtime (nullptr removes it); returns the previous one.
std::shared_ptr<MemoryRetrievalRuntime> set_memory_retrieval_runtime(std::shared_ptr<MemoryRetrievalRuntime> runtime);
// The installed runtime, or nullptr; the first nullptr answer in the process logs the warning
// "Memory retrieval runtime is not wired; automatic recall is disabled" (source
// "retrieval_runtime_unavailable").
std::shared_ptr<MemoryRetrievalRuntime> memory_retrieval_runtime();

// ---------------------------------------------------------------------------------------
// Extraction runtime: the flush of memories out of history that a compaction will drop.

struct MemoryFlushRequest {
  std::shared_ptr<const nlohmann::json> messages;  // the messages about to be summarised
  std::string agent_id;
  std::string session_id;                          // empty when the agent has none
  std::shared_ptr<session::SessionDB> db;          // the agent's handle, when it has one
  std::optional<std::string> provider_id;          // the resolved extraction provider
  std::optional<std::string> model_id;             // and model
};

class MemoryExtractionRuntime {
 public:
  virtual ~MemoryExtractionRuntime() = default;
  // Starts the flush and returns at once; the future holds the number of memories extracted
  // or the failure. `stop` fires when the caller gives up waiting; the work should then end.
  // The future must not block in its destructor (no std::async futures).
  virtual std::future<std::uint64_t> flush_before_compact(const MemoryFlushRequest& request,
                                                          std::stop_token stop) = 0;
};

std::shared_ptr<MemoryExtractionRuntime> set_memory_extraction_runtime(
    std::shared_ptr<MemoryExtractionRuntime> runtime);
// The installed runtime, or nullptr; the first nullptr answer in the process logs the warning
// "Memory extraction runtime is not wired; optional extraction is disabled" (source
// "extract_runtime_unavailable").
std::shared_ptr<MemoryExtractionRuntime> extraction_runtime();

// ---------------------------------------------------------------------------------------
// Memory store search.

// A memory scope: type "global" (no id), "agent" or "project" (with the id).
struct MemoryScope {
  std::string type;
  std::optional<std::string> id;
  friend bool operator==(const MemoryScope&, const MemoryScope&) = default;
};

struct MemoryHit {
  std::int64_t id = 0;
  std::string type;                // "user", "feedback", "project", "reference"
  MemoryScope scope;
  std::string content;
  std::vector<std::string> tags;
  float score = 0;                 // retrieval score
};

struct ClaimHit {
  std::string id;
  std::string kind;
  std::string scope_type;
  std::optional<std::string> scope_id;
  std::string text;
  std::vector<std::string> tags;
  float confidence = 0;
  float salience = 0;
};

// One scope's search of the memory store; blocking.
class MemorySearch {
 public:
  virtual ~MemorySearch() = default;
  virtual std::vector<MemoryHit> search_memories(std::string_view query, const MemoryScope& scope,
                                                 std::size_t limit) = 0;
  virtual std::vector<ClaimHit> search_claims(std::string_view query, const MemoryScope& scope,
                                              std::size_t limit) = 0;
};

std::shared_ptr<MemorySearch> set_memory_search(std::shared_ptr<MemorySearch> search);
// The installed search, or nullptr; the first nullptr answer in the process logs the warning
// "Memory store search is not wired; memory recall is disabled" (source
// "memory_search_unavailable").
std::shared_ptr<MemorySearch> memory_search();

// "global", or "agent:" / "project:" followed by the scope id.
std::string memory_scope_key(const MemoryScope& scope);

// Scope by scope in the given order, duplicate ids dropped, until `limit` (at least 1) are
// found. Throws ov::Error "Memory store search is not wired" when no search is installed, and
// what the search throws.
std::vector<MemoryHit> search_memories_by_scope(std::string_view query, std::span<const MemoryScope> scopes,
                                                std::size_t limit);
std::vector<ClaimHit> search_claims_by_scope(std::string_view query, std::span<const MemoryScope> scopes,
                                             std::size_t limit);

// The scopes a recall searches: the session's project (when its row names one), the agent's
// own, and the global scope only when `shared`. Blocking; throws SQLite's errors.
std::vector<MemoryScope> recall_scopes(std::string_view session_id, std::string_view agent_id, bool shared,
                                       session::SessionDB& db);

// Whether a session uses memories and contributes to them.
struct SessionMemoryPolicy {
  bool use_memories = false;
  bool contribute_to_memories = false;
  friend bool operator==(const SessionMemoryPolicy&, const SessionMemoryPolicy&) = default;
};
// The session's `session_memory_policy` row over the agent's defaults (both on): "allow" and
// "deny" decide, any other value leaves the default. A session that does not exist uses and
// contributes nothing. Blocking; throws SQLite's errors.
SessionMemoryPolicy resolve_session_memory_policy(session::SessionDB& db, std::string_view session_id);

}  // namespace ov::core
