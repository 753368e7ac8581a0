// Temporary stand-in for the chat engine's stream registry and stream end while they are
// built elsewhere; removed once they are merged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ov/core/session/turn_source.hpp"
#include "ov/core/session/turns.hpp"

namespace ov::core::chat_engine {

struct PendingBeginStream {
  bool registered = false;
  std::string stream_id;  // the new stream id, or the holder's
  ChatSource source = ChatSource::Desktop;  // the holder's source when not registered
};
PendingBeginStream begin_stream(std::string_view session_id, ChatSource source);
bool end_stream(std::string_view session_id, std::string_view stream_id);
std::optional<std::string> current_stream_id(std::string_view session_id);
void finalize_chat_stream(std::string_view session_id, std::optional<std::string> stream_id,
                          std::optional<std::string> turn_id, std::optional<session::ChatTurnStatus> status,
                          std::optional<session::TurnInterruptReason> reason, std::optional<std::string> error);

}  // namespace ov::core::chat_engine
