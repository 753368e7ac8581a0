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

// Values of ActiveTurnEntry::stop_state, the state word that settles the race between the
// persistence of a turn's prompt and a Stop. The values only grow: 0 claimed (prompt not yet
// persisted), 1 persistence begun, 2 prompt persisted, 3 stopped before the prompt was
// persisted or its persistence failed. Leaving 0 is a compare-and-swap, so exactly one of
// persistence (0 to 1) and a Stop (0 to 3) wins.
inline constexpr std::uint8_t kTurnStopStateRunning = 0;
inline constexpr std::uint8_t kTurnStopStateClaimed = kTurnStopStateRunning;
inline constexpr std::uint8_t kTurnStopStatePersisting = 1;
inline constexpr std::uint8_t kTurnStopStatePersisted = 2;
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
  // The identity of the claim that holds the slot: a version 4 UUID made when the entry was
  // added. Admission compares it with the caller's claim.
  std::string claim_id;
  // Who claimed the slot (a surface, a worker, "manual-compact-<uuid>"); empty when unnamed.
  std::string owner_id;
  // The id of the turn's stream registration, once the turn has one.
  std::optional<std::string> stream_id;
};

// The running-turn entry under the name the chat engine uses for it.
using ActiveTurn = ActiveTurnEntry;

// A snapshot of a session's entry: copies of its ids and another reference to its cancel
// flag, so that the holder can test or set the same flag. Later changes of the registry do
// not change a snapshot, except through that flag.
struct ActiveTurnHandle {
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> stream_id;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  ov::core::ChatSource kind = ov::core::ChatSource::Desktop;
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
  ActiveTurnGuard(std::string session_id, std::uint64_t registration, std::string claim_id = {})
      : session_id_(std::move(session_id)), registration_(registration), claim_id_(std::move(claim_id)) {}
  ActiveTurnGuard(ActiveTurnGuard&& other) noexcept;
  ActiveTurnGuard& operator=(ActiveTurnGuard&& other) noexcept;
  ActiveTurnGuard(const ActiveTurnGuard&) = delete;
  ActiveTurnGuard& operator=(const ActiveTurnGuard&) = delete;
  ~ActiveTurnGuard();

  const std::string& session_id() const { return session_id_; }
  std::uint64_t registration() const { return registration_; }
  // The claim identity of the entry this guard registered (ActiveTurnEntry::claim_id).
  const std::string& claim_id() const { return claim_id_; }
  bool released() const { return released_; }

 private:
  friend bool release_active_turn_guard(ActiveTurnGuard& guard, std::optional<std::string_view> turn_id);
  std::string session_id_;
  std::uint64_t registration_ = 0;
  std::string claim_id_;
  bool released_ = false;
};

// Registers the running turn of a session: an entry with `turn_id`, `cancellation`,
// `cancel_requested` false, `stop_state` 0, `insert_open` 1, `finishing` false and `source`.
// Throws ov::Error "active_stream: session <id> already has an active <source> chat turn"
// (the running turn's source) when the session already has an entry.
ActiveTurnGuard register_active_turn(std::string_view session_id, std::string_view turn_id,
                                     ov::core::ChatSource source, std::stop_source cancellation = {});

// What the owner of a turn asks for when it claims the session's slot before admission.
struct ActiveTurnClaim {
  ov::core::ChatSource source = ov::core::ChatSource::Desktop;
  std::string owner_id;
  // The turn the slot is claimed for (the visible turn id the owner will submit).
  std::string turn_id;
  std::stop_source cancellation;
  // Shared with the owner when given; a fresh flag (false) otherwise. A flag that is already
  // set makes the entry start cancelled: its state word starts at 3.
  std::shared_ptr<std::atomic<bool>> cancel_requested;
};

// Claims the session's slot: refuses with ov::Error "active_stream: session <id> already has
// an active <source> chat turn" when the session has an entry (the running turn's source) or
// while a Stop gate of the session is held (acquire_session_stop_gate; the claimant's
// source). Otherwise adds the entry (a fresh claim id, state word 0, running) and returns its
// release guard. Lock order: the registry, then the Stop gate table.
ActiveTurnGuard claim_active_turn(std::string_view session_id, ActiveTurnClaim claim);

// Holds a session's Stop gate while it lives: no new turn of the session can be claimed.
// Movable, not copyable; releasing twice does nothing.
class SessionStopGateGuard {
 public:
  SessionStopGateGuard(std::string session_id, std::string holder)
      : session_id_(std::move(session_id)), holder_(std::move(holder)) {}
  SessionStopGateGuard(SessionStopGateGuard&& other) noexcept;
  SessionStopGateGuard& operator=(SessionStopGateGuard&& other) noexcept;
  SessionStopGateGuard(const SessionStopGateGuard&) = delete;
  SessionStopGateGuard& operator=(const SessionStopGateGuard&) = delete;
  ~SessionStopGateGuard();
  void release();

 private:
  std::string session_id_;
  std::string holder_;  // empty once released
};

// Registers a fresh holder (a version 4 UUID) under the session in the process-wide Stop gate
// table; never fails.
SessionStopGateGuard acquire_session_stop_gate(std::string_view session_id);
// Whether the session's Stop gate has at least one holder.
bool session_stop_gate_held(std::string_view session_id);

// Prompt persistence under the state word. begin_prompt_persistence moves the word of the
// session's entry from 0 to 1 when the entry carries `turn_id`; false (nothing to persist)
// when a Stop came first, the entry carries another turn or there is none.
// finish_prompt_persistence stores 2 (persisted) or 3 (failed) when the entry carries
// `turn_id`; the word never goes back below its value.
bool begin_prompt_persistence(std::string_view session_id, std::string_view turn_id);
void finish_prompt_persistence(std::string_view session_id, std::string_view turn_id, bool persisted);

// Records the stream registration of the session's entry when it carries `turn_id`; false
// otherwise.
bool set_active_turn_stream_id(std::string_view session_id, std::string_view turn_id, std::string stream_id);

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

// The snapshot of the session's entry taken under the registry lock, or nothing.
std::optional<ActiveTurnHandle> active_turn_handle_of(std::string_view session_id);

// Removes the session's entry when it still carries `turn_id`; returns whether it removed one.
// Sends no event.
bool release_active_turn(std::string_view session_id, std::string_view turn_id);

// Removes the session's entry when it carries `turn_id` and then emits `turn_released`
// (emit_turn_released) so that the queue pumps look at the session again; returns whether it
// removed one. Otherwise changes nothing.
bool active_turn_matches(std::string_view session_id, std::string_view turn_id);

}  // namespace ov::core::session
