// Small helpers that the session tests share: counting rows and building messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/base/json.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/messages.hpp"
#include "ov/core/session/turn_queue.hpp"

namespace ov::core::session::test {

// The first column of the first row of `sql`, a COUNT(*) or another integer query.
inline std::int64_t count(SQLite::Database& db, const std::string& sql) { return db.execAndGet(sql).getInt64(); }

// The pattern of a timestamp the store writes for "now": UTC with an offset of +00:00 and
// milliseconds, microseconds, nanoseconds or no fraction (POSIX extended, for MatchesRegex).
inline constexpr const char* kNowTimestampPattern =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.([0-9]{3}|[0-9]{6}|[0-9]{9}))?\\+00:00";

// A new message of `role` with text `content`.
inline NewMessage message(MessageRole role, std::string content = "text") {
  NewMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// A ready stored result that references may point at.
inline void add_ready_result(SQLite::Database& db, const std::string& result_id) {
  SQLite::Statement object(db,
                           "INSERT INTO result_objects (object_id, digest, effective_bytes, content_manifest_version, "
                           "provenance, lifecycle, storage_kind, availability, created_at) VALUES "
                           "(?1, 'd', 1, 1, 'effective_verified', 'ready', 'inline_db', 'stored', 't')");
  object.bind(1, "obj-" + result_id);
  object.exec();
  SQLite::Statement occurrence(
      db,
      "INSERT INTO tool_result_occurrences (result_id, object_id, run_id, turn_id, attempt, retry_no, group_id, "
      "call_id, tool_name, effective_bytes, tool_dispatch_attempt_id, execution_key, execution_phase, "
      "tool_hook_state, capture_status, delivery_role, model_readable, readback_policy, created_at) VALUES "
      "(?1, ?2, 'run', 'turn', 0, 0, 'g', ?1, 'shell', 1, 'a', 'k', 'started', 'not_configured', 'payload_stored', "
      "'provider_tool_result', 1, 'self', 't')");
  occurrence.bind(1, result_id);
  occurrence.bind(2, "obj-" + result_id);
  occurrence.exec();
}

// A message for the turn queue: `text` from `source` (a channel message carries a channel
// origin, which channel rows require).
inline NewQueuedTurnUserMessage queued_message(std::string request_id, std::string session_id,
                                               std::string text = "hello",
                                               QueuedMessageSource source = QueuedMessageSource::Desktop) {
  NewQueuedTurnUserMessage m;
  m.request_id = std::move(request_id);
  m.session_id = std::move(session_id);
  m.message = std::move(text);
  m.source = source;
  if (source == QueuedMessageSource::Channel) m.channel_origin = ov::json::Value{{"channel", "im"}};
  return m;
}

// The queue events received on `events` so far, as "operation:requestId" ("operation:null"
// for none); other events are dropped.
inline std::vector<std::string> queue_events(EventBus::Subscription& events) {
  std::vector<std::string> out;
  while (auto e = events->try_receive()) {
    if (e->topic != kTurnQueueChangedEvent) continue;
    const auto& p = *e->payload;
    out.push_back(p["operation"].get<std::string>() + ":" +
                  (p["requestId"].is_null() ? "null" : p["requestId"].get<std::string>()));
  }
  return out;
}

}  // namespace ov::core::session::test
