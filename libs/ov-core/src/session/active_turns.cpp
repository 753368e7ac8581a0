// The process's registry of running chat turns.

#include "ov/core/session/active_turns.hpp"

#include <fmt/format.h>

#include "ov/base/error.hpp"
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
    : session_id_(std::move(other.session_id_)), registration_(other.registration_), released_(other.released_) {
  other.released_ = true;
}

ActiveTurnGuard& ActiveTurnGuard::operator=(ActiveTurnGuard&& other) noexcept {
  if (this != &other) {
    release_active_turn_guard_any(*this);
    session_id_ = std::move(other.session_id_);
    registration_ = other.registration_;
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
    throw ov::Error(fmt::format("active_stream: session {} already has an active {} chat turn", session_id,
                                ov::core::chat_source_name(it->second.source)));
  }
  ActiveTurnEntry entry;
  entry.turn_id = std::string(turn_id);
  entry.cancellation = std::move(cancellation);
  entry.source = source;
  entry.registration = ++registry.last_registration;
  const std::uint64_t registration = entry.registration;
  registry.entries.emplace(std::string(session_id), std::move(entry));
  return ActiveTurnGuard(std::string(session_id), registration);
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
