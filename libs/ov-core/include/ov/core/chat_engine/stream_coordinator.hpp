// ov/core/chat_engine/stream_coordinator.hpp: the durable stream of one admitted turn.
//
// A StreamCoordinator is the turn's TurnDurabilitySink and the session's live coordinator
// of the chat engine's delivery road (CoordinatedStream, stream_seq.hpp): while it is
// registered, accept_stream_event hands it every event of the session. A durable coordinator (a turn whose
// session keeps its stream) queues every accepted event, and the process-wide durability
// writer (durability_writer.hpp) writes the queues of all coordinators to
// `chat_stream_journal` — or, when SQLite cannot take them, to the run's emergency spool
// file — before the events reach the turn's sink. An ephemeral coordinator (an incognito
// turn) delivers each event at once and writes nothing.
//
//   auto coordinator = StreamCoordinator::from_admission({.session_id = sid, .run_id = run,
//       .stream_id = stream, .turn_id = turn, .durable = true, .source = ChatSource::Desktop,
//       .session_db = db, .event_sink = make_turn_event_sink([](std::string_view text) { ... })});
//   coordinator->begin_attempt("provider", "model", "openai_chat");
//   coordinator->record_stream_event(R"({"content":"Hi","type":"text_delta"})");
//   coordinator->flush(kFlushBeforeCommit);
//   coordinator->reconcile_spool_to_sqlite();      // spooled batches back into the journal
//   ... commit the turn ...
//   coordinator->mark_committed(coordinator->identity_snapshot().durable_seq);
//
// At most one live coordinator exists per session: the chat engine's coordinator registry
// holds a weak reference per session, so a dropped or closed coordinator
// (close_coordinator) frees its session.
//
// Thread safety: every method may be called from any thread. Lock order: no registry lock is
// held while a coordinator's journal lock is taken; a coordinator's locks (journal,
// usage, provider shape, base context) are each taken alone and never across SQLite work, a
// file append or a call of the event sink.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/chat_engine/turn_durability.hpp"
#include "ov/core/session/turn_source.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core::chat_engine {

// The kind of block an event belongs to, for merging deltas and waking the writer.
enum class BlockKind : std::uint8_t { Text = 0, Thinking = 1, None = 2 };

// One accepted event that is not durable yet.
struct PendingJournalEvent {
  std::string journal;  // the event text with its delivery members
  std::uint64_t seq = 0;
  std::uint64_t size = 0;  // bytes of `journal`
  BlockKind block_kind = BlockKind::None;
  friend bool operator==(const PendingJournalEvent&, const PendingJournalEvent&) = default;
};

// The latest usage figures recorded through "usage" events of the current attempt.
struct StreamUsage {
  std::string input_coverage = "missing";   // "complete", "partial" or "missing"
  std::string output_coverage = "missing";
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> last_input_tokens;
  std::optional<std::int64_t> context_input_tokens;
  std::optional<std::int64_t> fresh_input_tokens;
  std::optional<std::int64_t> last_context_input_tokens;
  std::optional<std::int64_t> last_fresh_input_tokens;
  std::optional<std::int64_t> ttft_ms;
  std::optional<std::int64_t> cache_creation_input_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<std::int64_t> last_cache_creation_input_tokens;
  std::optional<std::int64_t> last_cache_read_input_tokens;
  std::optional<std::string> model;
  // Token-accounting observations, each one JSON object as compact text.
  std::vector<std::string> token_accounting_observations;
  friend bool operator==(const StreamUsage&, const StreamUsage&) = default;
};

