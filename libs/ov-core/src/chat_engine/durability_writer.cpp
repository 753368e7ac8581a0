// The durability writer: one thread that drains the pending events of every durable stream
// coordinator into the journal, or into the runs' emergency spool files when SQLite fails.
#include "ov/core/chat_engine/durability_writer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/thread_name.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/stream_spool.hpp"

namespace ov::core::chat_engine {

namespace {

constexpr std::chrono::milliseconds kWriterPeriod{100};

// The writer's process-wide state. Never destroyed: the detached writer thread may still run
// while static objects are destroyed at exit.
struct WriterShared {
  std::mutex start_mutex;
  bool started = false;  // guarded by start_mutex; once set, stays set

  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  bool wake_pending = false;  // guarded by wake_mutex: at most one stored wake-up

  std::mutex cycle_mutex;  // one cycle at a time

  // Every durable coordinator created in the process, until its last handle goes. Closing a
  // coordinator does not take it out: events it accepted before it closed are still written.
  std::mutex coordinators_mutex;
  std::vector<std::weak_ptr<StreamCoordinator>> coordinators;  // guarded by coordinators_mutex
};

WriterShared& writer_shared() {
  static auto* shared = new WriterShared();
  return *shared;
}

std::uint64_t writer_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t writer_taken_bytes(const std::vector<PendingJournalEvent>& taken) {
  std::uint64_t bytes = 0;
  for (const auto& e : taken) bytes = writer_saturating_add(bytes, e.size);
  return bytes;
}

// Waits for the 100 ms tick or a wake-up and runs a cycle, for the life of the process.
// Missed ticks are delayed, never bunched: a late tick schedules the next one a full period
// after it.
[[noreturn]] void durability_writer_loop(WriterShared& shared) {
  auto next_tick = std::chrono::steady_clock::now() + kWriterPeriod;
  for (;;) {
    {
      std::unique_lock lock(shared.wake_mutex);
      shared.wake_cv.wait_until(lock, next_tick, [&] { return shared.wake_pending; });
      shared.wake_pending = false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick += kWriterPeriod;
      if (next_tick <= now) next_tick = now + kWriterPeriod;
    }
    try {
      DurabilityWriter::run_cycle();
    } catch (const std::exception& e) {
      // The writer never stops; the runs whose batches failed have already been told.
      OV_LOG_ERROR("chat", "stream_durability", "durability writer cycle failed: {}", e.what());
    } catch (...) {
      OV_LOG_ERROR("chat", "stream_durability", "durability writer cycle failed");
    }
  }
}

// The open run of mergeable deltas while merging.
struct WriterOpenRun {
  nlohmann::json object;
  BlockKind kind = BlockKind::None;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::string text;
};

}  // namespace

std::vector<session::JournalEvent> merge_pending_events(const std::vector<PendingJournalEvent>& pending) {
  std::vector<session::JournalEvent> events;
  events.reserve(pending.size());
  std::optional<WriterOpenRun> open;
  auto close_open = [&] {
    if (!open) return;
    if (!open->object.is_object()) throw ov::Error("mergeable journal event is not an object");
    open->object["content"] = std::move(open->text);
    open->object["_ov_seq"] = open->last;
    session::JournalEvent merged{.seq = open->last, .event = open->object.dump()};
    if (open->first != open->last) merged.seq_start = open->first;
    events.push_back(std::move(merged));
    open.reset();
  };
  for (const PendingJournalEvent& e : pending) {
    if (e.block_kind == BlockKind::None) {
      close_open();
      events.push_back({.seq = e.seq, .event = e.journal});
      continue;
    }
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(e.journal);
    } catch (const nlohmann::json::exception& error) {
      throw ov::Error(error.what());
    }
    auto content = parsed.is_object() ? parsed.find("content") : parsed.end();
    if (!parsed.is_object() || content == parsed.end() || !content->is_string()) {
      close_open();
      events.push_back({.seq = e.seq, .event = e.journal});
      continue;
    }
    if (open && open->kind == e.block_kind && e.seq == writer_saturating_add(open->last, 1)) {
      open->text.append(content->get_ref<const std::string&>());
      open->last = e.seq;
      continue;
    }
    close_open();
    std::string text = content->get<std::string>();
    open = WriterOpenRun{std::move(parsed), e.block_kind, e.seq, e.seq, std::move(text)};
  }
  close_open();
  return events;
}

