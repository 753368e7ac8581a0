// ov/agent_runtime/engine/turn_follow_ups.hpp: the work a finished turn starts after its
// commit — the Stop hook, goal continuation, the session title, memory extraction, the
// skills post-turn hook and the browser's end-of-turn handling.
//
// Each is a process-wide slot filled by the library that owns the service at wiring time.
// While a slot is empty its step warns once per process and does nothing else; nothing here
// can undo the commit, and every failure is only logged.
//
//   set_goal_continuation([](const GoalContinuationRequest& r) { return goals.continue_after(r); });
//   start_turn_follow_ups(follow_ups);   // after the commit; returns at once
//
// Thread safety: setters and start_turn_follow_ups may be called from any thread; the slots
// are guarded by one mutex and read once per use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ov/core/session/turn_source.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::agent_runtime::engine {

struct StopHookEvent {
  std::string session_id;
  std::string agent_id;
  std::string status;  // the turn status name, "completed" here
  std::string final_text;
};
// Fires the Stop hook; called on a background task.
using StopHookSlot = std::function<void(const StopHookEvent&)>;
void set_stop_hook(StopHookSlot slot);

struct GoalContinuationRequest {
  std::string session_id;
  std::string agent_id;
  core::ChatSource source = core::ChatSource::Desktop;
  std::optional<std::string> client_request_id;
  std::int64_t assistant_message_id = 0;
};
// Continues the session's goal; runs on the blocking pool; throws on failure.
using GoalContinuationSlot = std::function<void(const GoalContinuationRequest&)>;
void set_goal_continuation(GoalContinuationSlot slot);

struct TitleRequest {
  std::string session_id;
  std::string agent_id;
  std::string provider_id;
  std::string model_id;
};
// Generates the session's title; called on a background task.
using TitleGenerationSlot = std::function<void(const TitleRequest&)>;
void set_title_generation(TitleGenerationSlot slot);

struct MemoryExtractionRequest {
  std::string session_id;
  std::string agent_id;
  std::string provider_id;
  std::string model_id;
  std::uint64_t turn_tokens = 0;
  std::uint32_t new_messages = 0;
};
// Decides on and runs the memory extraction after a turn (thresholds, cooldown and the agent's
// own switch are the extraction runtime's); called on a background task.
using MemoryExtractionSlot = std::function<void(const MemoryExtractionRequest&)>;
void set_memory_extraction(MemoryExtractionSlot slot);

// The browser library's end-of-turn handling for a session.
using BrowserTurnEndSlot = std::function<void(const std::string& session_id)>;
void set_browser_turn_end(BrowserTurnEndSlot slot);

// The browser's end-of-turn handling for `session_id`, skipped for parent_injection turns;
// warns once while no browser library is wired. Never throws.
void notify_browser_turn_end(const std::string& session_id, core::ChatSource source);

// Empties every slot and forgets which warnings were given (tests).
void reset_turn_follow_ups_for_testing();

struct TurnFollowUps {
  std::string session_id;
  std::string agent_id;
  core::ChatSource source = core::ChatSource::Desktop;
  std::optional<std::string> client_request_id;
  std::int64_t assistant_message_id = 0;
  std::string final_text;
  std::string provider_id;
  std::string model_id;
  bool no_hooks = false;        // no Stop hook, no goal continuation
  bool generate_title = false;
  std::uint64_t turn_tokens = 0;
  std::uint32_t new_messages = 0;
  std::shared_ptr<core::session::SessionDB> db;  // for the incognito test of extraction
};

// Runs the follow-up steps in order: browser turn end (not for parent_injection turns), Stop
// hook (background), goal continuation (awaited on the blocking pool; with no goal runtime it
// warns once, category "goal", source "runtime_unavailable", "Goal runtime is not wired;
// automatic continuation is disabled"; a failure warns "Failed to schedule goal continuation
// for session <id>: <error>"), title (background), memory extraction (background, never for
// an incognito session). Never throws.
void start_turn_follow_ups(const TurnFollowUps& follow_ups);

}  // namespace ov::agent_runtime::engine
