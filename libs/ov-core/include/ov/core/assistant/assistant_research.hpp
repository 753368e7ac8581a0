// ov/core/assistant/assistant_research.hpp: the personal assistant's research and messaging
// records and checks that the session store's guards use.
//
// A research run is bound to the process that created it (`instance_id`, this process's
// research instance id) and to the source snapshots it read (`assistant_research_inputs`);
// an owner question it answers lives in `assistant_research_queries`. The guards ask whether
// those are still current:
//
//   if (!research_inputs_current(db, run_id, now_unix)) ...   // a source moved on
//
// `now` is Unix seconds, the unit of the tables' `expires_at` columns. Every check is one
// read on the caller's connection; SQLite errors are thrown.
// Thread safety: plain functions; the connection belongs to the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::assistant {

// A random version-4 UUID text created on first use and fixed for the life of the process.
const std::string& research_instance_id();

// Yes when every recorded input of the run still has its body and its source is active,
// unexpired at `now` and at the recorded revision and version. A run without inputs has
// nothing that could have moved and answers yes.
bool research_inputs_current(SQLite::Database& db, std::string_view run_id, std::int64_t now);

// Yes when the owner question is still waiting for or being answered by research (state
// 'pending' or 'running') under the global Stop epoch and the home session's stop epoch it
// recorded, with no open pause of the home session, and, when it came from a messaging reply,
// that reply has not expired at `now`.
bool research_query_still_current(SQLite::Database& db, std::string_view query_id, std::int64_t now);

// The pairing states of the assistant's messaging link.
enum class ImConnectionState { Unpaired, AwaitingCode, AwaitingConfirmation, AwaitingActivation, Active };
// "unpaired", "awaiting_code", "awaiting_confirmation", "awaiting_activation", "active".
std::string_view to_string(ImConnectionState state);

// The messaging link's state as the runner keeps it.
struct ImConnection {
  std::string connection_id;
  std::optional<std::int64_t> bot_id;
  std::optional<std::string> bot_username;
  std::optional<std::string> credential_ref;
  // Raised on every re-pairing; commands and views of an older generation are dead.
  std::uint64_t generation = 0;
  std::optional<std::int64_t> user_id;
  std::optional<std::int64_t> chat_id;
  bool notifications_paused = false;
  ImConnectionState state = ImConnectionState::Unpaired;
  std::optional<std::string> pair_hash;
  std::optional<std::string> activation_hash;
  std::uint32_t pair_attempts = 0;
  std::int64_t cursor_epoch = 0;
  std::int64_t update_cursor = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const ImConnection&, const ImConnection&) = default;
};

}  // namespace ov::core::assistant
