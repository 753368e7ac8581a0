#include "ov/core/memory/memory_runtimes.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_kinds.hpp"

namespace ov::core {

namespace {

// A process-wide service cell: one mutex, the installed service, and whether the "not
// wired" warning was logged already.
template <class T>
struct MemoryServiceCell {
  std::mutex m;
  std::shared_ptr<T> service;  // guarded by m
  std::atomic<bool> warned{false};

  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(m);
    return std::exchange(service, std::move(next));
  }
  // The service, or nullptr after warning once through `warn`.
  template <class Warn>
  std::shared_ptr<T> get(Warn warn) {
    std::shared_ptr<T> current;
    {
      std::lock_guard lock(m);
      current = service;
    }
    if (!current && !warned.exchange(true)) warn();
    return current;
  }
};

MemoryServiceCell<MemoryRetrievalRuntime>& memory_retrieval_cell() {
  static MemoryServiceCell<MemoryRetrievalRuntime> cell;
  return cell;
}

MemoryServiceCell<MemoryExtractionRuntime>& memory_extraction_cell() {
  static MemoryServiceCell<MemoryExtractionRuntime> cell;
  return cell;
}

MemoryServiceCell<MemorySearch>& memory_search_cell() {
  static MemoryServiceCell<MemorySearch> cell;
  return cell;
}

std::shared_ptr<MemorySearch> memory_search_or_throw() {
  std::shared_ptr<MemorySearch> search = memory_search();
  if (!search) throw ov::Error("Memory store search is not wired");
  return search;
}

// A stored policy value decides only when it says allow or deny; anything else (NULL,
// "inherit", an unknown word) leaves the default.
bool memory_policy_value_or(const SQLite::Column& column, bool fallback) {
  if (column.isNull()) return fallback;
  switch (session::parse_memory_policy_value(column.getString())) {
    case session::MemoryPolicyValue::Allow: return true;
    case session::MemoryPolicyValue::Deny: return false;
    case session::MemoryPolicyValue::Unset: return fallback;
  }
  return fallback;
}

}  // namespace

std::shared_ptr<MemoryRetrievalRuntime> set_memory_retrieval_runtime(std::shared_ptr<MemoryRetrievalRuntime> runtime) {
  return memory_retrieval_cell().exchange(std::move(runtime));
}

std::shared_ptr<MemoryRetrievalRuntime> memory_retrieval_runtime() {
  return memory_retrieval_cell().get([] {
    ov::logging::warn("memory", "retrieval_runtime_unavailable",
                      "Memory retrieval runtime is not wired; automatic recall is disabled");
  });
}

std::shared_ptr<MemoryExtractionRuntime> set_memory_extraction_runtime(
    std::shared_ptr<MemoryExtractionRuntime> runtime) {
  return memory_extraction_cell().exchange(std::move(runtime));
}

std::shared_ptr<MemoryExtractionRuntime> extraction_runtime() {
  return memory_extraction_cell().get([] {
    ov::logging::warn("memory", "extract_runtime_unavailable",
                      "Memory extraction runtime is not wired; optional extraction is disabled");
  });
}

std::shared_ptr<MemorySearch> set_memory_search(std::shared_ptr<MemorySearch> search) {
  return memory_search_cell().exchange(std::move(search));
}

std::shared_ptr<MemorySearch> memory_search() {
  return memory_search_cell().get([] {
    ov::logging::warn("memory", "memory_search_unavailable",
                      "Memory store search is not wired; memory recall is disabled");
  });
}

std::string memory_scope_key(const MemoryScope& scope) {
  if (scope.type == "global") return "global";
  return scope.type + ":" + scope.id.value_or("");
}

std::vector<MemoryHit> search_memories_by_scope(std::string_view query, std::span<const MemoryScope> scopes,
                                                std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  const std::shared_ptr<MemorySearch> search = memory_search_or_throw();
  std::vector<MemoryHit> found;
  std::set<std::int64_t> seen;
  for (const MemoryScope& scope : scopes) {
    if (found.size() >= limit) break;
    for (MemoryHit& hit : search->search_memories(query, scope, limit)) {
      if (found.size() >= limit) break;
      if (seen.insert(hit.id).second) found.push_back(std::move(hit));
    }
  }
  return found;
}

std::vector<ClaimHit> search_claims_by_scope(std::string_view query, std::span<const MemoryScope> scopes,
                                             std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  const std::shared_ptr<MemorySearch> search = memory_search_or_throw();
  std::vector<ClaimHit> found;
  std::set<std::string> seen;
  for (const MemoryScope& scope : scopes) {
    if (found.size() >= limit) break;
    for (ClaimHit& hit : search->search_claims(query, scope, limit)) {
      if (found.size() >= limit) break;
      if (seen.insert(hit.id).second) found.push_back(std::move(hit));
    }
  }
  return found;
}

std::vector<MemoryScope> recall_scopes(std::string_view session_id, std::string_view agent_id, bool shared,
                                       session::SessionDB& db) {
  std::vector<MemoryScope> scopes;
  {
    auto reader = db.acquire_reader();
    SQLite::Statement q(reader.db(), "SELECT project_id FROM sessions WHERE id = ?1");
    q.bind(1, std::string(session_id));
    if (q.executeStep() && !q.getColumn(0).isNull()) {
      const std::string project = q.getColumn(0).getString();
      if (!project.empty()) scopes.push_back({"project", project});
    }
  }
  scopes.push_back({"agent", std::string(agent_id)});
  if (shared) scopes.push_back({"global", std::nullopt});
  return scopes;
}

SessionMemoryPolicy resolve_session_memory_policy(session::SessionDB& db, std::string_view session_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement q(reader.db(),
                      "SELECT p.use_memories, p.contribute_to_memories FROM sessions s "
                      "LEFT JOIN session_memory_policy p ON p.session_id = s.id WHERE s.id = ?1");
  q.bind(1, std::string(session_id));
  if (!q.executeStep()) return {};
  return {memory_policy_value_or(q.getColumn(0), true), memory_policy_value_or(q.getColumn(1), true)};
}

}  // namespace ov::core