void ensure_durability_writer_started() {
  WriterShared& shared = writer_shared();
  std::lock_guard lock(shared.start_mutex);
  if (shared.started) return;
  try {
    // Returns once the thread carries its name, so that it is recognisable from the start.
    std::promise<void> named;
    std::future<void> named_future = named.get_future();
    std::thread writer([&shared, named = std::move(named)]() mutable {
      ov::set_current_thread_name(kDurabilityWriterThreadName);
      named.set_value();
      durability_writer_loop(shared);
    });
    writer.detach();  // runs for the life of the process
    named_future.wait();
  } catch (const std::system_error& e) {
    throw ov::Error(std::string("cannot start global durability writer: ") + e.what());
  }
  shared.started = true;
}

bool durability_writer_started() {
  WriterShared& shared = writer_shared();
  std::lock_guard lock(shared.start_mutex);
  return shared.started;
}

void wake_durability_writer() {
  WriterShared& shared = writer_shared();
  {
    std::lock_guard lock(shared.wake_mutex);
    shared.wake_pending = true;
  }
  shared.wake_cv.notify_one();
}

bool legacy_durability_writer() {
  static const bool legacy = [] {
    const char* value = std::getenv("OV_STREAM_DURABILITY_LEGACY_WRITER");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return legacy;
}

void DurabilityWriter::track(const std::shared_ptr<StreamCoordinator>& coordinator) {
  WriterShared& shared = writer_shared();
  std::lock_guard lock(shared.coordinators_mutex);
  shared.coordinators.push_back(coordinator);
}

std::vector<std::shared_ptr<StreamCoordinator>> DurabilityWriter::tracked() {
  WriterShared& shared = writer_shared();
  std::vector<std::shared_ptr<StreamCoordinator>> live;
  std::lock_guard lock(shared.coordinators_mutex);
  std::erase_if(shared.coordinators, [&](const std::weak_ptr<StreamCoordinator>& weak) {
    auto coordinator = weak.lock();
    if (!coordinator) return true;
    live.push_back(std::move(coordinator));
    return false;
  });
  return live;
}

std::vector<DurabilityWriter::PreparedBatch> DurabilityWriter::flush_all_pending() {
  // Batches that share a journal group are written in one call; the key is the SessionDB
  // (or, for the legacy writer, the coordinator itself).
  struct Group {
    const void* key = nullptr;
    std::shared_ptr<session::SessionDB> db;
    std::vector<PreparedBatch> batches;
  };
  std::vector<Group> groups;
  std::vector<PreparedBatch> spool;
  const bool legacy = legacy_durability_writer();

  for (auto& coordinator : tracked()) {
    PreparedBatch prepared;
    bool to_spool = false;
    {
      std::unique_lock lock(coordinator->journal_mutex_);
      auto& journal = coordinator->journal_;
      if (journal.pending.empty()) continue;
      if (coordinator->durable_ && journal.attempt_no == 0) {
        lock.unlock();
        coordinator->mark_persistence_unavailable("durability attempt not initialized");
        continue;
      }
      prepared.taken = std::move(journal.pending);
      journal.pending.clear();
      prepared.batch.run_id = coordinator->run_id();
      prepared.batch.attempt_no = journal.attempt_no;
      prepared.batch.block_no = journal.next_block_no;
      journal.next_block_no = writer_saturating_add(journal.next_block_no, 1);
      to_spool = journal.spool_active;
    }
    prepared.batch.seq_start = prepared.taken.front().seq;
    prepared.batch.seq_end = prepared.taken.back().seq;
    // Merged outside the journal lock, so producers are not held up by the JSON work.
    try {
      prepared.batch.events = merge_pending_events(prepared.taken);
    } catch (const std::exception& e) {
      coordinator->mark_persistence_unavailable(e.what());
      continue;
    }
    prepared.coordinator = coordinator;
    if (to_spool) {
      spool.push_back(std::move(prepared));
      continue;
    }
    const void* key = legacy ? static_cast<const void*>(coordinator.get())
                             : static_cast<const void*>(coordinator->session_db_.get());
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (group == groups.end()) {
      groups.push_back(Group{key, coordinator->session_db_, {}});
      group = std::prev(groups.end());
    }
    group->batches.push_back(std::move(prepared));
  }

  for (Group& group : groups) {
    std::vector<session::JournalBatch> batches;
    std::uint64_t bytes = 0;
    batches.reserve(group.batches.size());
    for (const PreparedBatch& p : group.batches) {
      batches.push_back(p.batch);
      bytes = writer_saturating_add(bytes, writer_taken_bytes(p.taken));
    }
    const auto start = std::chrono::steady_clock::now();
    try {
      ov::run_blocking("ov_core::chat_engine::durability::append_journal_batch",
                       [&] { session::append_journal_batches(*group.db, batches); });
    } catch (const std::exception& e) {
      for (PreparedBatch& p : group.batches) {
        OV_LOG_WARN("chat", "stream_spool", "SQLite journal group unavailable for run {}, switching to spool: {}",
                    p.batch.run_id, e.what());
        spool.push_back(std::move(p));
      }
      continue;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    OV_LOG_DEBUG("chat", "stream_durability", "journal_flush batches={} bytes={} latency_ms={}", batches.size(), bytes,
                 elapsed.count());
    for (PreparedBatch& p : group.batches) commit_durable_batch(p);
  }
  return spool;
}

void DurabilityWriter::persist_prepared_to_spool(std::vector<PreparedBatch> spool) {
  for (PreparedBatch& p : spool) {
    try {
      ov::run_blocking("ov_core::chat_engine::durability::append_spool_frame",
                       [&] { session::append_spool_frame(p.batch); });
    } catch (const std::exception& e) {
      p.coordinator->mark_persistence_unavailable(e.what());
      continue;
    }
    {
      std::lock_guard lock(p.coordinator->journal_mutex_);
      p.coordinator->journal_.spool_active = true;
      ++p.coordinator->journal_.spool_appends;
    }
    commit_durable_batch(p);
  }
}

void DurabilityWriter::commit_durable_batch(PreparedBatch& prepared) {
  StreamCoordinator& c = *prepared.coordinator;
  const std::uint64_t bytes = writer_taken_bytes(prepared.taken);
  for (const PendingJournalEvent& e : prepared.taken) c.deliver_stream_event(e.journal, e.seq);
  {
    std::lock_guard lock(c.journal_mutex_);
    auto& journal = c.journal_;
    if (journal.pending_bytes <= bytes) {
      journal.pending_bytes = 0;
      journal.oldest_pending_at.reset();
    } else {
      journal.pending_bytes -= bytes;
    }
    if (journal.attempt_no == prepared.batch.attempt_no) {
      for (const session::JournalEvent& e : prepared.batch.events) journal.delivered.push_back({e.event, e.seq});
    }
    // Raised under the journal lock so that a waiter that checks it under the lock cannot
    // miss the notification below.
    c.durable_seq_.store(prepared.batch.seq_end);
  }
  c.progress_.notify_all();
}

std::unique_lock<std::mutex> DurabilityWriter::hold_cycles() {
  return std::unique_lock<std::mutex>(writer_shared().cycle_mutex);
}

void DurabilityWriter::run_cycle() {
  std::lock_guard lock(writer_shared().cycle_mutex);
  persist_prepared_to_spool(flush_all_pending());
}

}  // namespace ov::core::chat_engine
