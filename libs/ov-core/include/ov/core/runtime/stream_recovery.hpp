// ov/core/runtime/stream_recovery.hpp: start-up recovery of the durable streaming machinery,
// and the pieces of the chat engine it rebuilds interrupted turns with.
//
// A process that crashed or shut down in the middle of a streamed turn leaves work half done:
// typed-resource snapshot files whose cleanup was pending, journal batches that only reached
// the emergency spool, stream runs still marked running, snapshot files of runs that already
// ended and spool files nobody needs. `recover_streams_at_startup` settles all of it, once, on
// the start-up path of the primary instance:
//
//   ov::core::recover_streams_at_startup(*db, /*crashed=*/true);
//
// Every step is best effort: a failure is logged (category "session") and that step or item
// is skipped; nothing is thrown and nothing is returned. A run whose recovery failed stays
// running, with its spool file, for the next start-up.
//
// Thread safety: recover_streams_at_startup runs before anything else uses the streaming
// tables; the other functions are plain and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/provider_config.hpp"
#include "ov/core/session/messages.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/session/stream_runs.hpp"

namespace ov::core {

namespace session {
class SessionDB;
}  // namespace session

// One line the recovery logs: level ("info" or "warn"), source ("context_materialization_gc",
// "stream_recovery" or "context_materialization_recovery") and the message.
struct RecoveryLogLine {
  std::string level;
  std::string source;
  std::string message;
  friend bool operator==(const RecoveryLogLine&, const RecoveryLogLine&) = default;
};
using RecoveryLog = std::function<void(const RecoveryLogLine&)>;

// Runs the five recovery steps in order: drain pending typed-resource snapshot cleanups,
// import the emergency spool into the journal, converge unfinished stream runs (status
// "recovered", interrupt reason "crash_recovery" when `crashed`, else "shutdown"), reconcile
// snapshot files of ended runs, and clean leftover spool files. Lines go to the application
// logger with category "session".
void recover_streams_at_startup(session::SessionDB& db, bool crashed);
// The same, with every line handed to `log` instead of the application logger.
void recover_streams_at_startup(session::SessionDB& db, bool crashed, const RecoveryLog& log);

// The interrupt reason of a recovered turn: "crash_recovery" or "shutdown".
std::string_view recovery_interrupt_reason(bool crashed);
// The "[系统事件]" note appended to a recovered turn's context for the model.
std::string_view recovery_history_note(bool crashed);
// The notice shown to the user in a recovered turn.
std::string_view recovery_user_notice(bool crashed);

// The request shape named by a stored provider shape: "anthropic"; "openai_chat",
// "openai-chat", "openai"; "openai_responses", "openai-responses", "responses"; "codex".
// Any other text: nothing.
std::optional<ApiType> parse_provider_shape(std::string_view text);

// The name prefix of a run's typed-resource snapshot files: "context-snapshot-run_" + the run
// id as 32 lower-case hexadecimal digits + "-". Throws ov::Error "typed-resource persistence
// owner is not a UUID" when `run_id` is not a UUID.
std::string parse_typed_resource_owner(std::string_view run_id);
// The run id (lower-case, hyphenated) a snapshot file name carries: the text between the
// prefix and the next '-' must be exactly 32 hexadecimal digits and a non-empty rest must
// follow. Nothing for any other name.
std::optional<std::string> typed_snapshot_owner_run(std::string_view snapshot_name);

// Removes one non-directory entry `relative` below the absolute directory `root`, walking
// every component of both through directory descriptors without following symbolic links (a
// link as the last component is removed itself, never its target). Throws ov::Error
// "beneath-open requires an absolute root and a non-empty normal relative path", "canonical
// beneath-open root has an invalid component", "path component contains NUL", or ov::OsError
// with the system's error (ENOENT for a missing entry, ELOOP or ENOTDIR for a link on the way).
void remove_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// Deletes the typed-resource snapshot files of a run that the run created but never
// committed: files in `<data root>/attachments/<session id>` named with the run's owner
// prefix that no intact "initial_context_committed" event (resourceSnapshotVersion 2) of the
// run's journal lists. The journal is checked strictly first (attempts numbered 1, 2, ...
// without a gap, checksums, ranges, continuity, durable watermarks); any fault throws and
// deletes nothing. Returns the number of files removed; a missing directory gives 0.
std::size_t reconcile_run_typed_snapshots(const session::StreamRunRecord& run,
                                          const std::vector<session::StreamAttemptRecord>& attempts,
                                          const std::vector<session::StreamJournalBlock>& blocks);

// Appends to the JSON array `context` the assistant and tool messages, in the shape of the
// provider API `shape` (nothing: the Anthropic shape), that the events after `checkpoint_seq`
// imply: answer and thinking text, tool calls with their results, and calls that never got a
// result answered with the error "Tool execution was interrupted". Throws ov::Error when the
// events cannot be turned into messages (an event straddling the checkpoint, invalid JSON, a
// tool call without id or seen twice, a result or rewrite without its call, a second result);
// `context` is then unchanged.
void rebuild_turn_messages_from_stream(nlohmann::json& context,
                                       const std::vector<session::DecodedStreamEvent>& events,
                                       std::uint64_t checkpoint_seq, std::optional<ApiType> shape);

// The visible answer text that follows the last tool call or thinking piece of the events.
std::string journal_assistant_text(const std::vector<session::DecodedStreamEvent>& events);
// Whether the events hold any non-empty answer or thinking text.
bool journal_has_assistant_output(const std::vector<session::DecodedStreamEvent>& events);

// A new assistant message carrying `text`, stamped now.
session::NewMessage build_assistant_text_message(std::string text);
// A new event message carrying the notice `text`, stamped now; `is_error` marks it an error.
session::NewMessage build_turn_notice_message(std::string text, bool is_error);

}  // namespace ov::core
