// ov/core/chat_engine/stream_placeholder.hpp: the placeholder message row of a streamed block
// and its last write.
//
// While a turn streams, the streaming loop keeps the block being written (an answer text or
// a tool's output) in a `messages` row of its own, the placeholder, through a
// StreamPlaceholderPersister. When the block ends, or a Stop flushes it, finish_placeholder
// writes the block's last text with its `stream_status` and lets the block go:
//
//   StreamPlaceholderPersister p(db);
//   { auto state = p.lock(); state->message_id = 17; state->block = PlaceholderBlock::Text;
//     state->text = "Hello"; }
//   finish_placeholder(p, "completed");   // UPDATE messages SET content = 'Hello', ...
//
// A write that fails keeps its first error and the block, so that a later finish writes it
// again (and, once that write succeeds, lets it go); a stopped persister writes nothing and
// lets the block go.
// Thread safety: a persister may be used from any thread; its state is behind its own mutex,
// which finish_placeholder does not hold while it waits for the database writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core::chat_engine {

enum class PlaceholderBlock : std::uint8_t { None, Text, Tool };

struct PlaceholderState {
  std::optional<std::int64_t> message_id;  // the placeholder row, when one exists
  PlaceholderBlock block = PlaceholderBlock::None;
  std::string text;         // the answer text of a text (or other) block
  std::string tool_output;  // the output of a tool block
  std::optional<std::chrono::steady_clock::time_point> tool_started_at;
  std::optional<std::chrono::steady_clock::time_point> last_write;
  std::uint64_t unwritten_changes = 0;
  std::optional<std::string> first_write_error;
  bool stopped = false;
  // Raised when a tool block was let go; the streaming loop reads it.
  bool tool_finished = false;
};

class StreamPlaceholderPersister {
 public:
  explicit StreamPlaceholderPersister(std::shared_ptr<session::SessionDB> db) : db_(std::move(db)) {}

  class Locked {
   public:
    PlaceholderState* operator->() const { return state_; }
    PlaceholderState& operator*() const { return *state_; }

   private:
    friend class StreamPlaceholderPersister;
    Locked(std::unique_lock<std::mutex> lock, PlaceholderState& state) : lock_(std::move(lock)), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    PlaceholderState* state_;
  };
  Locked lock() { return Locked(std::unique_lock(m_), state_); }
  const std::shared_ptr<session::SessionDB>& db() const { return db_; }

 private:
  const std::shared_ptr<session::SessionDB> db_;
  std::mutex m_;
  PlaceholderState state_;  // guarded by m_
};

// Writes the block's last text with `stream_status` ("completed", "interrupted", ...):
//   no block: nothing; a stopped persister: no write, the block is let go; no message id: no
//   write, the block is let go. Otherwise, on the writer, "UPDATE messages SET content = ?,
//   stream_status = ?[, tool_duration_ms = ?] WHERE id = ?" (the duration for a tool block
//   whose start is known) and, when exactly one row changed, the owning session's
//   `updated_at`. Another row count is the error "stream placeholder update affected <n>
//   rows for message <id>": it is kept as the first write error (when none is kept), logged
//   (warn, "session", "stream_persist", "flush placeholder id=<id> failed: <error>") and the
//   block stays for a later finish. A write that succeeds lets the block go. Never throws.
void finish_placeholder(StreamPlaceholderPersister& persister, std::string_view stream_status);

}  // namespace ov::core::chat_engine
