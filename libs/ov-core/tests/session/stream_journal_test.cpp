#include "ov/core/session/stream_journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ov/base/json.hpp"
#include "stream_journal_fixture.hpp"

namespace ov::core::session::testing {
namespace {

using ::testing::HasSubstr;

TEST(JournalForm, EventsAndBatchesWriteTheirEventTextVerbatim) {
  EXPECT_EQ(encode_journal_event({.seq = 4, .event = R"({"b":1,"a":2.50})"}), R"({"seq":4,"event":{"b":1,"a":2.50}})");
  EXPECT_EQ(encode_journal_event(merged_text(2, 3, "hi")),
            R"({"seqStart":2,"seq":3,"event":{"content":"hi","type":"text_delta"}})");
  EXPECT_EQ(encode_journal_payload({text_event(1, "a"), text_event(2, "b")}),
            R"([{"seq":1,"event":{"content":"a","type":"text_delta"}},)"
            R"({"seq":2,"event":{"content":"b","type":"text_delta"}}])");

  const JournalBatch batch = batch_of("r\"1", 2, 7, {merged_text(5, 6, "x"), tool_call_event(7, "c1")});
  const std::string text = encode_journal_batch(batch);
  EXPECT_THAT(text, HasSubstr(R"({"runId":"r\"1","attemptNo":2,"blockNo":7,"seqStart":5,"seqEnd":7,"events":[)"));
  EXPECT_EQ(decode_journal_batch(text), batch);
}

TEST(JournalForm, MalformedPayloadsAreRefused) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"not an array", R"({"seq":1,"event":{}})", "invalid type"},
      {"missing seq", R"([{"event":{}}])", "missing field `seq`"},
      {"missing event", R"([{"seq":1}])", "missing field `event`"},
      {"unknown field", R"([{"seq":1,"event":{},"extra":1}])", "unknown field `extra`"},
      {"duplicate", R"([{"seq":1,"seq":2,"event":{}}])", "duplicate field `seq`"},
      {"negative seq", R"([{"seq":-1,"event":{}}])", "invalid value"},
      {"torn text", R"([{"seq":1,"event":{"type":"text_del)", "EOF while parsing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { decode_journal_payload(c.text); }, ::testing::ThrowsMessage<ov::Error>(HasSubstr(c.message)));
  }
}

