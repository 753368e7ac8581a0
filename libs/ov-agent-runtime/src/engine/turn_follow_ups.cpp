#include "ov/agent_runtime/engine/turn_follow_ups.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::agent_runtime::engine {

namespace {

// The slots and whether each empty one has warned already.
struct FollowUpSlots {
  std::mutex m;
  StopHookSlot stop_hook;                // guarded by m
  GoalContinuationSlot goal;             // guarded by m
  TitleGenerationSlot title;             // guarded by m
  MemoryExtractionSlot extraction;       // guarded by m
  BrowserTurnEndSlot browser;            // guarded by m
  bool warned_stop_hook = false;         // guarded by m
  bool warned_goal = false;              // guarded by m
  bool warned_title = false;             // guarded by m
  bool warned_extraction = false;        // guarded by m
  bool warned_browser = false;           // guarded by m
};

FollowUpSlots& follow_up_slots() {
  static FollowUpSlots slots;
  return slots;
}

// The slot's current function; when it is empty, `warned` is raised and true is returned in
// `first_miss` only for the first miss of the process.
template <class Fn>
Fn follow_up_take(Fn FollowUpSlots::*slot, bool FollowUpSlots::*warned, bool& first_miss) {
  FollowUpSlots& slots = follow_up_slots();
  std::lock_guard lock(slots.m);
  Fn fn = slots.*slot;
  first_miss = false;
  if (!fn && !(slots.*warned)) {
    slots.*warned = true;
    first_miss = true;
  }
  return fn;
}

template <class Fn>
void follow_up_set(Fn FollowUpSlots::*slot, Fn fn) {
  FollowUpSlots& slots = follow_up_slots();
  std::lock_guard lock(slots.m);
  slots.*slot = std::move(fn);
}

// Runs `work` on a background task; its failure is only logged.
template <class F>
void follow_up_spawn(std::string name, std::string_view category, std::string_view source, F work) {
  try {
    ov::rt::spawn(name, [name, category = std::string(category), source = std::string(source),
                         work = std::move(work)]() mutable {
      try {
        work();
      } catch (const std::exception& e) {
        OV_LOG_WARN(category, source, "{} failed: {}", name, e.what());
      }
    });
  } catch (const std::exception& e) {
    OV_LOG_WARN(category, source, "could not start {}: {}", name, e.what());
  }
}

bool follow_up_session_incognito(core::session::SessionDB& db, const std::string& session_id) {
  const std::optional<core::session::SessionMeta> meta = db.get_session(session_id);
  // A session that cannot be found is treated like an incognito one: nothing is extracted.
  return !meta || meta->incognito;
}

}  // namespace

void set_stop_hook(StopHookSlot slot) { follow_up_set(&FollowUpSlots::stop_hook, std::move(slot)); }
void set_goal_continuation(GoalContinuationSlot slot) { follow_up_set(&FollowUpSlots::goal, std::move(slot)); }
void set_title_generation(TitleGenerationSlot slot) { follow_up_set(&FollowUpSlots::title, std::move(slot)); }
void set_memory_extraction(MemoryExtractionSlot slot) { follow_up_set(&FollowUpSlots::extraction, std::move(slot)); }
void set_browser_turn_end(BrowserTurnEndSlot slot) { follow_up_set(&FollowUpSlots::browser, std::move(slot)); }

void reset_turn_follow_ups_for_testing() {
  FollowUpSlots& slots = follow_up_slots();
  std::lock_guard lock(slots.m);
  slots.stop_hook = nullptr;
  slots.goal = nullptr;
  slots.title = nullptr;
  slots.extraction = nullptr;
  slots.browser = nullptr;
  slots.warned_stop_hook = slots.warned_goal = slots.warned_title = slots.warned_extraction = slots.warned_browser =
      false;
}

void notify_browser_turn_end(const std::string& session_id, core::ChatSource source) {
  if (source == core::ChatSource::ParentInjection) return;
  bool first_miss = false;
  BrowserTurnEndSlot browser = follow_up_take(&FollowUpSlots::browser, &FollowUpSlots::warned_browser, first_miss);
  if (!browser) {
    if (first_miss) {
      OV_LOG_WARN("browser", "runtime_unavailable", "Browser turn-end hook is not wired; browser end-of-turn handling is disabled");
    }
    return;
  }
  try {
    browser(session_id);
  } catch (const std::exception& e) {
    OV_LOG_WARN("browser", "turn_end", "browser end-of-turn handling failed for session {}: {}", session_id, e.what());
  }
}

void start_turn_follow_ups(const TurnFollowUps& f) {
  notify_browser_turn_end(f.session_id, f.source);

  if (!f.no_hooks) {
    bool first_miss = false;
    if (StopHookSlot hook = follow_up_take(&FollowUpSlots::stop_hook, &FollowUpSlots::warned_stop_hook, first_miss)) {
      StopHookEvent event{f.session_id, f.agent_id, "completed", f.final_text};
      follow_up_spawn("stop hook", "hooks", "stop", [hook = std::move(hook), event = std::move(event)] { hook(event); });
    } else if (first_miss) {
      OV_LOG_WARN("hooks", "runtime_unavailable", "Hooks are not wired; the Stop hook does not fire");
    }

    GoalContinuationSlot goal = follow_up_take(&FollowUpSlots::goal, &FollowUpSlots::warned_goal, first_miss);
    if (!goal) {
      if (first_miss) {
        OV_LOG_WARN("goal", "runtime_unavailable", "Goal runtime is not wired; automatic continuation is disabled");
      }
    } else {
      const GoalContinuationRequest request{f.session_id, f.agent_id, f.source, f.client_request_id,
                                            f.assistant_message_id};
      try {
        ov::run_blocking("goal.continue_after_turn", [&] { goal(request); });
      } catch (const std::exception& e) {
        OV_LOG_WARN("goal", "auto_continue", "Failed to schedule goal continuation for session {}: {}", f.session_id,
                    e.what());
      }
    }
  }

  if (f.generate_title) {
    bool first_miss = false;
    if (TitleGenerationSlot title = follow_up_take(&FollowUpSlots::title, &FollowUpSlots::warned_title, first_miss)) {
      TitleRequest request{f.session_id, f.agent_id, f.provider_id, f.model_id};
      follow_up_spawn("title generation", "session", "title_generate",
                      [title = std::move(title), request = std::move(request)] { title(request); });
    } else if (first_miss) {
      OV_LOG_WARN("session", "title_generate", "Title generation is not wired; sessions keep their titles");
    }
  }

  bool first_miss = false;
  MemoryExtractionSlot extraction =
      follow_up_take(&FollowUpSlots::extraction, &FollowUpSlots::warned_extraction, first_miss);
  if (!extraction) {
    if (first_miss) {
      OV_LOG_WARN("memory", "auto_extract", "Memory extraction runtime is not wired; optional extraction is disabled");
    }
    return;
  }
  MemoryExtractionRequest request{f.session_id, f.agent_id, f.provider_id, f.model_id, f.turn_tokens, f.new_messages};
  follow_up_spawn("memory extraction", "memory", "auto_extract",
                  [extraction = std::move(extraction), request = std::move(request), db = f.db] {
                    if (db && follow_up_session_incognito(*db, request.session_id)) return;
                    extraction(request);
                  });
}

}  // namespace ov::agent_runtime::engine
