// ov/core/agent/stream_gate.hpp: the gate every agent-side event passes before it reaches a
// turn's live stream.
//
// A turn that was stopped, replaced by a newer turn or already settled must not receive late
// events from work that is still winding down (a compaction run, a tool finishing after Stop).
// The gate asks the running-turn registry first and the turn's `chat_turns` row second:
//
//   StreamGate gate{.running_turn = ..., .turn_row = ...};
//   if (stream_accepts_events(gate, session_id, turn_id)) { /* deliver */ }
//
// Events of routes that are not bound to a turn (no turn id) always pass.
//
// `session_stream_gate(db)` reads the process's running-turn registry and the turns of `db`;
// the sink that numbers, journals and delivers an event (`accept_stream_event`) is given by the
// chat engine, with the owner handles and the source code bound into it.
//
// Thread safety: the functions hold no state of their own; they may be called from any
// thread as long as the readers and the sink may.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/session/stream_runs.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core {

// What the gate reads of a session's entry in the running-turn registry.
struct RunningTurnView {
  std::string turn_id;
  bool cancel_requested = false;
};

// What the gate reads of a turn's `chat_turns` row.
struct TurnRowState {
  session::ChatTurnStatus status = session::ChatTurnStatus::Running;
  std::optional<std::string> interrupt_reason;
};

// The readers behind the gate.
//   running_turn(session id): a copy of the session's registry entry taken under the
//     registry's lock, or nothing. Empty function: no registry, no entry.
//   turn_row(turn id): the turn's row, or nothing when there is none; throws on a read
//     error. Empty function: the row cannot be read.
struct StreamGate {
  std::function<std::optional<RunningTurnView>(std::string_view session_id)> running_turn;
  std::function<std::optional<TurnRowState>(std::string_view turn_id)> turn_row;
};

// The gate over the process's running-turn registry and the `chat_turns` rows of `db`.
StreamGate session_stream_gate(std::shared_ptr<session::SessionDB> db);

// Hands one serialized event to the turn's stream (number, journal, deliver). Arguments: the
// session id, the turn id (absent for a route not bound to a turn), the event's JSON text.
// Answers whether the stream accepted it; it must not throw.
using StreamEventSink =
    std::function<bool(std::string_view session_id, std::optional<std::string_view> turn_id, std::string_view event)>;

// Whether events for `turn_id` of `session_id` may still reach the stream, in this order:
//   1. no turn id: yes;
//   2. the session's registry entry carries this turn: yes unless its cancel was requested;
//   3. the entry carries another turn: no;
//   4. no entry: no when the turn's row is terminal (completed, interrupted, failed); yes
//      when there is no row, it is running or cancelling, or it cannot be read.
// The registry is read once; the row is read without any registry lock held.
bool stream_accepts_events(const StreamGate& gate, std::string_view session_id,
                           std::optional<std::string_view> turn_id);

// The terminal state of a turn: its row's status and interrupt reason when the row exists and
// its status is terminal; nothing for an empty turn id, a missing row, a read error or a row
// that is running or cancelling.
std::optional<TurnRowState> load_turn_terminal_state(const StreamGate& gate, std::string_view turn_id);

// Whether compact event JSON is a streaming content event: it contains, as a plain
// substring, "type":"text_delta", "type":"thinking_delta", "type":"tool_call" or
// "type":"tool_result" (tested in this order; a space after the colon does not match).
bool is_streaming_content_event(std::string_view event_json);

// The gate, then the sink when the gate passes; answers the gate's verdict (not the sink's).
bool emit_gated_stream_event(const StreamGate& gate, const StreamEventSink& sink, std::string_view session_id,
                             std::optional<std::string_view> turn_id, std::string_view event_json);

}  // namespace ov::core
