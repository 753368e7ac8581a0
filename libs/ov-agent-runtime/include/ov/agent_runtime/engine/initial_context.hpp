// ov/agent_runtime/engine/initial_context.hpp: the commit of a model attempt's initial context
// and the typed-mention receipt on the stored user message.
//
// Every pass of a model attempt, after begin_attempt and before the agent is built, records
// what its request rests on as one durable stream event and waits until it is durable:
//
//   TypedMentionReceipt receipt = build_typed_mention_receipt(state, envelope);
//   InitialContextCommit commit{.sink = coordinator.get(), .db = db, .session_id = sid,
//                               .chat_turn_id = turn_id, .user_message = message,
//                               .receipt = &receipt, .attempt_no = attempt,
//                               .committed = committed_flag};
//   InitialContextOutcome done = commit_initial_context(commit);   // throws the sink's errors
//
// After the flush the resolved mentions are projected onto the user message's
// `attachments_meta` under "typed_mention_receipt"; that projection is best effort: a failure
// is logged (warn, "chat_engine", "typed_mention_receipt_projection") and the pass goes on.
//
// Thread safety: commit_initial_context belongs to the turn's task; the projection takes the
// session store's writer itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/agent_runtime/engine/typed_mentions.hpp"

namespace ov::core::chat_engine {
class TurnDurabilitySink;
}  // namespace ov::core::chat_engine

namespace ov::agent_runtime::engine {

// Where the turn's run context came from, written by name: "personal_assistant", "cron",
// "subagent", "team", "workflow", "plan", "channel", "acp", "evaluation", "cross_session",
// "managed_hook".
enum class RunContextSource : std::uint8_t {
  PersonalAssistant = 0,
  Cron = 1,
  Subagent = 2,
  Team = 3,
  Workflow = 4,
  Plan = 5,
  Channel = 6,
  Acp = 7,
  Evaluation = 8,
  CrossSession = 9,
  ManagedHook = 10,
};
std::string_view to_string(RunContextSource source);

// One file snapshot registered for the turn's typed resources.
struct FileSnapshotRecord {
  std::string content_fingerprint;
  bool durable = true;
  std::string file_name;
  std::string mime_type;
  std::string object_identity_fingerprint;
  std::string resource_ref;
  std::optional<std::string> snapshot_name;
  std::uint64_t source_bytes = 0;
  std::string target_id;
};

// One mention of the receipt.
struct ReceiptMention {
  std::string display_label;
  core::MentionKind kind = core::MentionKind::File;
  std::string mention_id;
  core::BindingOrigin origin = core::BindingOrigin::FirstPartyComposerGesture;
  std::optional<core::SourceAnchor> source_anchor;
  MentionResolutionStatus status = MentionResolutionStatus::Unavailable;
  std::string target_id;
};

// Which mentions the user typed and how each was resolved.
struct TypedMentionReceipt {
  std::string canonical_text_fingerprint;
  std::string context_fingerprint;
  std::uint32_t contract_version = 3;
  bool legacy_compatibility = false;
  std::optional<std::uint64_t> mention_wire_version = 1;
  std::vector<ReceiptMention> mentions;
};

// The receipt of a turn: one mention per resolution record, in order, and the envelope's
// fingerprints.
TypedMentionReceipt build_typed_mention_receipt(const TypedMentionState& state, const TurnContextEnvelope& envelope);

// What one initial-context commit needs.
struct InitialContextCommit {
  core::chat_engine::TurnDurabilitySink* sink = nullptr;  // required
  std::shared_ptr<core::session::SessionDB> db;           // null: no projection
  std::string session_id;
  std::optional<std::string> chat_turn_id;  // null: no projection
  std::string user_message;                 // the user's message text as submitted
  const TypedMentionReceipt* receipt = nullptr;  // required
  const std::vector<SelectedAgentRecord>* agent_bindings = nullptr;
  const std::vector<FileSnapshotRecord>* file_snapshots = nullptr;
  std::vector<std::string> skill_allowed_tools;
  std::optional<RunContextSource> run_context_source;
  std::uint32_t attempt_no = 1;  // from begin_attempt, counted from 1
  // The turn's committed flag: set once the event is durable (snapshot files then survive).
  std::shared_ptr<std::atomic<bool>> committed;
};

struct InitialContextOutcome {
  std::uint64_t durable_seq = 0;
  bool projected = false;  // the receipt was written onto the user message
};

// The "initial_context_committed" event as JSON text, keys in ascending byte order.
std::string initial_context_event_json(const InitialContextCommit& commit);

// Records the event, flushes the sink and sets the committed flag, then projects the receipt.
// Throws the sink's errors (record or flush, e.g. "durability flush timed out"); the
// projection never throws.
InitialContextOutcome commit_initial_context(const InitialContextCommit& commit);

// ---- the receipt projection

struct ReceiptProjectionEntry {
  std::string mention_id;
  std::string target_id;
  std::string display_label;
  std::string raw;
  std::uint64_t start_utf8 = 0;
  std::uint64_t end_utf8 = 0;
  MentionResolutionStatus status = MentionResolutionStatus::Resolved;
  core::BindingOrigin origin = core::BindingOrigin::FirstPartyComposerGesture;
  core::MentionKind kind = core::MentionKind::File;
};

struct ReceiptProjection {
  std::uint64_t source_journal_seq = 0;
  std::string canonical_text_fingerprint;
  std::string context_fingerprint;
  std::uint64_t mention_wire_version = 1;
  std::uint64_t prompt_contract_version = 3;
  std::uint64_t canonicalization_version = 1;
  std::vector<ReceiptProjectionEntry> entries;
};

// The projection of `receipt` over `user_message` at `durable_seq`, or nothing: a sequence of
// 0, another contract, a legacy receipt, a fingerprint that does not match the message, a span
// off character boundaries, or no resolved anchored mention.
std::optional<ReceiptProjection> build_receipt_projection(const TypedMentionReceipt& receipt,
                                                          std::string_view user_message, std::uint64_t durable_seq);

// Writes `projection` into the user message of chat turn `chat_turn_id` in one transaction on
// the writer; false when nothing was written (no such message, incognito session, changed
// content, a bad entry). Other keys of `attachments_meta` stay. Throws "typed mention receipt
// user message changed during projection" and SQLite errors (rolled back).
bool persist_receipt_projection(core::session::SessionDB& db, std::string_view chat_turn_id,
                                std::string_view session_id, const ReceiptProjection& projection);

// ---- snapshot cleanup

// Removes the turn's typed-resource snapshot files at the end of the turn unless an initial
// context commit succeeded. Only names that are one path component beginning
// "context-snapshot-run_" are removed, beneath `<data>/attachments/<session id>`; errors are
// ignored.
class TypedSnapshotCleanupGuard {
 public:
  TypedSnapshotCleanupGuard(std::string session_id, std::vector<std::string> file_names,
                            std::shared_ptr<std::atomic<bool>> committed);
  ~TypedSnapshotCleanupGuard();
  TypedSnapshotCleanupGuard(const TypedSnapshotCleanupGuard&) = delete;
  TypedSnapshotCleanupGuard& operator=(const TypedSnapshotCleanupGuard&) = delete;

 private:
  std::string session_id_;
  std::vector<std::string> file_names_;
  std::shared_ptr<std::atomic<bool>> committed_;
};

}  // namespace ov::agent_runtime::engine
