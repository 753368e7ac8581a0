// ov/core/session/stream_journal.hpp: the journal of a stream run — the numbered, checksummed
// blocks of stream events that make a streamed turn survive a crash of the process — and the
// readers that turn it back into events and messages.
//
// While a turn streams, the durable stream flushes its events in batches; each batch becomes
// one row of `chat_stream_journal` and raises the attempt's and the run's `accepted_seq` and
// `durable_seq`. Blocks of one run cover a gap-free range of sequence numbers:
//
//   JournalBatch batch{.run_id = run, .attempt_no = 1, .block_no = 0, .seq_start = 1,
//                      .seq_end = 2, .events = {{.seq = 1, .event = R"({"type":"text_delta",...})"},
//                                               {.seq = 2, .event = ...}}};
//   append_journal_batch(*db, batch);                        // 2; again: 2, nothing written
//   auto reader = db->acquire_reader();
//   DecodedJournal journal = decode_journal_events(run, load_stream_journal_blocks(reader.db(), run));
//
// At the end of a turn (and when a running turn checkpoints its context) the journal of an
// attempt is projected into rows of `messages`, keyed by the run and the starting sequence
// number of each block, so that projecting again converges to the same rows:
//
//   project_stream_attempt(writer.db(), run, 1, session_id, "desktop", /*bound=*/std::nullopt);
//
// Thread safety: every function may be called from any thread. Functions that take a
// SessionDB lock what they need themselves; those that take a connection run on it as given
// (the caller holds the writer or a reader, inside its transaction when it has one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core::session {

class SessionDB;

// One journalled stream event. `seq` is the last sequence number the event covers;
// `seq_start`, when present, the first one (a merged run of deltas covers several).
struct JournalEvent {
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> seq_start;
  std::string event;  // the stream event as raw JSON text, stored verbatim
  // `seq_start` when present, else `seq`.
  std::uint64_t effective_start() const { return seq_start.value_or(seq); }
  friend bool operator==(const JournalEvent&, const JournalEvent&) = default;
};

// One flushed batch of a run's attempt: becomes one journal block. `seq_start` and `seq_end`
// are inclusive.
struct JournalBatch {
  std::string run_id;
  std::uint32_t attempt_no = 0;
  std::uint64_t block_no = 0;  // stored as a signed 64-bit integer: larger numbers are refused
  std::uint64_t seq_start = 0;
  std::uint64_t seq_end = 0;
  std::vector<JournalEvent> events;
  friend bool operator==(const JournalBatch&, const JournalBatch&) = default;
};

// The size of a batch as the durability writer weighs it: the summed byte lengths of its
// events' texts (the envelope does not count).
std::uint64_t journal_batch_size(const JournalBatch& batch);

// The JSON form of an event: {"seqStart":..,"seq":..,"event":<the raw event>} in this order,
// "seqStart" only when present, compact, the event text written verbatim (not as a string).
std::string encode_journal_event(const JournalEvent& event);
// Reads the JSON form; "event" may be any JSON value and is kept as its compact text. Throws
// ov::Error for a missing, duplicated, unknown or mistyped field.
JournalEvent journal_event_from_json(const nlohmann::json& in);

// The payload of a block: the events' JSON forms as a compact JSON array.
std::string encode_journal_payload(const std::vector<JournalEvent>& events);
// Parses a payload back into events. Throws ov::Error (with the position) when the text is
// not a JSON array of event objects.
std::vector<JournalEvent> decode_journal_payload(std::string_view payload);

// A batch as one compact JSON object {"runId","attemptNo","blockNo","seqStart","seqEnd",
// "events"}, events in their JSON form; for files that carry batches outside the database.
// Its BLAKE3 (journal_checksum of this text) is a spool frame's checksum; a journal row's
// checksum covers only the events array (encode_journal_payload).
std::string encode_journal_batch(const JournalBatch& batch);
// Throws ov::Error (with the position) for text that is not such an object.
JournalBatch decode_journal_batch(std::string_view text);

// The checksum of a block: the BLAKE3 digest of the payload bytes, 64 lower-case hex digits.
std::string journal_checksum(std::string_view payload);

