// The owner's pause switch and the registry of live assistant handoffs.
#include "ov/core/assistant/assistant_items.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "ov/base/error.hpp"

namespace ov::core::assistant {
namespace {

struct LiveHandoffRegistry {
  std::mutex m;
  std::set<std::string, std::less<>> keys;  // guarded by m
};

LiveHandoffRegistry& live_handoffs() {
  static LiveHandoffRegistry instance;
  return instance;
}

}  // namespace

bool is_assistant_paused(SQLite::Database& db) {
  SQLite::Statement st(db,
                       "SELECT EXISTS(SELECT 1 FROM assistant_policy_gate WHERE singleton=1 AND "
                       "json_extract(requested_json,'$.paused')=1)");
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

bool item_has_pending_question(SQLite::Database& db, std::string_view item_id) {
  SQLite::Statement st(db,
                       "SELECT EXISTS(SELECT 1 FROM assistant_item_questions iq"
                       " JOIN ask_user_questions q ON q.request_id=iq.question_id"
                       " WHERE iq.item_id=?1 AND q.status='pending')");
  st.bind(1, std::string(item_id));
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

std::int64_t count_owner_turns_since(SQLite::Database& db, std::int64_t now) {
  SQLite::Statement st(db, "SELECT COUNT(*) FROM assistant_owner_turns WHERE started_at>=?1");
  st.bind(1, now - kOwnerAllowanceWindowSeconds);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

OwnerAllowance sum_budget_grants_since(SQLite::Database& db, std::int64_t now) {
  SQLite::Statement st(db,
                       "SELECT COALESCE(SUM(turns),0), COALESCE(SUM(tools),0), COALESCE(SUM(seconds),0)"
                       " FROM assistant_budget_grants WHERE issued_at>=?1");
  st.bind(1, now - kOwnerAllowanceWindowSeconds);
  st.executeStep();
  return OwnerAllowance{16 + st.getColumn(0).getInt64(), 128 + st.getColumn(1).getInt64(),
                        3600 + st.getColumn(2).getInt64()};
}

bool add_live_assistant_handoff(std::string key) {
  LiveHandoffRegistry& registry = live_handoffs();
  std::lock_guard lock(registry.m);
  return registry.keys.insert(std::move(key)).second;
}

bool remove_live_assistant_handoff(std::string_view key) {
  LiveHandoffRegistry& registry = live_handoffs();
  std::lock_guard lock(registry.m);
  const auto it = registry.keys.find(key);
  if (it == registry.keys.end()) return false;
  registry.keys.erase(it);
  return true;
}

bool is_live_assistant_handoff(std::string_view key) {
  LiveHandoffRegistry& registry = live_handoffs();
  std::lock_guard lock(registry.m);
  return registry.keys.find(key) != registry.keys.end();
}

LiveAssistantHandoff::LiveAssistantHandoff(std::string key) : key_(std::move(key)) {
  if (!add_live_assistant_handoff(key_)) throw ov::Error("assistant handoff '" + key_ + "' is already live");
  owned_ = true;
}

LiveAssistantHandoff::LiveAssistantHandoff(LiveAssistantHandoff&& other) noexcept
    : key_(std::move(other.key_)), owned_(std::exchange(other.owned_, false)) {}

LiveAssistantHandoff::~LiveAssistantHandoff() {
  if (owned_) remove_live_assistant_handoff(key_);
}

}  // namespace ov::core::assistant