TEST(JournalForm, ChecksumIsTheHexBlake3OfThePayload) {
  // Digest of the empty input and of "abc", as b3sum prints them.
  EXPECT_EQ(journal_checksum(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(journal_checksum("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// A stored row for `events` of `attempt`, its range and checksum those of the events unless
// the case changes them afterwards.
StreamJournalBlock attempt_row(std::uint32_t attempt, std::uint64_t block, std::vector<JournalEvent> events) {
  StreamJournalBlock row{.run_id = "run-1", .attempt_no = attempt, .block_no = block};
  if (!events.empty()) {
    row.seq_start = events.front().effective_start();
    row.seq_end = events.back().seq;
  }
  row.payload = encode_journal_payload(events);
  row.checksum = journal_checksum(row.payload);
  return row;
}

TEST(AttemptJournal, PicksTheLatestAttemptWithVisibleOutputFromItsBase) {
  const JournalEvent usage = other_event(6, "usage");
  StreamJournalBlock upper = attempt_row(1, 0, {text_event(1, "a")});
  for (char& c : upper.checksum) c = static_cast<char>(std::toupper(c));
  StreamJournalBlock late_start = attempt_row(1, 0, {text_event(2, "a")});
  late_start.seq_start = 1;
  StreamJournalBlock empty_payload = attempt_row(1, 0, {});
  empty_payload.seq_start = 1;
  empty_payload.seq_end = 1;

  struct Case {
    const char* name;
    std::vector<JournalAttemptMark> attempts;
    std::vector<StreamJournalBlock> rows;
    std::uint32_t attempt;
    std::uint64_t base;
    std::size_t events;
    std::optional<std::string> defect;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, 0, 0, 0, std::nullopt},
      {"second attempt starts after the first one's durable sequence",
       {{1, 5}, {2, 0}},
       {attempt_row(1, 0, {text_event(1, "a"), text_event(2, "b")}), attempt_row(2, 0, {text_event(6, "c")})},
       2, 5, 1, std::nullopt},
      {"latest attempt only streamed usage: the earlier one with text",
       {{1, 2}, {2, 0}},
       {attempt_row(1, 0, {text_event(1, "a"), text_event(2, "b")}), attempt_row(2, 0, {usage})},
       1, 0, 2, std::nullopt},
      {"no attempt is visible: the highest", {{1, 0}}, {attempt_row(1, 0, {other_event(1, "usage")})}, 1, 0, 1,
       std::nullopt},
      {"an attempt known only from its rows", {}, {attempt_row(3, 0, {tool_call_event(1, "c")})}, 3, 0, 1,
       std::nullopt},
      {"gap between rows keeps the rows before it",
       {{1, 0}},
       {attempt_row(1, 0, {text_event(1, "a")}), attempt_row(1, 1, {text_event(3, "c")})},
       1, 0, 1, "journal sequence gap run=run-1 after_seq=1 next_seq=3"},
      {"first event starts late: range, not gap", {{1, 0}}, {late_start}, 1, 0, 0,
       "journal payload range mismatch run=run-1 seq=1..2"},
      {"empty payload", {{1, 0}}, {empty_payload}, 1, 0, 0, "journal payload range mismatch run=run-1 seq=1..1"},
      {"upper-case checksum", {{1, 0}}, {upper}, 1, 0, 0, "journal checksum mismatch run=run-1 seq=1..1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AttemptJournal got = decode_attempt_journal("run-1", c.attempts, c.rows);
    EXPECT_EQ(got.attempt_no, c.attempt);
    EXPECT_EQ(got.base_seq, c.base);
    EXPECT_EQ(got.events.size(), c.events);
    EXPECT_EQ(got.defect, c.defect);
  }
}

TEST_F(JournalTest, AppendStoresBlocksAndRaisesTheWatermarks) {
  const std::vector<std::uint64_t> ends =
      append_journal_batches(*db, {batch_of(run, 1, 0, {merged_text(1, 2, "he"), text_event(3, "llo")}),
                                   batch_of(run, 1, 1, {tool_call_event(4, "c1")})});
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{3, 4}));

  const std::vector<StreamJournalBlock> blocks = load_stream_journal_blocks(*db, run);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].seq_start, 1u);
  EXPECT_EQ(blocks[0].seq_end, 3u);
  EXPECT_EQ(blocks[0].payload, encode_journal_payload({merged_text(1, 2, "he"), text_event(3, "llo")}));
  EXPECT_EQ(blocks[0].checksum, journal_checksum(blocks[0].payload));
  EXPECT_THAT(blocks[0].created_at, ::testing::EndsWith("+00:00"));
  EXPECT_EQ(blocks[1].block_no, 1u);
  EXPECT_EQ(text("SELECT accepted_seq || '/' || durable_seq FROM chat_stream_attempts WHERE run_id = 'run-1'"), "4/4");
  EXPECT_EQ(text("SELECT accepted_seq || '/' || durable_seq FROM chat_stream_runs WHERE run_id = 'run-1'"), "4/4");
  EXPECT_TRUE(append_journal_batches(*db, {}).empty());
}

TEST_F(JournalTest, TheSameBatchTwiceIsStoredOnce) {
  const JournalBatch batch = batch_of(run, 1, 0, {text_event(1, "a"), text_event(2, "b")});
  EXPECT_EQ(append_journal_batch(*db, batch), 2u);
  EXPECT_EQ(append_journal_batch(*db, batch), 2u);
  // Also within one call, and after later blocks were added.
  EXPECT_EQ(append_journal_batches(*db, {batch, batch_of(run, 1, 1, {text_event(3, "c")})}),
            (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM chat_stream_journal"), 2);

  const std::string before = dump("chat_stream_journal");
  EXPECT_EQ(error_of([&] { append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "a"), text_event(2, "X")})); }),
            "journal idempotency collision for run run-1 block 0");
  EXPECT_EQ(error_of([&] { append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "a")})); }),
            "journal idempotency collision for run run-1 block 0");
  EXPECT_EQ(dump("chat_stream_journal"), before);
}

