// ov/core/session/assistant_commit.hpp: the single transaction that makes a finished turn
// permanent, and the end of a stream run whose durable stream could not be set up.
//
// When a turn's reply is complete and its stream is durable up to the final sequence number,
// the turn executor commits everything at once: the journalled blocks of the committing
// attempt become message rows, the final assistant message is stored, a trailing placeholder
// goes, the session context advances by one revision, the turn row completes, the usage row
// and the compaction-recovery change land, the request plans settle and the attempt and the
// run end. Either all of it happens or none of it:
//
//   AssistantTurnCommit commit{.session_id = s, .context_json = context,
//                              .persistence_run_id = run, .attempt_no = 1, .turn_id = turn,
//                              .expected_context_revision = revision, .final_seq = 42,
//                              .final_assistant_message = reply};
//   AssistantCommitReceipt receipt = commit_assistant_turn(*db, commit);
//   commit_assistant_turn(*db, commit);  // the same receipt from the stored rows, nothing written
//
//   fail_stream_run(*db, run, "concurrent_stream", "another durability coordinator is already active");
//
// Both block on the database (asynchronous callers run them through run_blocking) and throw
// ov::Error; every failure rolls the whole transaction back.
// Thread safety: any thread; each takes the store's writer itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/session/interrupted_commit.hpp"
#include "ov/core/session/messages.hpp"
#include "ov/core/session/request_plan_settlement.hpp"

namespace ov::core::session {

class SessionDB;

// The usage row of a committed turn (one row of `model_usage_events`).
struct TurnUsageRecord {
  std::optional<std::string> request_key;  // absent: "message:<assistant message id>"
  std::optional<std::string> timestamp;    // absent: the commit time
  std::string kind;                        // blank (white space only): no row is written
  std::string operation;
  std::string source;
  std::string provider_id;
  std::string provider_name;
  std::string model_id;
  std::string agent_id;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> context_input_tokens;
  std::optional<std::uint64_t> fresh_input_tokens;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> ttft_ms;
  bool success = true;
  std::optional<std::string> error;
  std::optional<std::string> metadata_json;  // compact JSON text, stored as given
};

// What commit_assistant_turn makes permanent.
struct AssistantTurnCommit {
  std::string session_id;
  std::string context_json;                       // the session's new conversation context
  std::optional<std::string> persistence_run_id;  // absent: the turn streamed without durability
  std::uint32_t attempt_no = 0;                   // the provider attempt committed; 0: none
  std::optional<std::string> turn_id;             // the `chat_turns` row, when the turn has one
  std::int64_t expected_context_revision = 0;     // the revision the new context was built on
  std::int64_t final_seq = 0;                     // the turn's last stream sequence number
  CompactionRecoveryChange compaction_recovery = CompactionRecoveryChange::Keep;
  NewMessage final_assistant_message;
  std::optional<std::int64_t> placeholder_message_id;  // a trailing placeholder the reply replaces
  std::optional<TurnUsageRecord> usage;
  // How the turn's main request ended, handed to the request plan settlement.
  MainRequestPlanSettlement main_request;
};

struct AssistantCommitReceipt {
  PersistenceStatus persistence_status = PersistenceStatus::Committed;  // always Committed
  std::int64_t assistant_message_id = 0;
  std::int64_t context_revision = 0;  // the session's revision after the commit
  std::uint64_t durable_seq = 0;
  friend bool operator==(const AssistantCommitReceipt&, const AssistantCommitReceipt&) = default;
};

// Commits a finished turn in one write transaction, begun IMMEDIATE so that a second
// process writing the same database makes it wait for the write lock at its start instead
// of failing after it has read. With a persistence run:
//   - attempt 0 fails at once ("persistent assistant commit requires a Provider attempt");
//   - the run must belong to the session ("persistence run belongs to another session") and
//     still run ("persistence run is not active for this commit"); a run already committed
//     answers from the stored rows (its last assistant message, the current revision, its
//     durable sequence) after settling its plans again, and writes nothing else;
//   - the run's durable sequence must equal the final one ("final durability barrier
//     incomplete: durable=D, final=F");
//   - the attempt's journal is projected into message rows, the attempt ends "succeeded" and
//     the run "committed" with every watermark at the final sequence ("successful attempt
//     update affected N rows", "successful run update affected N rows").
// In every case: the final message is inserted idempotently at logical block final + 1; the
// placeholder must go ("trailing placeholder delete affected N rows"); the context is written
// only over `expected_context_revision` ("context revision conflict for session S"); the turn
// row completes ("chat turn completion affected N rows"); a usage record of a run writes one
// row; the compaction change applies; the plans settle. After the commit the session's unread
// change is announced. Also the research guard's refusals, the projection's, the settlement's
// and SQLite's errors ("Query returned no rows" for an unknown run).
AssistantCommitReceipt commit_assistant_turn(SessionDB& db, const AssistantTurnCommit& commit);

// Ends a running run that has no attempt yet as "failed" with `message` as its error, and its
// turn (when not yet final) with `code` as interrupt reason: the stream coordinator's fixed
// pairs ("concurrent_stream", "writer_start_failed", "manual_retry_resolution_failed").
// Errors are interrupt_stream_run's ("interrupt run update affected 0 rows" for a run that is
// not running).
void fail_stream_run(SessionDB& db, std::string_view run_id, std::string_view code, std::string_view message);

}  // namespace ov::core::session