// What a coordinator is created with.
struct StreamCoordinatorParams {
  std::string session_id;
  std::string run_id;  // the turn's `chat_stream_runs` row when durable
  std::optional<std::string> stream_id;
  std::optional<std::string> turn_id;
  // True when the session database keeps the turn's stream; false for an incognito turn.
  bool durable = true;
  ov::core::ChatSource source = ov::core::ChatSource::Desktop;
  std::shared_ptr<session::SessionDB> session_db;  // required when durable
  // The turn's sink: gets the journal text of each delivered event, on the delivering thread
  // (the durability writer's for a durable coordinator). May be null.
  std::shared_ptr<TurnEventSink> event_sink;
  // The turn's shared persistence-failure flag, raised on the first durability failure; a
  // fresh flag when null.
  std::shared_ptr<std::atomic<bool>> persistence_failed;
  std::int64_t context_revision = 0;        // the session's revision the turn starts from
  std::optional<std::string> base_context;  // restored when an attempt is superseded
  std::uint64_t accepted_seq = 0;           // starting watermarks (a resumed run)
  std::uint64_t durable_seq = 0;
};

class StreamCoordinator final : public CoordinatedStream,
                                public TurnDurabilitySink,
                                public std::enable_shared_from_this<StreamCoordinator> {
 public:
  // Journal back-pressure: producers wait from the soft limits and the turn fails at the hard
  // ones.
  static constexpr std::uint64_t kSoftLimitBytes = 1024 * 1024;
  static constexpr std::uint64_t kHardLimitBytes = 4 * 1024 * 1024;
  static constexpr std::chrono::seconds kSoftLimitAge{2};
  static constexpr std::chrono::seconds kHardLimitAge{10};
  // Pending journal text that wakes the writer at once.
  static constexpr std::uint64_t kWakeBytes = 16 * 1024;

  // Creates the coordinator of an admitted turn. In order: checks the session id ("session_id
  // must contain 1..=512 non-NUL UTF-8 bytes"); claims the session in the coordinator
  // registry — a live, unclosed coordinator of the session refuses the claim with "another
  // durability coordinator is already active for session <id>", after a durable turn's run
  // was ended as failed ("concurrent_stream"); starts the durability writer thread
  // ("ov-stream-writer") on first use ("cannot start global durability writer: <error>",
  // after unregistering and failing the run with "writer_start_failed"). A failed creation
  // never leaves the session claimed.
  static std::shared_ptr<StreamCoordinator> from_admission(StreamCoordinatorParams params);

  ~StreamCoordinator() override;
  StreamCoordinator(const StreamCoordinator&) = delete;
  StreamCoordinator& operator=(const StreamCoordinator&) = delete;

  // TurnDurabilitySink.
  std::uint64_t record_stream_event(std::string_view event) override;
  std::uint64_t flush(std::uint8_t reason) override;
  session::RequestPlanMirror prepare_request_plan(session::PreparedRequestPlan prepared) override;
  void claim_request_dispatch(std::string_view request_plan_id, const session::RequestDispatchClaim& claim) override;
  void mark_request_response_started(std::string_view request_plan_id,
                                     const session::RequestResponseStart& start) override;
  void mark_request_send_unknown(std::string_view request_plan_id, std::optional<std::string_view> reason) override;
  void mark_request_terminal(std::string_view request_plan_id, session::RequestTerminalOutcome outcome) override;
  void supersede_request_plan(std::string_view request_plan_id) override;
  void supersede_attempt(const std::optional<std::string>& error) override;
  std::uint32_t begin_attempt(const std::optional<std::string>& provider_id,
                              const std::optional<std::string>& model_id,
                              const std::optional<std::string>& provider_shape) override;
  const std::string& run_id() const override { return CoordinatedStream::run_id(); }
  std::uint32_t attempt_no() const override { return attempt_no_.load(); }
  std::int64_t context_revision() const override { return context_revision_.load(); }
  bool saw_tool_activity() const override { return saw_tool_activity_.load(); }
  bool saw_unreplayable_tool_activity() const override { return saw_unreplayable_tool_activity_.load(); }
  StreamIdentity identity_snapshot() const override;

  // CoordinatedStream.
  std::optional<Sequence> sequence_snapshot() const override;
  void wake_durability_writer() override;

  // Records a durability failure: the first one becomes the coordinator's failure for good,
  // raises the persistence-failure flag, wakes every waiter and is logged (error, "chat",
  // "stream_durability"); later ones are ignored.
  void mark_persistence_unavailable(const std::string& reason);

  // Hands one durable event to its listeners (deliver_coordinated_event): the turn's sink,
  // then "chat:stream_delta" for a client-sequenced source, then the session's observers.
  void deliver_stream_event(const std::string& journal, std::uint64_t seq);

  // Imports the run's emergency spool, when batches went there since the last import, into
  // the journal and removes the file. Does nothing for an ephemeral coordinator. Throws
  // "cannot import damaged emergency spool for run R: <damage>" (nothing imported, the file
  // kept) and the store's errors; on failure the spool stays pending.
  void reconcile_spool_to_sqlite();

  // The turn's commit: persistence status "committed", the committed sequence number, then
  // the coordinator is closed with stream status "completed" (close_coordinator).
  void mark_committed(std::uint64_t committed_seq);

  bool durable() const { return durable_; }
  std::uint64_t accepted_seq() const { return accepted_seq_.load(); }
  std::uint64_t durable_seq() const { return durable_seq_.load(); }
  std::uint64_t committed_seq() const { return committed_seq_.load(); }
  bool saw_thinking() const { return saw_thinking_.load(); }
  bool saw_text() const { return saw_text_.load(); }
  std::optional<std::string> provider_shape() const;
  StreamUsage latest_usage() const;
  // The first durability failure, if any.
  std::optional<std::string> failure() const;
  // Whether batches of the run went to the emergency spool since the last import.
  bool spool_active() const;
  // Bytes of accepted journal text not yet durable.
  std::uint64_t pending_bytes() const;

 private:
  friend class DurabilityWriter;

  struct JournalState {
    std::vector<PendingJournalEvent> pending;
    std::vector<DeliveredEvent> delivered;
    std::string persistence_status = "running";
    std::optional<std::string> failure;
    std::optional<std::chrono::steady_clock::time_point> oldest_pending_at;
    std::uint64_t pending_bytes = 0;
    std::uint64_t next_block_no = 1;
    std::uint32_t attempt_no = 0;
    BlockKind block_kind = BlockKind::None;
    bool spool_active = false;
    // Spool appends so far: an import clears `spool_active` only when none came in meanwhile.
    std::uint64_t spool_appends = 0;
  };

  explicit StreamCoordinator(StreamCoordinatorParams params);
  // Sets the failure under an already held journal lock; true when it was the first.
  bool set_failure_locked(const std::string& reason);
  void end_run_as_failed(const std::string& reason, const std::string& error) const;

  // Constant after construction (the identity lives in CoordinatedStream).
  const bool durable_;
  const std::shared_ptr<session::SessionDB> session_db_;
  const std::shared_ptr<std::atomic<bool>> persistence_failed_;

  mutable std::mutex journal_mutex_;
  JournalState journal_;                        // guarded by journal_mutex_
  std::condition_variable progress_;            // paired with journal_mutex_

  std::atomic<std::uint64_t> accepted_seq_;     // changed under journal_mutex_
  std::atomic<std::uint64_t> durable_seq_;
  std::atomic<std::uint64_t> committed_seq_{0};
  std::atomic<std::int64_t> context_revision_;
  std::atomic<std::uint32_t> attempt_no_{0};

  mutable std::mutex base_context_mutex_;
  std::optional<std::string> base_context_;     // guarded by base_context_mutex_
  mutable std::mutex provider_shape_mutex_;
  std::optional<std::string> provider_shape_;   // guarded by provider_shape_mutex_
  mutable std::mutex usage_mutex_;
  StreamUsage latest_usage_;                    // guarded by usage_mutex_

  std::atomic<bool> saw_thinking_{false};
  std::atomic<bool> saw_text_{false};
  std::atomic<bool> saw_tool_activity_{false};
  std::atomic<bool> saw_unreplayable_tool_activity_{false};

  // The turn's request plans: durable in the session database, or in memory for an incognito
  // turn (with the exact bodies in its ephemeral store).
  session::RequestPlanLedger request_plans_;
};

}  // namespace ov::core::chat_engine
