// ov/core/assistant/assistant_items.hpp: the personal assistant's item and attention checks
// that the session store's guards use: the owner's pause switch and the registry of live
// handoffs.
//
// The owner pauses the assistant through the policy gate (row 1 of `assistant_policy_gate`,
// `paused` in its `requested_json`). An approval or question of an item that the attention
// code hands to the owner in this process is recorded in a process-wide set of handoff keys
// until it is settled:
//
//   LiveAssistantHandoff handoff("approval:exec-1");   // while alive the key is live
//   if (is_live_assistant_handoff("approval:exec-1")) { ... }
//
// Thread safety: every function may be called from any thread; the handoff set is guarded by
// one mutex held only for the lookup or update. is_assistant_paused uses the caller's
// connection, which belongs to the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::assistant {

// Whether the owner has paused the assistant: row 1 of `assistant_policy_gate` has `paused`
// equal to 1 in `requested_json`. No row answers no; SQLite errors are thrown.
bool is_assistant_paused(SQLite::Database& db);

// The window of the owner's daily allowance, in seconds: a row started (or a grant issued) at
// or after `now` minus this counts.
inline constexpr std::int64_t kOwnerAllowanceWindowSeconds = 86'400;

// Whether an ask-user question linked to the item is still "pending".
bool item_has_pending_question(SQLite::Database& db, std::string_view item_id);

// The number of `assistant_owner_turns` rows started in the window ending at `now` (Unix
// seconds).
std::int64_t count_owner_turns_since(SQLite::Database& db, std::int64_t now);

// The owner's daily allowance: a base of 16 turns, 128 tool calls and 3,600 seconds plus what
// the `assistant_budget_grants` issued in the window ending at `now` add.
struct OwnerAllowance {
  std::int64_t turns = 0;
  std::int64_t tools = 0;
  std::int64_t seconds = 0;
  friend bool operator==(const OwnerAllowance&, const OwnerAllowance&) = default;
};
OwnerAllowance sum_budget_grants_since(SQLite::Database& db, std::int64_t now);

// Adds `key` to the live handoffs; false when it was already live (nothing changes then).
bool add_live_assistant_handoff(std::string key);
// Removes `key`; false when it was not live.
bool remove_live_assistant_handoff(std::string_view key);
// Whether `key` is a live handoff of this process. No database access.
bool is_live_assistant_handoff(std::string_view key);

// Keeps one handoff key live for its lifetime. Throws ov::Error "assistant handoff '<key>' is
// already live" when the key is live already. Move-only.
class LiveAssistantHandoff {
 public:
  explicit LiveAssistantHandoff(std::string key);
  LiveAssistantHandoff(LiveAssistantHandoff&& other) noexcept;
  LiveAssistantHandoff& operator=(LiveAssistantHandoff&&) = delete;
  LiveAssistantHandoff(const LiveAssistantHandoff&) = delete;
  LiveAssistantHandoff& operator=(const LiveAssistantHandoff&) = delete;
  ~LiveAssistantHandoff();

 private:
  std::string key_;
  bool owned_ = false;
};

}  // namespace ov::core::assistant
