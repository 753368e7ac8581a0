// The last write of a streamed placeholder message.

#include "ov/core/chat_engine/stream_placeholder.hpp"

#include <exception>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::chat_engine {
namespace {

// Writes the block; throws on a failed statement or an unexpected row count.
void placeholder_write(session::SessionDB& db, std::int64_t message_id, const std::string& content,
                       std::string_view stream_status, std::optional<std::int64_t> tool_duration_ms) {
  auto writer = db.lock_writer();
  SQLite::Statement update(writer.db(), tool_duration_ms
                                            ? "UPDATE messages SET content = ?1, stream_status = ?2, "
                                              "tool_duration_ms = ?3 WHERE id = ?4"
                                            : "UPDATE messages SET content = ?1, stream_status = ?2 WHERE id = ?3");
  update.bind(1, content);
  update.bind(2, std::string(stream_status));
  if (tool_duration_ms) {
    update.bind(3, *tool_duration_ms);
    update.bind(4, message_id);
  } else {
    update.bind(3, message_id);
  }
  const int changed = update.exec();
  if (changed != 1) {
    throw ov::Error(fmt::format("stream placeholder update affected {} rows for message {}", changed, message_id));
  }
  SQLite::Statement touch(writer.db(),
                          "UPDATE sessions SET updated_at = ?1 WHERE id = "
                          "(SELECT session_id FROM assistant_visible_messages WHERE id = ?2)");
  touch.bind(1, session::session_timestamp_now());
  touch.bind(2, message_id);
  touch.exec();
}

}  // namespace

void finish_placeholder(StreamPlaceholderPersister& persister, std::string_view stream_status) {
  PlaceholderBlock block;
  std::string content;
  std::optional<std::int64_t> tool_duration_ms;
  std::optional<std::int64_t> message_id;
  bool stopped;
  {
    auto state = persister.lock();
    block = state->block;
    if (block == PlaceholderBlock::None) return;
    content = block == PlaceholderBlock::Tool ? state->tool_output : state->text;
    if (block == PlaceholderBlock::Tool && state->tool_started_at) {
      tool_duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               *state->tool_started_at)
                             .count();
    }
    message_id = state->message_id;
    stopped = state->stopped;
  }

  bool wrote = false;
  std::optional<std::string> error;
  if (!stopped && message_id) {
    try {
      if (!persister.db()) throw ov::Error("Session DB not initialized");
      placeholder_write(*persister.db(), *message_id, content, stream_status, tool_duration_ms);
      wrote = true;
    } catch (const std::exception& e) {
      error = ov::error_text(e);
      OV_LOG_WARN("session", "stream_persist", "flush placeholder id={} failed: {}", *message_id, *error);
    }
  }

  auto state = persister.lock();
  if (error && !state->first_write_error) state->first_write_error = *error;
  if (stopped || wrote) {
    state->last_write = std::chrono::steady_clock::now();
    state->unwritten_changes = 0;
  }
  // A failed write keeps the block (unless stopped) so that a later finish writes it again;
  // once a later finish wrote it, the block is let go even though the first error stays on
  // record (keeping the block for as long as any error was ever kept would rewrite the same
  // row at every finish and never free the persister for its next block).
  if (!error || state->stopped) {
    if (state->block == PlaceholderBlock::Tool) {
      state->tool_output.clear();
      state->tool_finished = true;
      state->tool_started_at.reset();
    } else {
      state->text.clear();
    }
    state->message_id.reset();
    state->block = PlaceholderBlock::None;
  }
}

}  // namespace ov::core::chat_engine