TEST_F(JournalTest, ABlockMustStartRightAfterTheDurableWatermark) {
  EXPECT_EQ(error_of([&] { append_journal_batch(*db, batch_of(run, 1, 0, {text_event(2, "a")})); }),
            "journal gap for run run-1 attempt 1: durable=0, incoming=2..2");
  append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "a"), text_event(2, "b"), text_event(3, "c")}));

  struct Case {
    const char* name;
    JournalBatch batch;
    const char* message;
  };
  const Case cases[] = {
      {"later", batch_of(run, 1, 1, {text_event(5, "x")}), "journal gap for run run-1 attempt 1: durable=3, incoming=5..5"},
      {"earlier", batch_of(run, 1, 1, {text_event(3, "x"), text_event(4, "y")}),
       "journal gap for run run-1 attempt 1: durable=3, incoming=3..4"},
  };
  const std::string before = dump("chat_stream_journal") + dump("chat_stream_attempts") + dump("chat_stream_runs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { append_journal_batch(*db, c.batch); }), c.message);
  }
  EXPECT_EQ(dump("chat_stream_journal") + dump("chat_stream_attempts") + dump("chat_stream_runs"), before);

  // A new attempt continues at the run's watermark.
  insert_stream_attempt(*db, run, 2, "provider", "model", "chat_completions");
  EXPECT_EQ(append_journal_batch(*db, batch_of(run, 2, 0, {text_event(4, "d")})), 4u);
}

TEST_F(JournalTest, ABatchListWithAGapStoresNone) {
  const std::string before = dump("chat_stream_journal") + dump("chat_stream_attempts") + dump("chat_stream_runs");
  EXPECT_EQ(error_of([&] {
              append_journal_batches(*db, {batch_of(run, 1, 0, {text_event(1, "a")}),
                                           batch_of(run, 1, 1, {text_event(2, "b")}),
                                           batch_of(run, 1, 2, {text_event(4, "d")})});
            }),
            "journal gap for run run-1 attempt 1: durable=2, incoming=4..4");
  EXPECT_EQ(dump("chat_stream_journal") + dump("chat_stream_attempts") + dump("chat_stream_runs"), before);
}