// Checks that a batch is well formed (see append_journal_batches); throws ov::Error with the
// first fault's message. Touches no database.
void validate_journal_batch(const JournalBatch& batch);

// Stores the batches as journal blocks in one transaction on the writer and returns each
// batch's `seq_end`, in input order; an empty list returns at once. Every batch is checked
// first ("journal batch may not be empty", "invalid journal seq range a..b", "journal event
// boundaries do not match declared seq range", "journal events are not a continuous
// sequence", "journal event is not valid JSON at seq n"). A block already stored with the
// same checksum and range is reported again without writing; another payload under its
// number fails with "journal idempotency collision for run R block B". A block must start
// right after the attempt's durable watermark ("journal gap for run R attempt A: durable=D,
// incoming=S..E"); the attempt and the run must be running. Any failure stores none of the
// batches.
std::vector<std::uint64_t> append_journal_batches(SessionDB& db, const std::vector<JournalBatch>& batches);
std::uint64_t append_journal_batch(SessionDB& db, const JournalBatch& batch);

// One row of `chat_stream_journal`.
struct StreamJournalBlock {
  std::string run_id;
  std::uint32_t attempt_no = 0;
  std::uint64_t block_no = 0;
  std::uint64_t seq_start = 0;
  std::uint64_t seq_end = 0;
  std::string checksum;
  std::string payload;  // the stored bytes as text
  std::string created_at;
  friend bool operator==(const StreamJournalBlock&, const StreamJournalBlock&) = default;
};

// The run's journal blocks ordered by attempt, then block number. Runs on the connection as
// given; SQLite errors are thrown. Negative stored numbers read as 0.
std::vector<StreamJournalBlock> load_stream_journal_blocks(SQLite::Database& db, std::string_view run_id);
// The same on a pool reader.
std::vector<StreamJournalBlock> load_stream_journal_blocks(SessionDB& db, std::string_view run_id);
// The stream event kinds the decoder understands; other events are skipped.
enum class StreamEventKind { TextDelta, ThinkingDelta, ToolCall, ToolResult };
// "text_delta", "thinking_delta", "tool_call", "tool_result".
std::string_view to_string(StreamEventKind kind);

// One decoded stream event. Fields that the kind does not carry stay empty.
struct DecodedStreamEvent {
  std::uint32_t attempt_no = 0;  // the attempt whose block held the event
  std::uint64_t seq_start = 0;   // effective start
  std::uint64_t seq = 0;
  StreamEventKind kind = StreamEventKind::TextDelta;
  std::string content;    // text_delta, thinking_delta ("" when missing)
  std::string call_id;    // tool_call, tool_result
  std::string name;       // tool_call, tool_result
  std::string arguments;  // tool_call
  bool replay_safe = false;
  std::string result;                        // tool_result
  std::optional<std::int64_t> duration_ms;   // tool_result, when a non-negative integer
  bool is_error = false;                     // tool_result
  std::optional<std::string> tool_metadata;  // tool_result, compact JSON; absent when null
  std::string event;                         // the event's JSON text
  friend bool operator==(const DecodedStreamEvent&, const DecodedStreamEvent&) = default;
};

// What decode_journal_events recovered from a run's journal.
struct DecodedJournal {
  std::vector<DecodedStreamEvent> events;  // in sequence order
  std::uint32_t attempt_no = 0;            // attempt of the last intact block; 0 without one
  std::uint64_t durable_seq = 0;           // `seq_end` of the last intact block; 0 without one
  std::uint64_t payload_bytes = 0;         // summed payload sizes of the intact blocks
  // Set when decoding stopped early at a damaged block or a gap; everything before that
  // block is kept. Texts: "journal checksum mismatch run=R seq=a..b", "journal sequence gap
  // run=R after_seq=a next_seq=b", "journal payload invalid run=R seq=n error=text",
  // "journal payload range mismatch run=R seq=a..b".
  std::optional<std::string> truncation_note;
};

