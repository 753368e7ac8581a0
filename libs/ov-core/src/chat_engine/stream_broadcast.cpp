// The closing event of a turn's stream.

#include "ov/core/chat_engine/stream_broadcast.hpp"

#include <cstdint>
#include <exception>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "ov/core/chat_engine/stream_events.hpp"
#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/session/turns.hpp"

namespace ov::core::chat_engine {
namespace {

// Every read of the stream end counts a failure as finding nothing: the event must still go
// out, with the defaults, when the database is unhealthy.
template <class Read>
auto stream_end_read(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<session::StreamRunRecord> stream_end_latest_run(const std::shared_ptr<session::SessionDB>& db,
                                                             std::string_view session_id) {
  if (!db) return std::nullopt;
  return stream_end_read([&] { return session::latest_stream_run(*db, session_id); });
}

std::optional<session::ChatTurn> stream_end_turn(const std::shared_ptr<session::SessionDB>& db,
                                                 const std::optional<std::string>& turn_id) {
  if (!db || !turn_id) return std::nullopt;
  return stream_end_read([&] { return session::get_chat_turn(*db, *turn_id); });
}

// The highest id among the run's assistant messages.
std::optional<std::int64_t> stream_end_last_assistant_message(const std::shared_ptr<session::SessionDB>& db,
                                                              const std::string& run_id) {
  return stream_end_read([&]() -> std::optional<std::int64_t> {
    auto reader = db->acquire_reader();
    SQLite::Statement st(reader.db(),
                         "SELECT MAX(id) FROM messages WHERE persistence_run_id = ?1 AND role = 'assistant'");
    st.bind(1, run_id);
    if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
    return st.getColumn(0).getInt64();
  });
}

std::uint64_t stream_end_seq(std::int64_t stored) { return stored < 0 ? 0 : static_cast<std::uint64_t>(stored); }

nlohmann::json stream_end_optional_text(const std::optional<std::string_view>& text) {
  return text ? nlohmann::json(std::string(*text)) : nlohmann::json();
}

}  // namespace

nlohmann::json stream_end_payload(const std::shared_ptr<session::SessionDB>& db, const StreamEndRequest& request) {
  // 1. Run id and sequence numbers: the live coordinator first, then the latest stream run.
  std::optional<std::string> run_id;
  std::uint64_t accepted = 0;
  std::uint64_t durable = 0;
  std::optional<CoordinatedStream::Sequence> live;
  if (auto coordinator = coordinator_for_session(request.session_id)) {
    live = stream_end_read([&] { return coordinator->sequence_snapshot(); });
  }
  if (live) {
    run_id = live->run_id;
    accepted = live->accepted_seq;
    durable = live->durable_seq;
  } else if (auto run = stream_end_latest_run(db, request.session_id)) {
    run_id = run->run_id;
    accepted = stream_end_seq(run->accepted_seq);
    durable = stream_end_seq(run->durable_seq);
  }
  const std::uint64_t final_seq = accepted != 0 ? accepted : durable;

  // 2. Incognito.
  bool incognito = false;
  if (db) {
    auto meta = stream_end_read([&] { return db->get_session(request.session_id); });
    incognito = meta && meta->incognito;
  }

  // 3. Persistence status.
  const bool completed = request.status == session::ChatTurnStatus::Completed;
  std::optional<std::string_view> persistence;
  if (run_id && db) {
    if (auto run = stream_end_latest_run(db, request.session_id)) {
      const bool settled = run->status == "committed" || run->status == "interrupted" || run->status == "failed";
      if (settled && run->accepted_seq == run->durable_seq) {
        persistence = "committed";
      } else if (run->status == "recovered") {
        persistence = "recovered";
      }
    }
  }
  std::optional<session::ChatTurn> turn;
  if (!persistence) {
    if (incognito) {
      persistence = completed ? "committed" : "pending";
    } else if (completed && request.turn_id) {
      turn = stream_end_turn(db, request.turn_id);
      const bool stored = turn && turn->status == session::ChatTurnStatus::Completed && turn->assistant_message_id;
      persistence = stored ? "committed" : "pending";
    } else {
      persistence = "pending";
    }
  }

  // 4. A completed turn whose persistence is not committed is announced as failed.
  std::optional<session::ChatTurnStatus> status = request.status;
  if (completed && *persistence != "committed") status = session::ChatTurnStatus::Failed;

  // 5. The assistant message.
  std::optional<std::int64_t> assistant_message_id;
  if (run_id && db) assistant_message_id = stream_end_last_assistant_message(db, *run_id);
  if (!assistant_message_id && request.turn_id) {
    if (!turn) turn = stream_end_turn(db, request.turn_id);
    if (turn) assistant_message_id = turn->assistant_message_id;
  }

  nlohmann::json payload = nlohmann::json::object();
  payload["assistantMessageId"] = assistant_message_id ? nlohmann::json(*assistant_message_id) : nlohmann::json();
  payload["durableSeq"] = durable;
  payload["error"] = request.error ? nlohmann::json(*request.error) : nlohmann::json();
  payload["finalSeq"] = final_seq;
  payload["interruptReason"] = stream_end_optional_text(interrupt_reason_text(request.interrupt_reason));
  payload["persistenceStatus"] = std::string(*persistence);
  payload["sessionId"] = request.session_id;
  payload["status"] = stream_end_optional_text(turn_status_text(status));
  payload["streamId"] = request.stream_id ? nlohmann::json(*request.stream_id) : nlohmann::json();
  payload["turnId"] = request.turn_id ? nlohmann::json(*request.turn_id) : nlohmann::json();
  return payload;
}

void finalize_chat_stream(const StreamEndRequest& request) {
  finalize_chat_stream(session::session_db_if_published(), request);
}

void finalize_chat_stream(const std::shared_ptr<session::SessionDB>& db, const StreamEndRequest& request) {
  if (!event_bus()) return;
  try {
    emit_event(kStreamEndEvent, stream_end_payload(db, request));
  } catch (const std::exception&) {
    // Never fails towards the caller; the payload's reads already fall back to defaults.
  }
}

}  // namespace ov::core::chat_engine