TEST_F(JournalTest, MalformedBatchesAreRefusedBeforeTheDatabase) {
  JournalBatch bad_range = batch_of(run, 1, 0, {text_event(3, "a")});
  bad_range.seq_start = 4;
  bad_range.seq_end = 3;
  JournalBatch zero = batch_of(run, 1, 0, {text_event(1, "a")});
  zero.seq_start = 0;
  JournalBatch first_off = batch_of(run, 1, 0, {text_event(2, "a")});
  first_off.seq_start = 1;
  JournalBatch last_off = batch_of(run, 1, 0, {text_event(1, "a")});
  last_off.seq_end = 2;
  JournalEvent backwards = text_event(2, "a");
  backwards.seq_start = 3;
  JournalBatch reversed = batch_of(run, 1, 0, {text_event(1, "a"), backwards, text_event(3, "b")});
  reversed.seq_start = 1;
  reversed.seq_end = 3;

  struct Case {
    const char* name;
    JournalBatch batch;
    const char* message;
  };
  const Case cases[] = {
      {"empty", JournalBatch{.run_id = run, .attempt_no = 1, .seq_start = 1, .seq_end = 1}, "journal batch may not be empty"},
      {"end below start", bad_range, "invalid journal seq range 4..3"},
      {"start zero", zero, "invalid journal seq range 0..1"},
      {"first event starts later", first_off, "journal event boundaries do not match declared seq range"},
      {"last event ends earlier", last_off, "journal event boundaries do not match declared seq range"},
      {"5..7 then 9", batch_of(run, 1, 0, {merged_text(5, 7, "a"), text_event(9, "b")}),
       "journal events are not a continuous sequence"},
      {"start above seq", reversed, "journal events are not a continuous sequence"},
      {"event not JSON", batch_of(run, 1, 0, {JournalEvent{.seq = 1, .event = "{\"type\":"}}),
       "journal event is not valid JSON at seq 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { validate_journal_batch(c.batch); }), c.message);
    EXPECT_EQ(error_of([&] { append_journal_batch(*db, c.batch); }), c.message);
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM chat_stream_journal"), 0);
}

TEST_F(JournalTest, OnlyARunningAttemptOfARunningRunTakesBlocks) {
  EXPECT_EQ(error_of([&] { append_journal_batch(*db, batch_of(run, 9, 0, {text_event(1, "a")})); }),
            "Query returned no rows");
  exec("UPDATE chat_stream_runs SET status = 'failed' WHERE run_id = 'run-1'");
  EXPECT_EQ(error_of([&] { append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "a")})); }),
            "run watermark update affected 0 rows");
  EXPECT_EQ(number("SELECT COUNT(*) FROM chat_stream_journal"), 0);
  EXPECT_EQ(number("SELECT durable_seq FROM chat_stream_attempts WHERE run_id = 'run-1'"), 0);
}
TEST_F(JournalTest, SeqsBeyondTheSqlIntegerRangeAreRefused) {
  // A watermark one below the largest stored integer: a batch that reaches past it starts
  // exactly where the gap check expects, so only the range check stands between it and a
  // seq_end stored as a negative number.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  exec("UPDATE chat_stream_attempts SET accepted_seq = 9223372036854775806, durable_seq = 9223372036854775806");
  exec("UPDATE chat_stream_runs SET accepted_seq = 9223372036854775806, durable_seq = 9223372036854775806");

  struct Case {
    const char* name;
    JournalBatch batch;
    const char* message;
  };
  const Case cases[] = {
      {"ends one past the range", batch_of(run, 1, 0, {text_event(kMax, "a"), text_event(kMax + 1, "b")}),
       "journal seq 9223372036854775808 exceeds SQLite INTEGER range"},
      {"starts past the range", batch_of(run, 1, 0, {text_event(kMax + 1, "a")}),
       "journal seq 9223372036854775808 exceeds SQLite INTEGER range"},
      {"largest unsigned", batch_of(run, 1, 0, {text_event(std::numeric_limits<std::uint64_t>::max(), "a")}),
       "journal seq 18446744073709551615 exceeds SQLite INTEGER range"},
  };
  const std::string before = dump("chat_stream_journal") + dump("chat_stream_attempts") + dump("chat_stream_runs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { append_journal_batch(*db, c.batch); }), c.message);
    EXPECT_EQ(dump("chat_stream_journal") + dump("chat_stream_attempts") + dump("chat_stream_runs"), before);
  }

  // The largest stored integer itself is a valid seq.
  EXPECT_EQ(append_journal_batch(*db, batch_of(run, 1, 0, {text_event(kMax, "a")})), kMax);
  EXPECT_EQ(text("SELECT seq_start || '/' || seq_end FROM chat_stream_journal"),
            "9223372036854775807/9223372036854775807");
  EXPECT_EQ(text("SELECT durable_seq FROM chat_stream_runs WHERE run_id = 'run-1'"), "9223372036854775807");

  // Nothing can follow it: the next batch is a gap, found without computing a seq past the end.
  EXPECT_EQ(error_of([&] { append_journal_batch(*db, batch_of(run, 1, 1, {text_event(kMax, "b")})); }),
            "journal gap for run run-1 attempt 1: durable=9223372036854775807, "
            "incoming=9223372036854775807..9223372036854775807");
}


