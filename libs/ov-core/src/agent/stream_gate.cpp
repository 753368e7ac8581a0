// The stream gate of agent-side events.

#include "ov/core/agent/stream_gate.hpp"

#include <array>
#include <exception>
#include <utility>

#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/turns.hpp"

namespace ov::core {
namespace {

bool stream_gate_is_terminal(session::ChatTurnStatus status) {
  return status == session::ChatTurnStatus::Completed || status == session::ChatTurnStatus::Interrupted ||
         status == session::ChatTurnStatus::Failed;
}

// The turn's row; nothing when there is none or it cannot be read. Both count alike here:
// a gate that cannot prove the turn ended lets the event through rather than lose it.
std::optional<TurnRowState> stream_gate_read_row(const StreamGate& gate, std::string_view turn_id) {
  if (!gate.turn_row) {
    return std::nullopt;
  }
  try {
    return gate.turn_row(turn_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

StreamGate session_stream_gate(std::shared_ptr<session::SessionDB> db) {
  StreamGate gate;
  gate.running_turn = [](std::string_view session_id) -> std::optional<RunningTurnView> {
    std::optional<session::ActiveTurnEntry> entry = session::active_turn_of(session_id);
    if (!entry) return std::nullopt;
    return RunningTurnView{entry->turn_id, entry->cancel_requested->load()};
  };
  gate.turn_row = [db = std::move(db)](std::string_view turn_id) -> std::optional<TurnRowState> {
    std::optional<session::ChatTurn> turn = session::get_chat_turn(*db, turn_id);
    if (!turn) return std::nullopt;
    return TurnRowState{turn->status, turn->interrupt_reason ? std::optional<std::string>(
                                                                    session::to_string(*turn->interrupt_reason))
                                                              : std::nullopt};
  };
  return gate;
}

bool stream_accepts_events(const StreamGate& gate, std::string_view session_id,
                           std::optional<std::string_view> turn_id) {
  if (!turn_id) {
    return true;
  }
  if (gate.running_turn) {
    if (const auto entry = gate.running_turn(session_id)) {
      if (entry->turn_id == *turn_id) {
        return !entry->cancel_requested;
      }
      return false;
    }
  }
  const auto row = stream_gate_read_row(gate, *turn_id);
  return !(row && stream_gate_is_terminal(row->status));
}

std::optional<TurnRowState> load_turn_terminal_state(const StreamGate& gate, std::string_view turn_id) {
  if (turn_id.empty()) {
    return std::nullopt;
  }
  auto row = stream_gate_read_row(gate, turn_id);
  if (!row || !stream_gate_is_terminal(row->status)) {
    return std::nullopt;
  }
  return row;
}

bool is_streaming_content_event(std::string_view event_json) {
  static constexpr std::array<std::string_view, 4> kContentTypes = {
      R"("type":"text_delta")", R"("type":"thinking_delta")", R"("type":"tool_call")", R"("type":"tool_result")"};
  for (const auto needle : kContentTypes) {
    if (event_json.find(needle) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool emit_gated_stream_event(const StreamGate& gate, const StreamEventSink& sink, std::string_view session_id,
                             std::optional<std::string_view> turn_id, std::string_view event_json) {
  if (!stream_accepts_events(gate, session_id, turn_id)) {
    return false;
  }
  if (sink) {
    sink(session_id, turn_id, event_json);
  }
  return true;
}

}  // namespace ov::core
