// ov/core/chat_engine/durability_writer.hpp: the process-wide durability writer, which turns
// the pending events of every durable StreamCoordinator into journal blocks.
//
// One thread, "ov-stream-writer" (the kernel shows its first 15 bytes, "ov-stream-write"),
// started by the first coordinator creation and never stopped, runs one cycle every 100 ms
// or as soon as a coordinator wakes it:
//
//   1. flush_all_pending: per durable coordinator still held by its turn, its whole pending queue becomes one
//      JournalBatch (consecutive text or thinking deltas merged into one event); the batches
//      of all runs that share a SessionDB are written in one `append_journal_batches` call.
//      A group that SQLite refuses is logged per batch ("SQLite journal group unavailable for
//      run R, switching to spool: E") and falls back to the spool.
//   2. persist_prepared_to_spool: batches of runs whose SQLite write failed, or that already
//      spooled since their last import, are appended to the run's spool file, one at a time.
//
// Only once a batch is in SQLite or fsynced in the spool are its events delivered and the
// coordinator's durable watermark raised.
//
// `OV_STREAM_DURABILITY_LEGACY_WRITER` = "1" (exactly) writes each run in a call of its own.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/session/stream_journal.hpp"

namespace ov::core::chat_engine {

// The thread name of the writer.
inline constexpr const char* kDurabilityWriterThreadName = "ov-stream-writer";

// Merges a coordinator's taken pending events into journal events: consecutive text deltas
// (or consecutive thinking deltas) with consecutive sequence numbers and a string "content"
// become one event whose content is their concatenation, whose "_ov_seq" and `seq` are the
// last delta's and whose `seq_start` is the first delta's (absent for a single delta); the
// merged object is written compactly with its keys in ascending order. Every other event
// keeps its text. Throws ov::Error for a text or thinking event that is not valid JSON, and
// "mergeable journal event is not an object".
std::vector<session::JournalEvent> merge_pending_events(const std::vector<PendingJournalEvent>& pending);

// Starts the writer thread unless it runs already (once per process). Throws "cannot start
// global durability writer: <error>".
void ensure_durability_writer_started();
// Whether the writer thread has been started.
bool durability_writer_started();
// Asks the writer for an early cycle. A wake-up sent while the writer is busy is kept (at
// most one) and ends its next wait at once.
void wake_durability_writer();
// Whether `OV_STREAM_DURABILITY_LEGACY_WRITER` is exactly "1"; read once, on first need.
bool legacy_durability_writer();

// The two phases of one writer cycle, for the writer thread. Tests and benchmarks call
// `run_cycle` directly to drive a cycle on their own thread.
class DurabilityWriter {
 public:
  // One coordinator's batch of one cycle, with the pending events it was built from.
  struct PreparedBatch {
    std::shared_ptr<StreamCoordinator> coordinator;
    session::JournalBatch batch;
    std::vector<PendingJournalEvent> taken;
  };

  // Makes a durable coordinator part of the writer's cycles until its last handle goes
  // (from_admission calls it). Closing does not end it: what was accepted is still written.
  static void track(const std::shared_ptr<StreamCoordinator>& coordinator);
  // Handles to the tracked coordinators that still exist (the others are forgotten).
  static std::vector<std::shared_ptr<StreamCoordinator>> tracked();

  // Collects every tracked coordinator's pending events, writes the journal groups and returns
  // the batches that must go to the spool.
  static std::vector<PreparedBatch> flush_all_pending();
  // Appends each batch to its run's spool; a failure becomes the run's persistence failure.
  static void persist_prepared_to_spool(std::vector<PreparedBatch> spool);
  // Records a written batch as durable: delivers its events, lowers the pending bytes, keeps
  // the journal events of the current attempt and raises the durable watermark.
  static void commit_durable_batch(PreparedBatch& prepared);
  // flush_all_pending, then persist_prepared_to_spool. Cycles never overlap.
  static void run_cycle();
  // Holds back every cycle while the returned lock is held, so that a test or benchmark can
  // queue events that must reach the journal in one batch. Never call `flush` meanwhile.
  static std::unique_lock<std::mutex> hold_cycles();
};

}  // namespace ov::core::chat_engine
