// ov/core/chat_engine/stream_seq.hpp: the road every stream event of a turn takes on its way
// out: the stream registry that numbers it, the live coordinator that journals it, and
// `accept_stream_event`, which picks the road and delivers the event to the turn's sink,
// to clients ("chat:stream_delta") and to the session's stream observers.
//
//   begin_stream(sid, ChatSource::Desktop);                // admission
//   auto sink = make_turn_event_sink([](std::string_view e) { ... });
//   accept_stream_event(sink, sid, ChatSource::Desktop, "turn-1",
//                       R"({"content":"Hi","type":"text_delta"})");
//   // sink gets {"content":"Hi","type":"text_delta","_ov_seq":1,"_ov_stream_id":"…",
//   //            "_ov_turn_id":"turn-1"}; the bus gets "chat:stream_delta" with seq 1
//   end_stream(sid, stream_id);                            // whoever ends the turn
//
// When a session has a live coordinator (a turn whose events are journalled before they are
// delivered), every event of the session goes to it instead: it numbers the event after the
// last one of its run, journals it and then calls deliver_coordinated_event.
//
// Locks: the stream registry, the coordinator registry and the observer table each have one
// mutex, held only for their own step; none is held while a sink, the event bus or an
// observer is called. Sequence numbers of one registration are distinct and consecutive even
// when events are accepted on several threads.
// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/agent/stream_gate.hpp"
#include "ov/core/session/turn_source.hpp"

namespace ov::core::chat_engine {

// ---- the turn's sink and the session's observers

// The receiver of a turn's event texts that the owner of a turn hands to it (a desktop or
// HTTP surface, a channel worker, a sub-agent runner, an evaluation adapter). What it does
// with a text is its owner's business; it must not throw. (The agent side's StreamEventSink,
// stream_gate.hpp, is the bound accept_stream_event that feeds this road.)
class TurnEventSink {
 public:
  virtual ~TurnEventSink() = default;
  virtual void send(std::string_view event) = 0;
};

// A sink that calls `receive` for every event (nothing when it is empty).
std::shared_ptr<TurnEventSink> make_turn_event_sink(std::function<void(std::string_view event)> receive);

// A listener that another feature registers for a session (a channel mirror, a sub-agent
// watcher); it gets every delivered event of the session. It must not throw.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual void observe(std::string_view event) = 0;
};

// Registers `observer` for the session. The table holds it weakly: it lives as long as its
// owner keeps it, and dead observers are forgotten on the next delivery to their session.
void add_stream_observer(std::string_view session_id, const std::shared_ptr<StreamObserver>& observer);

// Gives `event` to every live observer of the session, in registration order, after taking
// them out of the table under its lock (dead ones are removed; an emptied session is
// forgotten). Does nothing while no observer was ever registered in the process.
void notify_stream_observers(std::string_view session_id, std::string_view event);

// ---- the stream registry (one registration per session)

// What begin_stream found or made.
struct BeginStreamResult {
  // True when this call made the registration; false when the session already had one (its
  // values are returned and nothing changed).
  bool created = false;
  std::string session_id;
  std::string stream_id;
  ChatSource source = ChatSource::Desktop;
};

// Registers a stream for the session: a fresh version 4 UUID as stream id, its event counter
// at 0, `source`. A session that already has a registration keeps it and gets it back.
BeginStreamResult begin_stream(std::string_view session_id, ChatSource source);

// The registered stream id of the session, or nothing.
std::optional<std::string> current_stream_id(std::string_view session_id);

// The source and stream id of the session's registration.
struct StreamRegistration {
  ChatSource source = ChatSource::Desktop;
  std::string stream_id;
  friend bool operator==(const StreamRegistration&, const StreamRegistration&) = default;
};
std::optional<StreamRegistration> stream_registration_of(std::string_view session_id);

// Removes the session's registration when it carries `stream_id`; true when it removed one.
bool end_stream(std::string_view session_id, std::string_view stream_id);

// The next sequence number of the session's registration (its counter plus one, kept) with
// a copy of its stream id; nothing without a registration.
struct StreamSeq {
  std::uint64_t seq = 0;
  std::string stream_id;
};
std::optional<StreamSeq> next_stream_seq(std::string_view session_id);

// ---- live coordinators (the durable road)

// The part of a turn's live durable coordinator that stream delivery uses. The coordinator
// derives from it, fills the durability operations and registers itself with
// register_coordinator; the chat engine holds it weakly.
// Thread safety: every member may be called from any thread.
class CoordinatedStream {
 public:
  CoordinatedStream(std::string session_id, std::string run_id, ChatSource source,
                    std::optional<std::string> stream_id, std::optional<std::string> turn_id,
                    std::shared_ptr<TurnEventSink> event_sink);
  virtual ~CoordinatedStream();
  CoordinatedStream(const CoordinatedStream&) = delete;
  CoordinatedStream& operator=(const CoordinatedStream&) = delete;

  // Numbers `event` after the last number of the run (saturating), decorates it with
  // decorate_stream_event (stream id and turn id), journals it and, once it is durable,
  // calls deliver_coordinated_event (possibly from another thread); returns the number.
  // Throws ov::Error when it cannot accept the event (accept_stream_event logs and drops it).
  virtual std::uint64_t record_stream_event(std::string_view event) = 0;