TEST_F(JournalTest, DecodeReturnsTheKnownEventsInOrderAcrossAttempts) {
  append_journal_batch(*db, batch_of(run, 1, 0, {merged_text(1, 2, "Hel"), thinking_event(3, "hmm"), other_event(4, "usage")}));
  append_journal_batch(*db, batch_of(run, 1, 1, {tool_call_event(5, "c1"), tool_result_event(6, "c1")}));
  insert_stream_attempt(*db, run, 2, "provider", "model", "chat_completions");
  append_journal_batch(*db, batch_of(run, 2, 0, {text_event(7, "lo")}));

  const std::vector<StreamJournalBlock> blocks = load_stream_journal_blocks(*db, run);
  const DecodedJournal journal = decode_journal_events(run, blocks);
  EXPECT_FALSE(journal.truncation_note.has_value());
  EXPECT_EQ(journal.durable_seq, 7u);
  EXPECT_EQ(journal.attempt_no, 2u);
  EXPECT_EQ(journal.payload_bytes, blocks[0].payload.size() + blocks[1].payload.size() + blocks[2].payload.size());
  ASSERT_EQ(journal.events.size(), 5u);
  EXPECT_EQ(journal.events[0].kind, StreamEventKind::TextDelta);
  EXPECT_EQ(journal.events[0].seq_start, 1u);
  EXPECT_EQ(journal.events[0].seq, 2u);
  EXPECT_EQ(journal.events[0].content, "Hel");
  EXPECT_EQ(journal.events[1].kind, StreamEventKind::ThinkingDelta);
  EXPECT_EQ(journal.events[2].kind, StreamEventKind::ToolCall);
  EXPECT_EQ(journal.events[2].call_id, "c1");
  EXPECT_EQ(journal.events[2].name, "read_file");
  EXPECT_EQ(journal.events[2].arguments, R"({"path":"a.txt"})");
  EXPECT_TRUE(journal.events[2].replay_safe);
  EXPECT_EQ(journal.events[3].kind, StreamEventKind::ToolResult);
  EXPECT_EQ(journal.events[3].result, "file text");
  EXPECT_EQ(journal.events[3].duration_ms, 12);
  EXPECT_EQ(journal.events[3].tool_metadata, R"({"lines":3})");
  EXPECT_EQ(journal.events[4].attempt_no, 2u);
  EXPECT_EQ(journal.events[4].content, "lo");
}

TEST_F(JournalTest, DecodeStopsAtADamagedBlockOrAGapAndKeepsWhatCameBefore) {
  append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "a"), text_event(2, "b"), text_event(3, "c")}));
  append_journal_batch(*db, batch_of(run, 1, 1, {text_event(4, "d"), text_event(5, "e")}));
  append_journal_batch(*db, batch_of(run, 1, 2, {text_event(6, "f")}));
  const std::vector<StreamJournalBlock> intact = load_stream_journal_blocks(*db, run);

  // A stored payload rewritten with a matching checksum: only the content checks can tell.
  auto resealed = [&](std::string payload) {
    std::vector<StreamJournalBlock> blocks = intact;
    blocks[1].payload = std::move(payload);
    blocks[1].checksum = journal_checksum(blocks[1].payload);
    return blocks;
  };
  std::vector<StreamJournalBlock> gap = intact;
  gap.erase(gap.begin() + 1);

  struct Case {
    const char* name;
    std::vector<StreamJournalBlock> blocks;
    const char* note;
  };
  const Case cases[] = {
      {"gap", gap, "journal sequence gap run=run-1 after_seq=3 next_seq=6"},
      {"not events", resealed(R"({"seq":5})"), "journal payload invalid run=run-1 seq=4 error=invalid type: map"},
      {"events off the range", resealed(encode_journal_payload({text_event(4, "d")})),
       "journal payload range mismatch run=run-1 seq=4..5"},
      {"events with a hole", resealed(encode_journal_payload({text_event(4, "d"), merged_text(6, 5, "e")})),
       "journal payload range mismatch run=run-1 seq=4..5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedJournal journal = decode_journal_events(run, c.blocks);
    ASSERT_TRUE(journal.truncation_note.has_value());
    EXPECT_THAT(*journal.truncation_note, ::testing::StartsWith(c.note));
    EXPECT_EQ(journal.durable_seq, 3u);
    EXPECT_EQ(journal.events.size(), 3u);
  }
}

