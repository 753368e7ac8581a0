// ov/core/agent/awareness.hpp: behaviour awareness, the agent's view of what the user is doing
// in other, parallel conversations.
//
// Process-wide, behind their own locks and created on first use:
//   - the activity map (session id -> instant of its last turn), updated by
//     `note_session_activity`;
//   - the observer registry (sessions whose agent holds a live AwarenessState) and the dirty
//     set (sessions whose awareness suffix must be rebuilt at their next preparation).
// Per agent: one shared AwarenessState (configuration, latest model-written digest and the
// bookkeeping that keeps extractions of one agent one at a time and no more often than
// `llmExtraction.minIntervalSecs`), held in AwarenessSlots.
//
// The per-turn entry is `refresh_awareness_suffix` (AwarenessRefresh describes the agent it
// runs for); it leaves the rendered suffix in the agent's suffix slot. A digest is text a model wrote
// from the user's other conversations, so the suffix hands it on inside an
// `untrusted_external_data` block.
//
// Thread safety: every function and member may be called from any thread. No two of the
// process-wide locks are ever held at once, and none is held across blocking or model work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/config/runtime_settings.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core {

// ---------------------------------------------------------------------------------------
// Process-wide activity, observers and dirty marks

// Records now as the session's last activity, then forgets every session idle for longer
// than max(2 x `awareness.activeWindowSecs`, 600) seconds. An empty id does nothing.
void note_session_activity(std::string_view session_id);
// The instant `note_session_activity` last recorded for the session, if it is still kept.
std::optional<std::chrono::system_clock::time_point> last_session_activity(std::string_view session_id);

// Whether the session's agent holds a live awareness state right now.
bool is_awareness_observer(std::string_view session_id);
// Whether the session's awareness suffix is due for a rebuild.
bool is_awareness_dirty(std::string_view session_id);
// Puts every observer other than `own_session_id` into the dirty set. The registry is read
// first and its lock released before the dirty set is locked; with no other observer the
// dirty set is not touched. Returns the number of sessions marked.
std::size_t mark_other_awareness_observers_dirty(std::string_view own_session_id);
// Takes the session out of the dirty set; true when it was in it.
bool take_awareness_dirty(std::string_view session_id);

// ---------------------------------------------------------------------------------------
// The awareness state of one agent

class AwarenessState {
 public:
  // Registers `session_id` (when not empty) as an observer for as long as the state lives.
  // Several live states of one session (two agents of it) keep it registered until the last
  // is gone.
  AwarenessState(std::string session_id, std::string agent_id, AwarenessConfig config);
  // Takes the session out of the observer registry (when this was its last live state) and
  // out of the dirty set.
  ~AwarenessState();
  AwarenessState(const AwarenessState&) = delete;
  AwarenessState& operator=(const AwarenessState&) = delete;

  const std::string& session_id() const { return session_id_; }
  const std::string& agent_id() const { return agent_id_; }

  AwarenessConfig config() const;  // a copy
  void set_config(AwarenessConfig config);

  // The latest digest; null until an extraction succeeded, and again after the third
  // consecutive failure.
  std::shared_ptr<const std::string> digest() const;
  std::optional<std::chrono::steady_clock::time_point> last_attempt() const;
  std::uint32_t consecutive_failures() const { return failures_.load(); }
  bool extraction_in_flight() const { return in_flight_.load(); }

  // Whether an extraction is due at `now`: enabled, mode "llm_digest", none in flight, and
  // none attempted yet or the last attempt at least `minIntervalSecs` ago.
  bool extraction_due(std::chrono::steady_clock::time_point now) const;
  // Sets the in-flight flag when it was clear; false when another turn holds it.
  bool try_begin_extraction();
  // A successful extraction: stores `digest`, stamps the attempt, resets the failure count,
  // clears the in-flight flag and asks for a rebuild of the suffix.
  void record_extraction_success(std::string digest);
  // A failed one: stamps the attempt, clears the in-flight flag and counts the failure; from
  // the third consecutive failure on the digest is dropped and a rebuild asked for.
  void record_extraction_failure();

  // The rebuild flag: the suffix must be rendered again.
  bool rebuild_requested() const { return rebuild_.load(); }
  void request_rebuild() { rebuild_.store(true); }
  // Clears the rebuild flag; true when it was set.
  bool take_rebuild() { return rebuild_.exchange(false); }

