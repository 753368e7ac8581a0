// The process's registry of running chat turns.

#include "ov/core/session/active_turns.hpp"

#include <set>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/core/session/turn_queue.hpp"

namespace ov::core::session {
namespace detail_active_turns {

struct Registry {
  std::mutex m;
  ActiveTurnMap entries;              // guarded by m
  std::uint64_t last_registration = 0;  // guarded by m
};

// Created on first use and never destroyed, so a guard released during static destruction
// still finds it.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// The Stop gate table: the holders of each session's gate. Taken after the registry lock when
// both are needed, never before.
struct StopGates {
  std::mutex m;
  std::map<std::string, std::set<std::string>, std::less<>> holders;  // guarded by m
};

StopGates& stop_gates() {
  static StopGates* instance = new StopGates();
  return *instance;
}

bool stop_gate_held_now(std::string_view session_id) {
  auto& gates = stop_gates();
  std::lock_guard lock(gates.m);
  auto it = gates.holders.find(session_id);
  return it != gates.holders.end() && !it->second.empty();
}

[[noreturn]] void refuse_active_turn_claim(std::string_view session_id, ov::core::ChatSource source) {
  throw ov::Error(fmt::format("active_stream: session {} already has an active {} chat turn", session_id,
                              ov::core::chat_source_name(source)));
}

// Adds an entry under the held registry lock; the caller checked the slot is free.
ActiveTurnGuard add_active_turn_entry(Registry& registry, std::string_view session_id, ActiveTurnEntry entry) {
  entry.registration = ++registry.last_registration;
  entry.claim_id = ov::new_uuid_v4();
  ActiveTurnGuard guard(std::string(session_id), entry.registration, entry.claim_id);
  registry.entries.emplace(std::string(session_id), std::move(entry));
  return guard;
}

}  // namespace detail_active_turns

ActiveTurnEntry* LockedActiveTurns::find(std::string_view session_id) const {
  auto it = map_->find(session_id);
  return it == map_->end() ? nullptr : &it->second;
}

LockedActiveTurns active_turns() {
  auto& registry = detail_active_turns::registry();
  return LockedActiveTurns(std::unique_lock(registry.m), registry.entries);
}

ActiveTurnGuard::ActiveTurnGuard(ActiveTurnGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      registration_(other.registration_),
      claim_id_(std::move(other.claim_id_)),
      released_(other.released_) {
  other.released_ = true;
}

ActiveTurnGuard& ActiveTurnGuard::operator=(ActiveTurnGuard&& other) noexcept {
  if (this != &other) {
    release_active_turn_guard_any(*this);
    session_id_ = std::move(other.session_id_);
    registration_ = other.registration_;
    claim_id_ = std::move(other.claim_id_);
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

ActiveTurnGuard::~ActiveTurnGuard() { release_active_turn_guard_any(*this); }

ActiveTurnGuard register_active_turn(std::string_view session_id, std::string_view turn_id,
                                     ov::core::ChatSource source, std::stop_source cancellation) {
  auto& registry = detail_active_turns::registry();
  std::lock_guard lock(registry.m);
  if (auto it = registry.entries.find(session_id); it != registry.entries.end()) {
    detail_active_turns::refuse_active_turn_claim(session_id, it->second.source);
  }
  ActiveTurnEntry entry;
  entry.turn_id = std::string(turn_id);
  entry.cancellation = std::move(cancellation);
  entry.source = source;
  return detail_active_turns::add_active_turn_entry(registry, session_id, std::move(entry));
}

ActiveTurnGuard claim_active_turn(std::string_view session_id, ActiveTurnClaim claim) {
  auto& registry = detail_active_turns::registry();
  std::lock_guard lock(registry.m);
  if (auto it = registry.entries.find(session_id); it != registry.entries.end()) {
    detail_active_turns::refuse_active_turn_claim(session_id, it->second.source);
  }
  if (detail_active_turns::stop_gate_held_now(session_id)) {
    detail_active_turns::refuse_active_turn_claim(session_id, claim.source);
  }
  ActiveTurnEntry entry;
  entry.turn_id = std::move(claim.turn_id);
  entry.owner_id = std::move(claim.owner_id);
  entry.cancellation = std::move(claim.cancellation);
  entry.source = claim.source;
  if (claim.cancel_requested) entry.cancel_requested = std::move(claim.cancel_requested);
  // A claim whose owner was already told to stop starts as stopped before persistence.
  if (entry.cancel_requested->load()) entry.stop_state->store(kTurnStopStateStopRequested);
  return detail_active_turns::add_active_turn_entry(registry, session_id, std::move(entry));
}

SessionStopGateGuard::SessionStopGateGuard(SessionStopGateGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)), holder_(std::move(other.holder_)) {
  other.holder_.clear();
}

SessionStopGateGuard& SessionStopGateGuard::operator=(SessionStopGateGuard&& other) noexcept {
  if (this != &other) {
    release();
    session_id_ = std::move(other.session_id_);
    holder_ = std::move(other.holder_);
    other.holder_.clear();
  }
  return *this;
}

SessionStopGateGuard::~SessionStopGateGuard() { release(); }

void SessionStopGateGuard::release() {
  if (holder_.empty()) return;
  auto& gates = detail_active_turns::stop_gates();
  std::lock_guard lock(gates.m);
  if (auto it = gates.holders.find(session_id_); it != gates.holders.end()) {
    it->second.erase(holder_);
    if (it->second.empty()) gates.holders.erase(it);
  }
  holder_.clear();
}

SessionStopGateGuard acquire_session_stop_gate(std::string_view session_id) {
  std::string holder = ov::new_uuid_v4();
  auto& gates = detail_active_turns::stop_gates();
  std::lock_guard lock(gates.m);
  gates.holders[std::string(session_id)].insert(holder);
  return SessionStopGateGuard(std::string(session_id), std::move(holder));
}

bool session_stop_gate_held(std::string_view session_id) { return detail_active_turns::stop_gate_held_now(session_id); }

bool begin_prompt_persistence(std::string_view session_id, std::string_view turn_id) {
  auto turns = active_turns();
  ActiveTurnEntry* entry = turns.find(session_id);
  if (entry == nullptr || entry->turn_id != turn_id) return false;
  std::uint8_t expected = kTurnStopStateClaimed;
  return entry->stop_state->compare_exchange_strong(expected, kTurnStopStatePersisting);
}

void finish_prompt_persistence(std::string_view session_id, std::string_view turn_id, bool persisted) {
  auto turns = active_turns();
  ActiveTurnEntry* entry = turns.find(session_id);
  if (entry == nullptr || entry->turn_id != turn_id) return;
  const std::uint8_t target = persisted ? kTurnStopStatePersisted : kTurnStopStateStopRequested;
  std::uint8_t current = entry->stop_state->load();
  // Only upwards: a word that a Stop already moved past the target keeps its value.
  while (current < target && !entry->stop_state->compare_exchange_weak(current, target)) {
  }
}

bool set_active_turn_stream_id(std::string_view session_id, std::string_view turn_id, std::string stream_id) {
  auto turns = active_turns();
  ActiveTurnEntry* entry = turns.find(session_id);
  if (entry == nullptr || entry->turn_id != turn_id) return false;
  entry->stream_id = std::move(stream_id);
  return true;
}

CancelActiveTurnOutcome cancel_active_turn(std::string_view session_id, std::optional<std::string_view> turn_id) {
  auto turns = active_turns();
  ActiveTurnEntry* entry = turns.find(session_id);
  if (entry == nullptr) return {CancelActiveTurnStatus::NotFound, std::nullopt};
  if (turn_id && *turn_id != entry->turn_id) return {CancelActiveTurnStatus::Mismatch, std::nullopt};
  if (entry->finishing) return {CancelActiveTurnStatus::Finishing, std::nullopt};
  entry->cancel_requested->exchange(true);
  std::uint8_t expected = kTurnStopStateRunning;
  entry->stop_state->compare_exchange_strong(expected, kTurnStopStateStopRequested);
  return {CancelActiveTurnStatus::Cancelled,
          CancelledActiveTurn{std::string(session_id), entry->turn_id, entry->cancellation, entry->cancel_requested,
                              entry->source}};
}

bool mark_active_turn_finishing(const ActiveTurnGuard& guard, std::string_view turn_id) {
  auto turns = active_turns();
  ActiveTurnEntry* entry = turns.find(guard.session_id());
  if (entry == nullptr || entry->registration != guard.registration() || entry->turn_id != turn_id ||
      entry->cancel_requested->load()) {
    return false;
  }
  entry->finishing = true;
  return true;
}

void close_turn_insertion_window(std::string_view session_id, std::string_view turn_id) {
  auto turns = active_turns();
  if (ActiveTurnEntry* entry = turns.find(session_id); entry != nullptr && entry->turn_id == turn_id) {
    entry->insert_open = 0;
  }
}

bool release_active_turn_guard(ActiveTurnGuard& guard, std::optional<std::string_view> turn_id) {
  if (guard.released_) return false;
  bool removed = false;
  {
    auto turns = active_turns();
    auto it = turns.map().find(guard.session_id_);
    if (it != turns.map().end() && it->second.registration == guard.registration_ &&
        (!turn_id || it->second.turn_id == *turn_id)) {
      turns.map().erase(it);
      removed = true;
    }
  }
  guard.released_ = true;
  return removed;
}

bool release_active_turn_guard_any(ActiveTurnGuard& guard) { return release_active_turn_guard(guard, std::nullopt); }

std::optional<ActiveTurnEntry> active_turn_of(std::string_view session_id) {
  auto turns = active_turns();
  if (ActiveTurnEntry* entry = turns.find(session_id)) return *entry;
  return std::nullopt;
}

std::optional<ActiveTurnHandle> active_turn_handle_of(std::string_view session_id) {
  auto turns = active_turns();
  ActiveTurnEntry* entry = turns.find(session_id);
  if (entry == nullptr) return std::nullopt;
  return ActiveTurnHandle{std::string(session_id), entry->turn_id, entry->stream_id, entry->cancel_requested,
                          entry->source};
}

bool release_active_turn(std::string_view session_id, std::string_view turn_id) {
  auto turns = active_turns();
  auto it = turns.map().find(session_id);
  if (it == turns.map().end() || it->second.turn_id != turn_id) return false;
  turns.map().erase(it);
  return true;
}

bool active_turn_matches(std::string_view session_id, std::string_view turn_id) {
  if (!release_active_turn(session_id, turn_id)) return false;
  emit_turn_released(session_id);  // after the registry lock is released
  return true;
}

}  // namespace ov::core::session
