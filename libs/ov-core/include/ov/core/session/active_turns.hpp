// ov/core/session/active_turns.hpp: the process's registry of running chat turns, at most one
// per session, and the operations that Stop, the end of a turn and the queue run on it.
//
//   ActiveTurnGuard guard = register_active_turn(sid, "turn-1", ChatSource::Channel);
//   // a Stop elsewhere:
//   CancelActiveTurnOutcome stop = cancel_active_turn(sid, std::nullopt);  // Cancelled
//   // the turn, before it commits:
//   if (!mark_active_turn_finishing(guard, "turn-1")) { /* a Stop won: end as cancelled */ }
//   release_active_turn_guard(guard, "turn-1");  // or let the guard go out of scope
//
// Nothing here touches the database. Lock order: the registry lock is taken before the session
// database's writer mutex, never while holding it (the steering of a queued message holds the
// registry lock across its database transaction so that the turn cannot be released or
// cancelled in between).
// Thread safety: every function may be called from any thread. The flags that a running turn
// polls (`cancel_requested`, `stop_state`) are shared atomics read without the registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ov/core/session/turn_source.hpp"

namespace ov::core::session {

// Values of ActiveTurnEntry::stop_state.
inline constexpr std::uint8_t kTurnStopStateRunning = 0;
inline constexpr std::uint8_t kTurnStopStateStopRequested = 3;

// A session's entry in the registry.
struct ActiveTurnEntry {
  std::string turn_id;
  // Cloned to whoever cancels the turn, so that they can signal its end.
  std::stop_source cancellation;
  // Set once by cancel_active_turn; the running turn polls it.
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  // kTurnStopStateRunning while the turn runs; cancel_active_turn moves it from 0 to 3.
  std::shared_ptr<std::atomic<std::uint8_t>> stop_state =
      std::make_shared<std::atomic<std::uint8_t>>(kTurnStopStateRunning);
  // 1 while queued channel messages may be steered into the turn; 0 after its reply.
  std::uint8_t insert_open = 1;
  // Set when the turn has started to commit; a finishing turn is no longer cancelled.
  bool finishing = false;
  ov::core::ChatSource source = ov::core::ChatSource::Desktop;
  // Which registration made the entry: a guard releases only the entry it registered, never a
  // newer turn's entry under the same session.
  std::uint64_t registration = 0;
};

using ActiveTurnMap = std::map<std::string, ActiveTurnEntry, std::less<>>;

// The registry, locked for as long as this object lives. Keep it short-lived; never take it
// while holding the session database's writer.
class LockedActiveTurns {
 public:
  ActiveTurnMap& map() const { return *map_; }
  ActiveTurnEntry* find(std::string_view session_id) const;  // nullptr when absent

 private:
  friend LockedActiveTurns active_turns();
  LockedActiveTurns(std::unique_lock<std::mutex> lock, ActiveTurnMap& map) : lock_(std::move(lock)), map_(&map) {}
  std::unique_lock<std::mutex> lock_;
  ActiveTurnMap* map_;
};

// The process-wide registry (created on first use, never destroyed), locked.
LockedActiveTurns active_turns();

// Holds a session's slot in the registry. Releasing happens at most once; destroying a guard
// that was not released releases it (release_active_turn_guard_any), so a turn that ends on
// any path frees its slot. Movable, not copyable.
class ActiveTurnGuard {
 public:
  ActiveTurnGuard(std::string session_id, std::uint64_t registration)
      : session_id_(std::move(session_id)), registration_(registration) {}
  ActiveTurnGuard(ActiveTurnGuard&& other) noexcept;
  ActiveTurnGuard& operator=(ActiveTurnGuard&& other) noexcept;
  ActiveTurnGuard(const ActiveTurnGuard&) = delete;
  ActiveTurnGuard& operator=(const ActiveTurnGuard&) = delete;
  ~ActiveTurnGuard();

  const std::string& session_id() const { return session_id_; }
  std::uint64_t registration() const { return registration_; }
  bool released() const { return released_; }

 private:
  friend bool release_active_turn_guard(ActiveTurnGuard& guard, std::optional<std::string_view> turn_id);
  std::string session_id_;
  std::uint64_t registration_ = 0;
  bool released_ = false;
};

// Registers the running turn of a session: an entry with `turn_id`, `cancellation`,
// `cancel_requested` false, `stop_state` 0, `insert_open` 1, `finishing` false and `source`.
// Throws ov::Error "active_stream: session <id> already has an active <source> chat turn"
// (the running turn's source) when the session already has an entry.
ActiveTurnGuard register_active_turn(std::string_view session_id, std::string_view turn_id,
                                     ov::core::ChatSource source, std::stop_source cancellation = {});

// What a Stop's cancellation found.
enum class CancelActiveTurnStatus {
  NotFound,   // no entry for the session
  Mismatch,   // a turn id was given and the entry carries another
  Finishing,  // the turn is committing; nothing changed
  Cancelled,  // the cancel flag is set and the stop state moved from 0 to 3
};

// The entry a Stop cancelled: copies of its ids, a clone of its cancellation handle and another
// reference to its cancel flag.
struct CancelledActiveTurn {
  std::string session_id;
  std::string turn_id;
  std::stop_source cancellation;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  ov::core::ChatSource source = ov::core::ChatSource::Desktop;
};

struct CancelActiveTurnOutcome {
  CancelActiveTurnStatus status = CancelActiveTurnStatus::NotFound;
  std::optional<CancelledActiveTurn> cancelled;  // set for Cancelled
};

// Under the registry lock: NotFound, Mismatch or Finishing as above; otherwise sets the cancel
// flag, compare-and-swaps `stop_state` from 0 to 3 (another value stays) and reports Cancelled.
// The entry stays: the turn removes it when it ends. Cancelling twice reports Cancelled twice.
CancelActiveTurnOutcome cancel_active_turn(std::string_view session_id, std::optional<std::string_view> turn_id);

// Marks the guard's entry finishing when it is the guard's own registration, carries `turn_id`
// and has no cancel request; true when marked. A turn that lost the race to a Stop sees false
// and must end as cancelled.
bool mark_active_turn_finishing(const ActiveTurnGuard& guard, std::string_view turn_id);

// Closes the insertion window (insert_open = 0) of the session's entry when it carries
// `turn_id`; otherwise changes nothing.
void close_turn_insertion_window(std::string_view session_id, std::string_view turn_id);

// Releases the guard's slot: false at once when the guard was already released. Otherwise
// removes the session's entry when it is the one this guard registered and (no turn id is
// given, or the entry carries the one given); marks the guard released either way and returns
// whether an entry was removed. Sends no event: whoever ends the turn calls emit_turn_released.
bool release_active_turn_guard(ActiveTurnGuard& guard, std::optional<std::string_view> turn_id);
bool release_active_turn_guard_any(ActiveTurnGuard& guard);

// A copy of the session's entry (its shared flags shared, its cancellation handle cloned), or
// nothing.
std::optional<ActiveTurnEntry> active_turn_of(std::string_view session_id);

// Removes the session's entry when it still carries `turn_id`; returns whether it removed one.
// Sends no event.
bool release_active_turn(std::string_view session_id, std::string_view turn_id);

// Removes the session's entry when it carries `turn_id` and then emits `turn_released`
// (emit_turn_released) so that the queue pumps look at the session again; returns whether it
// removed one. Otherwise changes nothing.
bool active_turn_matches(std::string_view session_id, std::string_view turn_id);

}  // namespace ov::core::session