TEST_F(JournalTest, DecodeDetectsATornBlockInTheTable) {
  append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "a")}));
  append_journal_batch(*db, batch_of(run, 1, 1, {text_event(2, "bbbb"), text_event(3, "c")}));
  // One byte of the stored payload changed behind the journal's back.
  exec("UPDATE chat_stream_journal SET payload = replace(CAST(payload AS TEXT), 'bbbb', 'bbbx') WHERE block_no = 1");

  const DecodedJournal journal = decode_journal_events(run, load_stream_journal_blocks(*db, run));
  EXPECT_EQ(journal.truncation_note, "journal checksum mismatch run=run-1 seq=2..3");
  EXPECT_EQ(journal.durable_seq, 1u);
  ASSERT_EQ(journal.events.size(), 1u);
  EXPECT_EQ(journal.events[0].content, "a");

  auto w = db->lock_writer();
  EXPECT_EQ(error_of([&] { ov::sqlite::in_transaction(w.db(), [&] { materialize_stream_journal(w.db(), run, 1, session, 3); }); }),
            "journal checksum mismatch for run run-1 at seq 2");
}

// The rows a materialisation left for the run, one text per row.
std::vector<std::string> run_rows(SessionDB& db) {
  auto w = db.lock_writer();
  SQLite::Statement st(w.db(),
                       "SELECT logical_block_seq, role, content, COALESCE(tool_call_id, ''), COALESCE(tool_result, '-'), "
                       "COALESCE(tool_duration_ms, -1), COALESCE(tool_metadata, '-'), COALESCE(stream_status, '-'), "
                       "COALESCE(source, '-') FROM messages WHERE persistence_run_id = 'run-1' ORDER BY logical_block_seq");
  std::vector<std::string> rows;
  while (st.executeStep()) {
    std::string row;
    for (int i = 0; i < st.getColumnCount(); ++i) {
      if (i > 0) row += '|';
      row += st.getColumn(i).getString();
    }
    rows.push_back(row);
  }
  return rows;
}

TEST_F(JournalTest, MaterializeRebuildsBlocksToolsAndEventsOnce) {
  append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "Hel"), text_event(2, "lo"), other_event(3, "model_fallback"),
                                                 text_event(4, "!"), thinking_event(5, "hmm")}));
  append_journal_batch(*db, batch_of(run, 1, 1, {tool_call_event(6, "c1"), other_event(7, "usage"), tool_result_event(8, "c1")}));
  append_journal_batch(*db, batch_of(run, 1, 2, {text_event(9, "trailing")}));

  auto materialize = [&](std::uint64_t through) {
    auto w = db->lock_writer();
    ov::sqlite::in_transaction(w.db(), [&] { materialize_stream_journal(w.db(), run, 1, session, through); });
  };
  materialize(9);
  const std::vector<std::string> expected = {
      "1|text_block|Hello!||-|-1|-|completed|desktop",
      R"(3|event|{"model":"m","type":"model_fallback"}||-|-1|-|-|desktop)",
      "5|thinking_block|hmm||-|-1|-|completed|desktop",
      R"(6|tool||c1|file text|12|{"lines":3}|completed|desktop)",
  };
  EXPECT_EQ(run_rows(*db), expected);
  const std::string first = dump("messages");
  materialize(9);
  EXPECT_EQ(dump("messages"), first);

  // A bound inside the second block leaves it out.
  exec("DELETE FROM messages");
  materialize(7);
  EXPECT_EQ(run_rows(*db), (std::vector<std::string>{expected[0], expected[1], expected[2]}));
}

TEST_F(JournalTest, MaterializeRefusesAResultWithoutItsCall) {
  append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "a"), tool_result_event(2, "nobody")}));
  auto w = db->lock_writer();
  EXPECT_EQ(error_of([&] { ov::sqlite::in_transaction(w.db(), [&] { materialize_stream_journal(w.db(), run, 1, session, 2); }); }),
            "tool_result has no durable tool_call");
}


// Projection of one attempt, in one transaction on the writer as its callers run it.
class ProjectionTest : public JournalTest {
 protected:
  // Returns the error ("" on success); `changes` takes the rows the call changed.
  std::string project(std::uint32_t attempt, std::optional<std::uint64_t> bound = std::nullopt) {
    auto w = db->lock_writer();
    const int before = w.db().getTotalChanges();
    std::string error = error_of([&] {
      ov::sqlite::in_transaction(
          w.db(), [&] { project_stream_attempt(w.db(), run, attempt, session, "desktop", bound); },
          ov::sqlite::TransactionMode::Immediate);
    });
    changes = w.db().getTotalChanges() - before;
    return error;
  }