 private:
  const std::string session_id_;
  const std::string agent_id_;
  mutable std::mutex config_m_;
  AwarenessConfig config_;  // guarded by config_m_
  mutable std::mutex digest_m_;
  std::shared_ptr<const std::string> digest_;  // guarded by digest_m_
  mutable std::mutex attempt_m_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;  // guarded by attempt_m_
  std::atomic<bool> in_flight_{false};
  std::atomic<std::uint32_t> failures_{0};
  std::atomic<bool> rebuild_{false};
};

// The awareness state slot of an agent (kept on the agent as an extension). The suffix has
// its slot among the agent's recall slots.
class AwarenessSlots {
 public:
  std::shared_ptr<AwarenessState> state() const;
  void set_state(std::shared_ptr<AwarenessState> state);

 private:
  mutable std::mutex state_m_;
  std::shared_ptr<AwarenessState> state_;  // guarded by state_m_
};

// Marks the slots' state for a rebuild when there is one and its `refreshOnCompaction` is
// on (after a compaction the other sessions' picture is rendered again).
void request_awareness_refresh(const AwarenessSlots& slots);

// ---------------------------------------------------------------------------------------
// The awareness service

// The session's configuration: the application's `awareness` section with the session row's
// `awareness_config_json` laid over it (an object merge). An override that does not parse is
// ignored after the warning "Failed to parse session override for {}"; a missing session or
// a failed read gives the application's section.
AwarenessConfig resolve_awareness_config(session::SessionDB& db, std::string_view session_id);

// The session's suffix: takes the session out of the dirty set, then renders the digest
// section ("## AI Digest" and the digest wrapped as untrusted data) when the state holds a
// digest; nothing otherwise.
std::optional<std::string> prepare_awareness_suffix(session::SessionDB& db, AwarenessState& state);

// The digest section of a suffix.
std::string render_awareness_digest_section(std::string_view digest);

// The extraction instruction: what the awareness service builds from the other sessions'
// recent user messages, with the turn's message appended (two line feeds, "Current
// conversation's latest user message:", a line feed and the message in double quotes, cut to
// 500 bytes at a character boundary) when the message is not empty.
std::string append_latest_user_message(std::string instruction, std::string_view message);

// The output token limit of an extraction: digestMaxChars / 3, within 256..2048.
std::uint32_t awareness_extraction_token_limit(std::size_t digest_max_chars);

// The deadline of an extraction: 5 s for the agent's own model; 5 s per model of an
// override chain (its primary and each fallback).
std::chrono::seconds awareness_extraction_deadline(const AwarenessConfig& config);

// Builds the extraction instruction for the candidate sessions of `state`; nothing when
// there is nothing to condense. A registrable piece of the awareness service: while none is
// registered, no instruction is built and a due extraction counts as a failed attempt.
using AwarenessInstructionBuilder =
    std::function<std::optional<std::string>(session::SessionDB& db, const AwarenessState& state)>;
void set_awareness_instruction_builder(AwarenessInstructionBuilder builder);

// The model call of one extraction: the instruction, the output token limit and the
// configuration (its `modelOverride` chooses the model); answers the reply text or throws
// with the provider's error. Runs on the blocking pool under the extraction deadline.
using AwarenessExtractionCall =
    std::function<std::string(const std::string& instruction, std::uint32_t max_tokens, const AwarenessConfig& config)>;

// ---------------------------------------------------------------------------------------
// The per-turn refresh

// What the refresh needs of the agent it runs for.
struct AwarenessRefresh {
  AwarenessSlots* slots = nullptr;            // the agent's state slot (required)
  AgentSlot<const std::string>* suffix = nullptr;  // the agent's suffix slot (required)
  bool incognito = false;
  bool restricted_persona_view = false;
  std::optional<std::string> session_id;
  std::string agent_id;
  std::shared_ptr<session::SessionDB> session_db;  // the agent's own handle, if bound
  // The process's published handle (null before start-up published one): it builds the
  // state when the agent has no handle of its own, the extraction input and the suffix.
  std::shared_ptr<session::SessionDB> process_db;
  AwarenessExtractionCall extraction;              // empty: extraction fails without a call
  std::stop_token stop;                            // a cancelled turn stores nothing more
};

// The per-turn refresh: empties the suffix for incognito agents and restricted persona views;
// without a session id leaves the slots alone; otherwise notes the session's activity, marks
// the other observers dirty, builds the state on first use, runs a due extraction inline and
// renders the suffix into the slot.
void refresh_awareness_suffix(const AwarenessRefresh& agent, std::string_view message);

// The extraction step alone (the in-flight flag must already be set by the caller).
void run_awareness_extraction_inline(const AwarenessRefresh& agent, AwarenessState& state, std::string_view message);

}  // namespace ov::core