  // What a stream end reports of the run.
  struct Sequence {
    std::string run_id;
    std::uint64_t accepted_seq = 0;  // the last number handed out
    std::uint64_t durable_seq = 0;   // the last number known durable
  };
  // The run's numbers now, or nothing when they cannot be read (the stream end then reads
  // the run's row).
  virtual std::optional<Sequence> sequence_snapshot() const = 0;

  // Wakes the durability writer so that it notices a closed coordinator. Does nothing by
  // default.
  virtual void wake_durability_writer() {}

  const std::string& session_id() const { return session_id_; }
  const std::string& run_id() const { return run_id_; }
  ChatSource source() const { return source_; }
  const std::optional<std::string>& stream_id() const { return stream_id_; }
  const std::optional<std::string>& turn_id() const { return turn_id_; }
  // The turn's sink; may be nullptr (events are then only published and observed).
  const std::shared_ptr<TurnEventSink>& event_sink() const { return event_sink_; }

  bool closed() const { return closed_.load(); }
  void mark_closed() { closed_.store(true); }
  // The stream status text ("running" at creation; "interrupted", "failed", "recovering",
  // "persistence_unavailable", ... once closed).
  std::string stream_status() const;
  void set_stream_status(std::string status);
  // The cancellation flag of the run, shared with the turn's task.
  const std::shared_ptr<std::atomic<bool>>& run_cancelled() const { return run_cancelled_; }

 private:
  const std::string session_id_;
  const std::string run_id_;
  const ChatSource source_;
  const std::optional<std::string> stream_id_;
  const std::optional<std::string> turn_id_;
  const std::shared_ptr<TurnEventSink> event_sink_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<std::atomic<bool>> run_cancelled_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex state_m_;
  std::string stream_status_ = "running";  // guarded by state_m_
};

// Makes `coordinator` the live coordinator of its session. False, and nothing changed, when
// the session already has a live coordinator that is not closed.
bool register_coordinator(const std::shared_ptr<CoordinatedStream>& coordinator);

// The live coordinator of the session, or nullptr; an entry whose coordinator is gone is
// removed.
std::shared_ptr<CoordinatedStream> coordinator_for_session(std::string_view session_id);

// Removes the session's entry when it points to the coordinator of `run_id` or to one that no
// longer exists.
void unregister_coordinator(std::string_view session_id, std::string_view run_id);

// Records `stream_status`, marks the coordinator closed, wakes the durability writer and
// unregisters it.
void close_coordinator(CoordinatedStream& coordinator, std::string stream_status);

// Sets the run cancellation flag of the first live, unclosed coordinator with this run id and
// session id; true when one was found.
bool cancel_coordinated_run(std::string_view run_id, std::string_view session_id);

// The delivery of the durable road, called by the coordinator once it journalled an event:
// the coordinator's sink gets `decorated`, "chat:stream_delta" is published when its source
// is client-sequenced, then the session's observers get it.
void deliver_coordinated_event(const CoordinatedStream& coordinator, std::string_view decorated, std::uint64_t seq);

// ---- the event text and its delivery

// `event` with "_ov_seq":<seq>, then "_ov_stream_id":"<id>" and "_ov_turn_id":"<id>" when
// given, inserted before its closing brace (no comma after "{" of an empty object; white
// space after the brace kept). Anything that is not one JSON object in text form (an array,
// characters after the closing brace) comes back unchanged.
std::string decorate_stream_event(std::string_view event, std::uint64_t seq, std::optional<std::string_view> stream_id,
                                  std::optional<std::string_view> turn_id);

// Publishes "chat:stream_delta" {event, seq, sessionId, streamId (null when unknown)} when
// the event bus is installed; otherwise does nothing.
void emit_stream_delta(std::string_view session_id, std::string_view decorated, std::uint64_t seq,
                       std::optional<std::string_view> stream_id);

// Publishes "chat:turn_status" {interruptReason "user_stop", sessionId, status "cancelling",
// turnId} when the event bus is installed.
void emit_turn_status(std::string_view session_id, std::string_view turn_id);

// Hands one event of a turn on; never fails towards the caller.
//   1. A live coordinator of the session takes it (record_stream_event); when it refuses,
//      the event is logged (error, "chat", "stream_durability", "failed to accept stream
//      event for <sid>: <error>") and dropped.
//   2. Otherwise, a client-sequenced source: the next number of the session's registration
//      (0 and no stream id without one), decorated, to `sink`, published as
//      "chat:stream_delta", and the decorated text to the observers.
//   3. Otherwise the text unchanged to `sink` and to the observers.
// `sink` may be nullptr.
void accept_stream_event(const std::shared_ptr<TurnEventSink>& sink, std::string_view session_id, ChatSource source,
                         std::optional<std::string_view> turn_id, std::string_view event);

// accept_stream_event with the turn's sink and source bound: the sink that an
// AgentEventEmitter (agent_events.hpp) hands its gated events to. It always answers true.
ov::core::StreamEventSink bind_accept_stream_event(std::shared_ptr<TurnEventSink> sink, ChatSource source);

}  // namespace ov::core::chat_engine