  // A block stored behind the journal's back, with a checksum over its payload.
  void raw_block(std::uint32_t attempt, std::uint32_t block, std::uint64_t first, std::uint64_t last,
                 const std::vector<JournalEvent>& events) {
    const std::string payload = encode_journal_payload(events);
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(),
                         "INSERT INTO chat_stream_journal (run_id, attempt_no, block_no, seq_start, seq_end, checksum, "
                         "payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 't')");
    st.bind(1, run);
    st.bind(2, static_cast<std::int64_t>(attempt));
    st.bind(3, static_cast<std::int64_t>(block));
    st.bind(4, static_cast<std::int64_t>(first));
    st.bind(5, static_cast<std::int64_t>(last));
    st.bind(6, journal_checksum(payload));
    st.bind(7, payload);
    st.exec();
  }

  // "seq|role|content|call|arguments|result|duration|is_error|metadata|attachments|status|source" of
  // the run's rows.
  std::vector<std::string> rows() {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(),
                         "SELECT logical_block_seq, role, content, COALESCE(tool_call_id, '-'), "
                         "COALESCE(tool_arguments, '-'), COALESCE(tool_result, '-'), COALESCE(tool_duration_ms, '-'), "
                         "COALESCE(is_error, '-'), COALESCE(tool_metadata, '-'), COALESCE(attachments_meta, '-'), "
                         "COALESCE(stream_status, '-'), COALESCE(source, '-') FROM messages "
                         "WHERE persistence_run_id = 'run-1' ORDER BY logical_block_seq");
    std::vector<std::string> out;
    while (st.executeStep()) {
      std::string row;
      for (int i = 0; i < st.getColumnCount(); ++i) {
        if (i > 0) row += '|';
        row += st.getColumn(i).getString();
      }
      out.push_back(row);
    }
    return out;
  }

  int changes = 0;
};

TEST_F(ProjectionTest, AnAttemptBecomesKeyedRowsAndProjectingAgainWritesNothing) {
  append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "Hel"), other_event(2, "model_fallback"),
                                                 text_event(3, "lo"), thinking_event(4, "hm")}));
  append_journal_batch(
      *db, batch_of(run, 1, 1,
                    {thinking_event(5, "m"),
                     // A delta without content opens a text block that stays empty: no row.
                     {.seq = 6, .event = R"({"type":"text_delta"})"}, tool_call_event(7, "c1"),
                     {.seq = 8, .event = R"({"arguments":"{\"path\":\"b.txt\"}","call_id":"c1","type":"tool_call_args_rewritten"})"},
                     {.seq = 9, .event = R"({"call_id":"nobody","effective_arguments":"x","type":"tool_call_args_rewritten"})"},
                     other_event(10, "usage"),
                     {.seq = 11, .event = R"({"call_id":"c1","duration_ms":12,"is_error":true,"media_items":[{"id":"m1"}],)"
                                          R"("result":"file text","tool_metadata":{"lines":3},"type":"tool_result"})"}}));
  append_journal_batch(*db, batch_of(run, 1, 2, {text_event(12, "trail"), merged_text(13, 14, "ing")}));

  const std::string text_row = "1|text_block|Hello|-|-|-|-|-|-|-|completed|desktop";
  const std::string event_row = R"(2|event|{"model":"m","type":"model_fallback"}|-|-|-|-|-|-|-|-|desktop)";
  // Up to 4: the thinking block so far.
  EXPECT_EQ(project(1, 4), "");
  EXPECT_EQ(rows(), (std::vector<std::string>{text_row, event_row, "4|thinking_block|hm|-|-|-|-|-|-|-|completed|desktop"}));

  // The whole attempt: the thinking block grows in place, the tool row is completed, and the
  // trailing text is left to the caller.
  EXPECT_EQ(project(1), "");
  const std::vector<std::string> expected = {
      text_row, event_row, "4|thinking_block|hmm|-|-|-|-|-|-|-|completed|desktop",
      R"(7|tool||c1|{"path":"b.txt"}|file text|12|1|{"lines":3}|{"tool_media_items":[{"id":"m1"}]}|completed|desktop)"};
  EXPECT_EQ(rows(), expected);

  const std::string once = dump("messages");
  for (const std::optional<std::uint64_t> bound : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(11)}) {
    EXPECT_EQ(project(1, bound), "");
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(dump("messages"), once);
  }
}

