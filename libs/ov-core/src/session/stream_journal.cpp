// The journal of a stream run: append, load, decode and project into messages.
#include "ov/core/session/stream_journal.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <fmt/format.h>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/interrupted_commit.hpp"
#include "ov/core/session/messages.hpp"
#include "ov/core/session/research_guard.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::session {

namespace {

constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();
std::uint64_t saturating_next(std::uint64_t seq) { return seq == kMaxSeq ? seq : seq + 1; }

// Stored integers are signed; a negative value (never written by this code) reads as 0.
std::uint64_t read_unsigned(const SQLite::Column& column) {
  const std::int64_t value = column.getInt64();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::int64_t to_sql_integer(std::uint64_t value, std::string_view what = "seq") {
  if (value > ov::sqlite::kMaxInteger) {
    throw ov::Error(fmt::format("journal {} {} exceeds SQLite INTEGER range", what, value));
  }
  return static_cast<std::int64_t>(value);
}

// The events of a batch or block follow each other without a gap and stay inside
// [first, last]. Returns the fault's kind, or nothing when they do.
enum class RangeFault { None, Empty, Boundaries, NotContinuous };
RangeFault check_event_range(const std::vector<JournalEvent>& events, std::uint64_t first, std::uint64_t last) {
  if (events.empty()) return RangeFault::Empty;
  if (events.front().effective_start() != first || events.back().seq != last) return RangeFault::Boundaries;
  std::optional<std::uint64_t> previous;
  for (const JournalEvent& event : events) {
    const std::uint64_t start = event.effective_start();
    if (start == 0 || start > event.seq) return RangeFault::NotContinuous;
    if (previous && start != saturating_next(*previous)) return RangeFault::NotContinuous;
    previous = event.seq;
  }
  return RangeFault::None;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// JSON forms

void from_json(const ov::json::Value& in, JournalEvent& value) {
  ov::json::ObjectReader r(in, "JournalEvent", {"seqStart", "seq", "event"});
  r.optional("seqStart", value.seq_start);
  r.required("seq", value.seq);
  ov::json::Value event;
  r.required("event", event);
  value.event = ov::json::dump(event);
  r.finish();
}

void from_json(const ov::json::Value& in, JournalBatch& value) {
  ov::json::ObjectReader r(in, "JournalBatch", {"runId", "attemptNo", "blockNo", "seqStart", "seqEnd", "events"});
  r.required("runId", value.run_id);
  r.required("attemptNo", value.attempt_no);
  r.required("blockNo", value.block_no);
  r.required("seqStart", value.seq_start);
  r.required("seqEnd", value.seq_end);
  r.required("events", value.events);
  r.finish();
}

std::string encode_journal_event(const JournalEvent& event) {
  // Written by hand: the event's text goes in verbatim, which a JSON tree would re-encode.
  std::string out = "{";
  if (event.seq_start) out += fmt::format("\"seqStart\":{},", *event.seq_start);
  out += fmt::format("\"seq\":{},\"event\":", event.seq);
  out += event.event;
  out += '}';
  return out;
}

JournalEvent journal_event_from_json(const nlohmann::json& in) { return ov::json::from_value<JournalEvent>(in); }

std::string encode_journal_payload(const std::vector<JournalEvent>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += encode_journal_event(events[i]);
  }
  out += ']';
  return out;
}

std::vector<JournalEvent> decode_journal_payload(std::string_view payload) {
  return ov::json::parse_as<std::vector<JournalEvent>>(payload);
}

std::string encode_journal_batch(const JournalBatch& batch) {
  ov::json::Ordered head = ov::json::Ordered::object();
  head["runId"] = batch.run_id;
  std::string out = ov::json::dump(head);
  out.pop_back();  // reopen the object to append the fields that follow
  out += fmt::format(",\"attemptNo\":{},\"blockNo\":{},\"seqStart\":{},\"seqEnd\":{},\"events\":", batch.attempt_no,
                     batch.block_no, batch.seq_start, batch.seq_end);
  out += encode_journal_payload(batch.events);
  out += '}';
  return out;
}

JournalBatch decode_journal_batch(std::string_view text) { return ov::json::parse_as<JournalBatch>(text); }

std::string journal_checksum(std::string_view payload) { return ov::crypto::blake3_hex(payload); }

std::uint64_t journal_batch_size(const JournalBatch& batch) {
  std::uint64_t size = 0;
  for (const JournalEvent& event : batch.events) size += event.event.size();
  return size;
}

void validate_journal_batch(const JournalBatch& batch) {
  if (batch.events.empty()) throw ov::Error("journal batch may not be empty");
  if (batch.seq_start == 0 || batch.seq_end < batch.seq_start) {
    throw ov::Error(fmt::format("invalid journal seq range {}..{}", batch.seq_start, batch.seq_end));
  }
  switch (check_event_range(batch.events, batch.seq_start, batch.seq_end)) {
    case RangeFault::None:
    case RangeFault::Empty:
      break;
    case RangeFault::Boundaries:
      throw ov::Error("journal event boundaries do not match declared seq range");
    case RangeFault::NotContinuous:
      throw ov::Error("journal events are not a continuous sequence");
  }
  // An event that is not JSON would make the whole block unreadable later, and with it every
  // block after it: refuse it while the caller still holds the events.
  for (const JournalEvent& event : batch.events) {
    try {
      (void)ov::json::parse(event.event);
    } catch (const std::exception&) {
      throw ov::Error(fmt::format("journal event is not valid JSON at seq {}", event.seq));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Append

std::vector<std::uint64_t> append_journal_batches(SessionDB& db, const std::vector<JournalBatch>& batches) {
  std::vector<std::uint64_t> reported;
  if (batches.empty()) return reported;
  for (const JournalBatch& batch : batches) validate_journal_batch(batch);

  auto writer = db.lock_writer();
  SQLite::Database& conn = writer.db();
  const std::string now = session_timestamp_now();
  ov::sqlite::in_transaction(
      conn,
      [&] {
        for (const JournalBatch& batch : batches) {
          const std::int64_t seq_start = to_sql_integer(batch.seq_start);
          const std::int64_t seq_end = to_sql_integer(batch.seq_end);
          const std::int64_t block_no = to_sql_integer(batch.block_no, "block");

          SQLite::Statement research(conn, "SELECT session_id FROM assistant_research_runs WHERE execution_id=?1");
          research.bind(1, batch.run_id);
          if (research.executeStep()) {
            require_current_research_execution(conn, research.getColumn(0).getString(), batch.run_id);
          }

          const std::string payload = encode_journal_payload(batch.events);
          const std::string checksum = journal_checksum(payload);

          SQLite::Statement existing(conn,
                                     "SELECT checksum, seq_start, seq_end FROM chat_stream_journal "
                                     "WHERE run_id = ?1 AND attempt_no = ?2 AND block_no = ?3");
          existing.bind(1, batch.run_id);
          existing.bind(2, static_cast<std::int64_t>(batch.attempt_no));
          existing.bind(3, block_no);
          if (existing.executeStep()) {
            if (existing.getColumn(0).getString() == checksum && existing.getColumn(1).getInt64() == seq_start &&
                existing.getColumn(2).getInt64() == seq_end) {
              reported.push_back(batch.seq_end);
              continue;
            }
            throw ov::Error(
                fmt::format("journal idempotency collision for run {} block {}", batch.run_id, batch.block_no));
          }

          SQLite::Statement durable(conn,
                                    "SELECT durable_seq FROM chat_stream_attempts "
                                    "WHERE run_id = ?1 AND attempt_no = ?2 AND status = 'running'");
          durable.bind(1, batch.run_id);
          durable.bind(2, static_cast<std::int64_t>(batch.attempt_no));
          if (!durable.executeStep()) throw ov::Error("Query returned no rows");
          const std::int64_t durable_seq = durable.getColumn(0).getInt64();
          // A journal that already ends at the largest integer has no next seq.
          const bool at_end = durable_seq == std::numeric_limits<std::int64_t>::max();
          if (at_end || seq_start != (durable_seq < 1 ? 1 : durable_seq + 1)) {
            throw ov::Error(fmt::format("journal gap for run {} attempt {}: durable={}, incoming={}..{}", batch.run_id,
                                        batch.attempt_no, durable_seq, batch.seq_start, batch.seq_end));
          }

          SQLite::Statement insert(conn,
                                   "INSERT INTO chat_stream_journal (run_id, attempt_no, block_no, seq_start, "
                                   "seq_end, checksum, payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
          insert.bind(1, batch.run_id);
          insert.bind(2, static_cast<std::int64_t>(batch.attempt_no));
          insert.bind(3, block_no);
          insert.bind(4, seq_start);
          insert.bind(5, seq_end);
          insert.bind(6, checksum);
          insert.bind(7, payload);
          insert.bind(8, now);
          insert.exec();

          SQLite::Statement attempt(conn,
                                    "UPDATE chat_stream_attempts SET accepted_seq = ?1, durable_seq = ?1 "
                                    "WHERE run_id = ?2 AND attempt_no = ?3 AND status = 'running'");
          attempt.bind(1, seq_end);
          attempt.bind(2, batch.run_id);
          attempt.bind(3, static_cast<std::int64_t>(batch.attempt_no));
          if (const int n = attempt.exec(); n != 1) {
            throw ov::Error(fmt::format("attempt watermark update affected {} rows", n));
          }

          SQLite::Statement run(conn,
                                "UPDATE chat_stream_runs SET accepted_seq = ?1, durable_seq = ?1 "
                                "WHERE run_id = ?2 AND status = 'running'");
          run.bind(1, seq_end);
          run.bind(2, batch.run_id);
          if (const int n = run.exec(); n != 1) {
            throw ov::Error(fmt::format("run watermark update affected {} rows", n));
          }
          reported.push_back(batch.seq_end);
        }
      },
      ov::sqlite::TransactionMode::Immediate);
  return reported;
}

std::uint64_t append_journal_batch(SessionDB& db, const JournalBatch& batch) {
  return append_journal_batches(db, {batch}).front();
}

// ---------------------------------------------------------------------------------------
// Load and decode

std::vector<StreamJournalBlock> load_stream_journal_blocks(SQLite::Database& db, std::string_view run_id) {
  SQLite::Statement st(db,
                       "SELECT run_id, attempt_no, block_no, seq_start, seq_end, checksum, CAST(payload AS TEXT), "
                       "created_at FROM chat_stream_journal WHERE run_id = ?1 ORDER BY attempt_no ASC, block_no ASC");
  st.bind(1, std::string(run_id));
  std::vector<StreamJournalBlock> blocks;
  while (st.executeStep()) {
    StreamJournalBlock block;
    block.run_id = st.getColumn(0).getString();
    block.attempt_no = static_cast<std::uint32_t>(std::min<std::uint64_t>(read_unsigned(st.getColumn(1)),
                                                                          std::numeric_limits<std::uint32_t>::max()));
    block.block_no = read_unsigned(st.getColumn(2));
    block.seq_start = read_unsigned(st.getColumn(3));
    block.seq_end = read_unsigned(st.getColumn(4));
    block.checksum = st.getColumn(5).getString();
    block.payload = st.getColumn(6).getString();
    block.created_at = st.getColumn(7).getString();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<StreamJournalBlock> load_stream_journal_blocks(SessionDB& db, std::string_view run_id) {
  auto reader = db.acquire_reader();
  return load_stream_journal_blocks(reader.db(), run_id);
}

std::string_view to_string(StreamEventKind kind) {
  switch (kind) {
    case StreamEventKind::TextDelta:
      return "text_delta";
    case StreamEventKind::ThinkingDelta:
      return "thinking_delta";
    case StreamEventKind::ToolCall:
      return "tool_call";
    case StreamEventKind::ToolResult:
      return "tool_result";
  }
  return "text_delta";
}

namespace {

std::string string_member(const ov::json::Value& event, const char* key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const ov::json::Value& event, const char* key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::int64_t> duration_member(const ov::json::Value& event) {
  const auto it = event.find("duration_ms");
  if (it == event.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= ov::sqlite::kMaxInteger) return static_cast<std::int64_t>(value);
    return std::nullopt;
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> metadata_member(const ov::json::Value& event) {
  const auto it = event.find("tool_metadata");
  if (it == event.end() || it->is_null()) return std::nullopt;
  return ov::json::dump(*it);
}

std::optional<StreamEventKind> event_kind(std::string_view type) {
  if (type == "text_delta") return StreamEventKind::TextDelta;
  if (type == "thinking_delta") return StreamEventKind::ThinkingDelta;
  if (type == "tool_call") return StreamEventKind::ToolCall;
  if (type == "tool_result") return StreamEventKind::ToolResult;
  return std::nullopt;
}

}  // namespace

namespace {

// The checks every journal row passes before its events count, in this order: checksum,
// continuity after `last`, payload, event range. Returns the defect text of the first that
// fails, or fills `events`.
std::optional<std::string> journal_row_defect(std::string_view run_id, const StreamJournalBlock& block,
                                              std::uint64_t last, std::vector<JournalEvent>& events) {
  const std::string range = fmt::format("run={} seq={}..{}", run_id, block.seq_start, block.seq_end);
  if (journal_checksum(block.payload) != block.checksum) return "journal checksum mismatch " + range;
  if (block.seq_start != saturating_next(last)) {
    return fmt::format("journal sequence gap run={} after_seq={} next_seq={}", run_id, last, block.seq_start);
  }
  try {
    events = decode_journal_payload(block.payload);
  } catch (const std::exception& e) {
    return fmt::format("journal payload invalid run={} seq={} error={}", run_id, block.seq_start, e.what());
  }
  if (block.seq_end < block.seq_start ||
      check_event_range(events, block.seq_start, block.seq_end) != RangeFault::None) {
    return "journal payload range mismatch " + range;
  }
  return std::nullopt;
}

// An event a reader of the conversation sees: non-empty text or thinking, a tool call or
// result. Texts that are not JSON are passed over.
bool journal_event_is_visible(const JournalEvent& event) {
  ov::json::Value value;
  try {
    value = ov::json::parse(event.event);
  } catch (const std::exception&) {
    return false;
  }
  if (!value.is_object()) return false;
  const std::string type = string_member(value, "type");
  if (type == "tool_call" || type == "tool_result") return true;
  if (type != "text_delta" && type != "thinking_delta") return false;
  const auto content = value.find("content");
  return content != value.end() && content->is_string() && !content->get<std::string>().empty();
}

}  // namespace

AttemptJournal decode_attempt_journal(std::string_view run_id, const std::vector<JournalAttemptMark>& attempts,
                                      const std::vector<StreamJournalBlock>& blocks) {
  std::vector<std::uint32_t> numbers;
  for (const JournalAttemptMark& a : attempts) numbers.push_back(a.attempt_no);
  for (const StreamJournalBlock& b : blocks) numbers.push_back(b.attempt_no);
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  std::optional<AttemptJournal> fallback;
  for (const std::uint32_t n : numbers) {
    AttemptJournal attempt{.attempt_no = n};
    for (const JournalAttemptMark& a : attempts) {
      if (a.attempt_no < n) attempt.base_seq = std::max(attempt.base_seq, a.durable_seq);
    }
    std::uint64_t last = attempt.base_seq;
    for (const StreamJournalBlock& block : blocks) {
      if (block.attempt_no != n) continue;
      std::vector<JournalEvent> events;
      attempt.defect = journal_row_defect(run_id, block, last, events);
      if (attempt.defect) break;
      for (JournalEvent& event : events) attempt.events.push_back(std::move(event));
      last = block.seq_end;
    }
    const bool visible = std::any_of(attempt.events.begin(), attempt.events.end(), journal_event_is_visible);
    if (visible) return attempt;
    if (!fallback) fallback = std::move(attempt);
  }
  return fallback.value_or(AttemptJournal{});
}

DecodedJournal decode_journal_events(std::string_view run_id, const std::vector<StreamJournalBlock>& blocks) {
  DecodedJournal out;
  std::uint64_t last = 0;
  for (const StreamJournalBlock& block : blocks) {
    std::vector<JournalEvent> events;
    out.truncation_note = journal_row_defect(run_id, block, last, events);
    if (out.truncation_note) break;
    std::vector<DecodedStreamEvent> decoded;
    std::optional<std::string> invalid;
    for (const JournalEvent& event : events) {
      ov::json::Value value;
      try {
        value = ov::json::parse(event.event);
      } catch (const std::exception& e) {
        invalid = fmt::format("journal payload invalid run={} seq={} error={}", run_id, event.seq, e.what());
        break;
      }
      if (!value.is_object()) continue;
      const auto kind = event_kind(string_member(value, "type"));
      if (!kind) continue;
      DecodedStreamEvent item;
      item.attempt_no = block.attempt_no;
      item.seq_start = event.effective_start();
      item.seq = event.seq;
      item.kind = *kind;
      item.event = event.event;
      switch (*kind) {
        case StreamEventKind::TextDelta:
        case StreamEventKind::ThinkingDelta:
          item.content = string_member(value, "content");
          break;
        case StreamEventKind::ToolCall:
          item.call_id = string_member(value, "call_id");
          item.name = string_member(value, "name");
          item.arguments = string_member(value, "arguments");
          item.replay_safe = bool_member(value, "replay_safe");
          break;
        case StreamEventKind::ToolResult:
          item.call_id = string_member(value, "call_id");
          item.name = string_member(value, "name");
          item.result = string_member(value, "result");
          item.duration_ms = duration_member(value);
          item.is_error = bool_member(value, "is_error");
          item.replay_safe = bool_member(value, "replay_safe");
          item.tool_metadata = metadata_member(value);
          break;
      }
      decoded.push_back(std::move(item));
    }
    if (invalid) {
      out.truncation_note = std::move(invalid);
      break;
    }
    // Only a wholly intact block counts: the durable sequence never ends inside a block.
    for (DecodedStreamEvent& item : decoded) out.events.push_back(std::move(item));
    last = block.seq_end;
    out.attempt_no = block.attempt_no;
    out.durable_seq = block.seq_end;
    out.payload_bytes += block.payload.size();
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Projection into messages

namespace {

// Events that leave a row of their own in the conversation.
bool is_notable_event(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kTypes = {
      "round_limit_reached", "context_compacted",      "model_fallback",       "profile_rotation",
      "codex_auth_expired",  "thinking_auto_disabled", "vision_auto_disabled", "vision_bridge"};
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

std::int64_t block_key(std::uint64_t seq) { return static_cast<std::int64_t>(std::min(seq, ov::sqlite::kMaxInteger)); }

// A statement of the projection, prepared on its first use and reset for every later one:
// a projection runs the same few statements once or twice per row, and compiling them costs
// more than running them.
class JournalProjectionStatement {
 public:
  JournalProjectionStatement(SQLite::Database& db, const char* sql) : db_(db), sql_(sql) {}
  SQLite::Statement& get() {
    if (!statement_) {
      statement_.emplace(db_, sql_);
    } else {
      statement_->reset();
      statement_->clearBindings();
    }
    return *statement_;
  }

 private:
  SQLite::Database& db_;
  const char* sql_;
  std::optional<SQLite::Statement> statement_;
};

// Where the rows of one projection go, and the statements that write them.
struct StreamBlockTarget {
  StreamBlockTarget(SQLite::Database& db, std::optional<std::string> source_in, std::string session_id_in,
                    std::string run_id_in)
      : source(std::move(source_in)),
        session_id(std::move(session_id_in)),
        run_id(std::move(run_id_in)),
        inserter(db),
        block_content(db,
                      "SELECT content IS ?1 AND stream_status IS 'completed' FROM messages "
                      "WHERE id = ?2 AND persistence_run_id = ?3"),
        block_update(db,
                     "UPDATE messages SET content = ?1, stream_status = 'completed' "
                     "WHERE id = ?2 AND persistence_run_id = ?3"),
        arguments_update(db, "UPDATE messages SET tool_arguments = ?1 WHERE id = ?2 AND tool_arguments IS NOT ?1"),
        // The guard skips a row that already holds this result (a second projection), so that
        // only a changed row is written.
        result_update(db,
                      "UPDATE messages SET tool_result = ?1, tool_duration_ms = ?2, is_error = ?3, "
                      "tool_metadata = COALESCE(?4, tool_metadata), "
                      "attachments_meta = COALESCE(?5, attachments_meta), "
                      "stream_status = 'completed' WHERE id = ?6 AND NOT ("
                      "tool_result IS ?1 AND tool_duration_ms IS ?2 AND is_error IS ?3 "
                      "AND tool_metadata IS COALESCE(?4, tool_metadata) "
                      "AND attachments_meta IS COALESCE(?5, attachments_meta) "
                      "AND stream_status IS 'completed')"),
        row_exists(db, "SELECT COUNT(*) FROM messages WHERE id = ?1") {}

  std::optional<std::string> source;
  std::string session_id;
  std::string run_id;
  IdempotentMessageInserter inserter;
  JournalProjectionStatement block_content;
  JournalProjectionStatement block_update;
  JournalProjectionStatement arguments_update;
  JournalProjectionStatement result_update;
  JournalProjectionStatement row_exists;
};

enum class StreamBlockKind { None, Text, Thinking };

NewMessage journal_row(const StreamBlockTarget& target, MessageRole role, std::string content) {
  NewMessage m;
  m.role = role;
  m.content = std::move(content);
  m.source = target.source;
  return m;
}

std::int64_t journal_insert_row(StreamBlockTarget& target, const NewMessage& m, std::uint64_t start) {
  return target.inserter.insert(target.session_id, m, std::string_view(target.run_id), block_key(start));
}

// Writes the open text or thinking block at `start` with the text gathered in `buffer`, then
// empties it. A row an earlier, shorter projection of the same block left takes the longer
// text; a row that already holds it is not written again, so projecting a journal twice
// writes nothing the second time.
void finalize_stream_block(StreamBlockTarget& target, StreamBlockKind kind, std::uint64_t start, std::string& buffer) {
  if (kind == StreamBlockKind::None || buffer.empty()) {
    buffer.clear();
    return;
  }
  NewMessage m = journal_row(target, kind == StreamBlockKind::Text ? MessageRole::TextBlock : MessageRole::ThinkingBlock,
                               buffer);
  m.stream_status = "completed";
  const std::int64_t id = journal_insert_row(target, m, start);

  SQLite::Statement& current = target.block_content.get();
  current.bind(1, buffer);
  current.bind(2, id);
  current.bind(3, target.run_id);
  if (!current.executeStep()) throw ov::Error("stream block projection update affected 0 rows");
  if (current.getColumn(0).getInt() == 0) {
    SQLite::Statement& update = target.block_update.get();
    update.bind(1, buffer);
    update.bind(2, id);
    update.bind(3, target.run_id);
    if (const int n = update.exec(); n != 1) {
      throw ov::Error(fmt::format("stream block projection update affected {} rows", n));
    }
  }
  buffer.clear();
}

// Projects one attempt's journal, up to an optional bound, into rows of `messages`.
class AttemptProjection {
 public:
  AttemptProjection(SQLite::Database& db, std::optional<std::string> source, std::string session_id,
                    std::string run_id)
      : db_(db), target_(db, std::move(source), std::move(session_id), std::move(run_id)) {}

  void project(std::uint32_t attempt_no, std::optional<std::uint64_t> bound) {
    const std::vector<JournalEvent> events = read_verified(attempt_no, bound);
    for (const JournalEvent& event : events) apply(event);
    // A trailing text block is the turn's final answer, which the caller writes itself.
    if (kind_ == StreamBlockKind::Thinking) finalize();
    kind_ = StreamBlockKind::None;
    buffer_.clear();
  }

 private:
  // Phase 1: every block of the attempt up to the bound, verified before any row is written.
  std::vector<JournalEvent> read_verified(std::uint32_t attempt_no, std::optional<std::uint64_t> bound) {
    const std::string& run_id = target_.run_id;
    SQLite::Statement previous(db_,
                               "SELECT COALESCE(MAX(durable_seq), 0) FROM chat_stream_attempts "
                               "WHERE run_id = ?1 AND attempt_no < ?2");
    previous.bind(1, run_id);
    previous.bind(2, static_cast<std::int64_t>(attempt_no));
    previous.executeStep();
    std::uint64_t last = read_unsigned(previous.getColumn(0));

    SQLite::Statement blocks(db_,
                             "SELECT seq_start, seq_end, checksum, CAST(payload AS TEXT) FROM chat_stream_journal "
                             "WHERE run_id = ?1 AND attempt_no = ?2 ORDER BY block_no ASC");
    blocks.bind(1, run_id);
    blocks.bind(2, static_cast<std::int64_t>(attempt_no));
    std::vector<JournalEvent> events;
    while (blocks.executeStep()) {
      const std::uint64_t seq_start = read_unsigned(blocks.getColumn(0));
      const std::uint64_t seq_end = read_unsigned(blocks.getColumn(1));
      // Blocks past the bound are neither projected nor verified.
      if (bound && seq_end > *bound) break;
      const std::string payload = blocks.getColumn(3).getString();
      if (journal_checksum(payload) != blocks.getColumn(2).getString()) {
        throw ov::Error(fmt::format("journal checksum mismatch for run {} at seq {}", run_id, seq_start));
      }
      if (seq_start != saturating_next(last)) {
        throw ov::Error(fmt::format("journal gap for run {}: {} -> {}", run_id, last, seq_start));
      }
      std::vector<JournalEvent> block_events = decode_journal_payload(payload);
      if (check_event_range(block_events, seq_start, seq_end) != RangeFault::None) {
        throw ov::Error(fmt::format("journal payload range mismatch for run {}", run_id));
      }
      for (JournalEvent& event : block_events) events.push_back(std::move(event));
      last = seq_end;
    }
    return events;
  }

  void finalize() { finalize_stream_block(target_, kind_, start_, buffer_); }

  void open(StreamBlockKind kind, std::uint64_t start) {
    if (kind_ != kind) {
      finalize();
      kind_ = kind;
      start_ = start;
    }
  }

  // Phase 2: one event.
  void apply(const JournalEvent& event) {
    ov::json::Value value;
    try {
      value = ov::json::parse(event.event);
    } catch (const std::exception&) {
      throw ov::Error(fmt::format("invalid journal event JSON at seq {}", event.seq));
    }
    if (!value.is_object()) return;
    const auto type_it = value.find("type");
    if (type_it == value.end() || !type_it->is_string()) return;
    const std::string type = type_it->get<std::string>();
    const std::uint64_t start = event.effective_start();

    if (type == "text_delta" || type == "thinking_delta") {
      open(type == "text_delta" ? StreamBlockKind::Text : StreamBlockKind::Thinking, start);
      buffer_ += string_member(value, "content");
    } else if (type == "tool_call") {
      finalize();
      kind_ = StreamBlockKind::None;
      NewMessage m = journal_row(target_, MessageRole::Tool, "");
      m.tool_call_id = string_member(value, "call_id");
      m.tool_name = string_member(value, "name");
      m.tool_arguments = string_member(value, "arguments");
      m.tool_result = "";
      m.is_error = false;
      m.stream_status = "streaming";
      tool_rows_[*m.tool_call_id] = journal_insert_row(target_, m, start);
    } else if (type == "tool_call_args_rewritten") {
      rewrite_arguments(value);
    } else if (type == "tool_result") {
      complete_tool_row(value);
    } else if (is_notable_event(type)) {
      journal_insert_row(target_, journal_row(target_, MessageRole::Event, event.event), start);
    }
  }

  void rewrite_arguments(const ov::json::Value& value) {
    std::string arguments;
    if (const auto it = value.find("arguments"); it != value.end()) {
      if (it->is_string()) arguments = it->get<std::string>();
    } else {
      arguments = string_member(value, "effective_arguments");
    }
    const auto row_it = tool_rows_.find(string_member(value, "call_id"));
    if (row_it == tool_rows_.end()) return;
    SQLite::Statement& update = target_.arguments_update.get();
    update.bind(1, arguments);
    update.bind(2, row_it->second);
    update.exec();
  }

  void complete_tool_row(const ov::json::Value& value) {
    const auto row_it = tool_rows_.find(string_member(value, "call_id"));
    if (row_it == tool_rows_.end()) throw ov::Error("tool_result has no durable tool_call");
    SQLite::Statement& update = target_.result_update.get();
    update.bind(1, string_member(value, "result"));
    if (const auto duration = duration_member(value)) {
      update.bind(2, *duration);
    } else {
      update.bind(2);
    }
    update.bind(3, bool_member(value, "is_error") ? 1 : 0);
    if (const auto metadata = metadata_member(value)) {
      update.bind(4, *metadata);
    } else {
      update.bind(4);
    }
    const auto media = value.find("media_items");
    if (media != value.end() && media->is_array() && !media->empty()) {
      ov::json::Value wrapped = ov::json::Value::object();
      wrapped["tool_media_items"] = *media;
      update.bind(5, ov::json::dump(wrapped));
    } else {
      update.bind(5);
    }
    update.bind(6, row_it->second);
    int n = update.exec();
    if (n == 0) {
      SQLite::Statement& exists = target_.row_exists.get();
      exists.bind(1, row_it->second);
      exists.executeStep();
      n = exists.getColumn(0).getInt();  // 1: already completed with this result
    }
    if (n != 1) throw ov::Error(fmt::format("tool result materialization affected {} rows", n));
  }

  SQLite::Database& db_;
  StreamBlockTarget target_;
  StreamBlockKind kind_ = StreamBlockKind::None;
  std::uint64_t start_ = 0;
  std::string buffer_;
  std::map<std::string, std::int64_t> tool_rows_;  // call id -> tool row, for this attempt
};

}  // namespace

void project_stream_attempt(SQLite::Database& db, std::string_view run_id, std::uint32_t attempt_no,
                            std::string_view session_id, std::optional<std::string_view> source,
                            std::optional<std::uint64_t> bound) {
  std::optional<std::string> source_text;
  if (source) source_text = std::string(*source);
  AttemptProjection(db, std::move(source_text), std::string(session_id), std::string(run_id))
      .project(attempt_no, bound);
}

void materialize_stream_journal(SQLite::Database& db, std::string_view run_id, std::uint32_t attempt_no,
                                std::string_view session_id, std::uint64_t through_seq) {
  std::optional<std::string> source;
  {
    SQLite::Statement run(db, "SELECT source FROM chat_stream_runs WHERE run_id = ?1");
    run.bind(1, std::string(run_id));
    if (run.executeStep() && !run.getColumn(0).isNull()) source = run.getColumn(0).getString();
  }
  std::vector<std::uint32_t> attempts;
  {
    SQLite::Statement list(db,
                           "SELECT attempt_no FROM chat_stream_attempts WHERE run_id = ?1 AND attempt_no <= ?2 "
                           "ORDER BY attempt_no ASC");
    list.bind(1, std::string(run_id));
    list.bind(2, static_cast<std::int64_t>(attempt_no));
    while (list.executeStep()) attempts.push_back(static_cast<std::uint32_t>(read_unsigned(list.getColumn(0))));
  }
  for (std::uint32_t attempt : attempts) {
    project_stream_attempt(db, run_id, attempt, session_id, source, through_seq);
  }
}

std::size_t mark_typed_snapshots_cleanup_pending(SQLite::Database& db, std::string_view run_id,
                                                 std::string_view session_id) {
  SQLite::Statement st(db,
                       "UPDATE chat_stream_typed_snapshots SET cleanup_pending = 1 "
                       "WHERE run_id = ?1 AND session_id = ?2");
  st.bind(1, std::string(run_id));
  st.bind(2, std::string(session_id));
  return static_cast<std::size_t>(st.exec());
}

}  // namespace ov::core::session