// Decodes `blocks` (as load_stream_journal_blocks returns them) of run `run_id` in order, checking
// each block's checksum, its events against its range and its continuity with the previous
// block (the first block must start at 1). Never throws for damaged data: decoding stops at
// the first bad block and says why in the note.
DecodedJournal decode_journal_events(std::string_view run_id, const std::vector<StreamJournalBlock>& blocks);

// What the decoding of one attempt needs of an attempt row.
struct JournalAttemptMark {
  std::uint32_t attempt_no = 0;
  std::uint64_t durable_seq = 0;  // negative stored values read as 0
};

// One attempt's journal, checked.
struct AttemptJournal {
  std::uint32_t attempt_no = 0;  // 0 when the run has neither attempts nor rows
  std::uint64_t base_seq = 0;    // the events begin after it: the largest earlier `durable_seq`
  std::vector<JournalEvent> events;  // every event of the rows before the first defect
  // The first defect, in decode_journal_events' words; the rows before it still count.
  std::optional<std::string> defect;
  friend bool operator==(const AttemptJournal&, const AttemptJournal&) = default;
};

// The attempt of a run whose events a rebuilt turn shows: attempts (from `attempts` and from
// the rows' own numbers) are checked from the highest down, each from its base sequence on
// with the row checks of decode_journal_events (a gap is only between rows, or between the
// base and the first row); the first with visible output (non-empty text or thinking, a tool
// call or result) is returned, else the highest. `blocks` as load_stream_journal_blocks
// returns them. Never throws for damaged data.
AttemptJournal decode_attempt_journal(std::string_view run_id, const std::vector<JournalAttemptMark>& attempts,
                                      const std::vector<StreamJournalBlock>& blocks);

// Projects the journal of attempt `attempt_no` of run `run_id` into rows of `messages` of
// `session_id` with `source`, on `db` inside the caller's transaction. First every block of the
// attempt is read in order and verified (a block that ends beyond `bound` stops the read: it and
// every later block are neither verified nor projected): its checksum ("journal checksum
// mismatch for run R at seq S"), its start right after the previous block, or after the
// highest `durable_seq` of the earlier attempts ("journal gap for run R: A -> B"), and its
// events against its range ("journal payload range mismatch for run R"). Then the events become
// rows, each keyed by the run and the start number of the block or event that produced it:
// text and thinking blocks ("text_block", "thinking_block"; consecutive deltas of one kind make
// one block), tool calls ("tool", completed in place by their "tool_result" and updated by
// "tool_call_args_rewritten"), and one "event" row for each of "round_limit_reached",
// "context_compacted", "model_fallback", "profile_rotation", "codex_auth_expired",
// "thinking_auto_disabled", "vision_auto_disabled" and "vision_bridge". A text block still open
// at the end is not written: the caller writes it as the final assistant message. Projecting the
// same or a longer prefix again converges to the same rows, and writes nothing when the rows
// already hold what it would write. Other errors: "invalid journal event JSON at seq N",
// "tool_result has no durable tool_call", "tool result materialization affected N rows",
// "stream block projection update affected N rows", the idempotent insert's errors, payload
// decoding and SQLite errors; the caller rolls back.
void project_stream_attempt(SQLite::Database& db, std::string_view run_id, std::uint32_t attempt_no,
                            std::string_view session_id, std::optional<std::string_view> source,
                            std::optional<std::uint64_t> bound);

// Rebuilds the run's messages from every attempt numbered up to `attempt_no`: project_stream_attempt
// for each, bounded by `through_seq`, with the run's own source. Runs on `db` inside the caller's
// transaction, with project_stream_attempt's errors.
void materialize_stream_journal(SQLite::Database& db, std::string_view run_id, std::uint32_t attempt_no,
                                std::string_view session_id, std::uint64_t through_seq);

// Flags the typed-resource snapshot rows of (run, session) for removal (`cleanup_pending` 1),
// for the start-up drain of pending snapshot cleanups to take up; the publication of snapshots
// calls it when it fails after its ownership rows were written. Returns the number of rows
// changed (0 is not an error). Runs on `db` as given; SQLite errors are thrown.
std::size_t mark_typed_snapshots_cleanup_pending(SQLite::Database& db, std::string_view run_id,
                                                 std::string_view session_id);

}  // namespace ov::core::session