TEST_F(ProjectionTest, EveryBlockIsVerifiedBeforeAnyRowIsWritten) {
  append_journal_batch(*db, batch_of(run, 1, 0, {text_event(1, "a"), thinking_event(2, "b")}));
  append_journal_batch(*db, batch_of(run, 1, 1, {thinking_event(3, "cccc")}));
  insert_stream_attempt(*db, run, 2, "provider", "model", "chat_completions");  // after durable 3

  const std::string tear = "UPDATE chat_stream_journal SET payload = replace(CAST(payload AS TEXT), 'cccc', 'cccx') "
                           "WHERE block_no = 1";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string repair;
    std::uint32_t attempt;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"torn payload", [&] { exec(tear); },
       "UPDATE chat_stream_journal SET payload = replace(CAST(payload AS TEXT), 'cccx', 'cccc') WHERE block_no = 1", 1,
       "journal checksum mismatch for run run-1 at seq 3"},
      {"attempt 2 restarting at 1", [&] { raw_block(2, 0, 1, 1, {thinking_event(1, "x")}); },
       "DELETE FROM chat_stream_journal WHERE attempt_no = 2", 2, "journal gap for run run-1: 3 -> 1"},
      {"declared range wider than the events", [&] { raw_block(2, 0, 4, 5, {thinking_event(4, "x")}); },
       "DELETE FROM chat_stream_journal WHERE attempt_no = 2", 2, "journal payload range mismatch for run run-1"},
      // Fails after rows were written: they go with the rollback.
      {"result without its call", [&] { raw_block(2, 0, 4, 5, {thinking_event(4, "x"), tool_result_event(5, "nobody")}); },
       "DELETE FROM chat_stream_journal WHERE attempt_no = 2", 2, "tool_result has no durable tool_call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(project(c.attempt), c.error);
    EXPECT_EQ(dump("messages"), "");
    exec(c.repair);
  }

  // A bound below the torn block leaves it unread: the blocks before it are projected.
  exec(tear);
  EXPECT_EQ(project(1, 2), "");
  EXPECT_EQ(rows(), (std::vector<std::string>{"1|text_block|a|-|-|-|-|-|-|-|completed|desktop",
                                              "2|thinking_block|b|-|-|-|-|-|-|-|completed|desktop"}));
  // An attempt without blocks projects nothing.
  EXPECT_EQ(project(7), "");
  EXPECT_EQ(changes, 0);
}

TEST_F(ProjectionTest, TypedSnapshotRowsOfARunAndSessionAreFlaggedForCleanup) {
  exec("INSERT INTO chat_stream_typed_snapshots (run_id, session_id, snapshot_name, cleanup_pending, created_at) VALUES "
       "('run-1', '" + session + "', 'a', 0, 't'), ('run-1', '" + session + "', 'b', 0, 't'), "
       "('run-1', 'other-session', 'c', 0, 't'), ('run-2', '" + session + "', 'd', 0, 't')");
  auto w = db->lock_writer();
  EXPECT_EQ(mark_typed_snapshots_cleanup_pending(w.db(), "run-1", session), 2u);
  EXPECT_EQ(mark_typed_snapshots_cleanup_pending(w.db(), "run-unknown", session), 0u);
  SQLite::Statement st(w.db(), "SELECT group_concat(snapshot_name || cleanup_pending, ' ') FROM "
                               "(SELECT * FROM chat_stream_typed_snapshots ORDER BY snapshot_name)");
  st.executeStep();
  EXPECT_EQ(st.getColumn(0).getString(), "a1 b1 c0 d0");
}

}  // namespace
}  // namespace ov::core::session::testing
