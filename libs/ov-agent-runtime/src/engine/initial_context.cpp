#include "ov/agent_runtime/engine/initial_context.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/chat_engine/turn_durability.hpp"
#include "ov/core/session/session_db.hpp"

namespace ov::agent_runtime::engine {

namespace {

// The flush reason of the initial-context commit.
constexpr std::uint8_t kFlushInitialContext = 2;

constexpr std::array<std::string_view, 11> kRunContextSourceNames = {
    "personal_assistant", "cron", "subagent",      "team",         "workflow", "plan",
    "channel",            "acp",  "evaluation", "cross_session", "managed_hook",
};

bool receipt_char_boundary(std::string_view text, std::uint64_t index) {
  return index == text.size() || (index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80);
}

bool receipt_span_ok(std::string_view text, std::uint64_t start, std::uint64_t end) {
  return start <= end && end <= text.size() && receipt_char_boundary(text, start) && receipt_char_boundary(text, end);
}

nlohmann::json receipt_anchor_json(const core::SourceAnchor& anchor) {
  if (const auto* inline_anchor = std::get_if<core::InlineAnchor>(&anchor)) {
    return {{"type", "inline"},
            {"canonicalTextDigest", inline_anchor->canonical_text_digest},
            {"endUtf8", inline_anchor->end_utf8},
            {"inputItemId", inline_anchor->input_item_id},
            {"startUtf8", inline_anchor->start_utf8}};
  }
  const auto& part = std::get<core::AdjacentContentPartAnchor>(anchor);
  return {{"type", "adjacent_content_part"},
          {"inputItemId", part.input_item_id},
          {"ordinal", part.ordinal},
          {"partId", part.part_id}};
}

// nlohmann::json keeps object keys sorted by byte order, which is the order the event, the
// receipt and the projection are written in.
nlohmann::json receipt_json(const TypedMentionReceipt& receipt) {
  nlohmann::json mentions = nlohmann::json::array();
  for (const ReceiptMention& m : receipt.mentions) {
    nlohmann::json item = {{"displayLabel", m.display_label},
                           {"kind", core::to_string(m.kind)},
                           {"mentionId", m.mention_id},
                           {"origin", core::to_string(m.origin)},
                           {"sourceAnchor", m.source_anchor ? receipt_anchor_json(*m.source_anchor) : nlohmann::json()},
                           {"status", to_string(m.status)},
                           {"targetId", m.target_id}};
    mentions.push_back(std::move(item));
  }
  return {{"canonicalTextFingerprint", receipt.canonical_text_fingerprint},
          {"contextFingerprint", receipt.context_fingerprint},
          {"contractVersion", receipt.contract_version},
          {"legacyCompatibility", receipt.legacy_compatibility},
          {"mentionWireVersion",
           receipt.mention_wire_version ? nlohmann::json(*receipt.mention_wire_version) : nlohmann::json()},
          {"mentions", std::move(mentions)}};
}

nlohmann::json projection_json(const ReceiptProjection& projection) {
  nlohmann::json mentions = nlohmann::json::array();
  for (const ReceiptProjectionEntry& e : projection.entries) {
    mentions.push_back({{"displayLabel", e.display_label},
                        {"endUtf8", e.end_utf8},
                        {"kind", core::to_string(e.kind)},
                        {"mentionId", e.mention_id},
                        {"origin", core::to_string(e.origin)},
                        {"raw", e.raw},
                        {"startUtf8", e.start_utf8},
                        {"status", to_string(e.status)},
                        {"targetId", e.target_id}});
  }
  return {{"canonicalTextFingerprint", projection.canonical_text_fingerprint},
          {"contextFingerprint", projection.context_fingerprint},
          {"mentionWireVersion", projection.mention_wire_version},
          {"mentions", std::move(mentions)},
          {"promptContractVersion", projection.prompt_contract_version},
          {"receiptVersion", 1},
          {"sourceJournalSeq", projection.source_journal_seq}};
}

// The checks the stored message must pass before the receipt is written onto it.
bool projection_matches(const ReceiptProjection& projection, std::string_view content) {
  if (projection.mention_wire_version != 1 || projection.prompt_contract_version != 3 ||
      projection.canonicalization_version != 1 || projection.source_journal_seq == 0 || projection.entries.empty() ||
      projection.entries.size() > core::kMaxTypedMentions) {
    return false;
  }
  if (core::canonical_text_fingerprint(content) != projection.canonical_text_fingerprint) return false;
  std::set<std::string_view> ids;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const ReceiptProjectionEntry& e : projection.entries) {
    if (e.status != MentionResolutionStatus::Resolved || !ids.insert(e.mention_id).second ||
        e.start_utf8 >= e.end_utf8 || !receipt_span_ok(content, e.start_utf8, e.end_utf8) ||
        content.substr(e.start_utf8, e.end_utf8 - e.start_utf8) != e.raw) {
      return false;
    }
    spans.emplace_back(e.start_utf8, e.end_utf8);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return false;
  }
  return true;
}

}  // namespace

std::string_view to_string(RunContextSource source) {
  return kRunContextSourceNames.at(static_cast<std::size_t>(source));
}

TypedMentionReceipt build_typed_mention_receipt(const TypedMentionState& state, const TurnContextEnvelope& envelope) {
  TypedMentionReceipt receipt;
  receipt.canonical_text_fingerprint = envelope.canonical_text_fingerprint;
  receipt.context_fingerprint = envelope.context_fingerprint;
  if (state.context) {
    receipt.contract_version = static_cast<std::uint32_t>(state.context->prompt_contract_version);
    receipt.mention_wire_version = state.context->mention_wire_version;
  }
  for (const MentionResolution& r : state.resolutions) {
    receipt.mentions.push_back(ReceiptMention{.display_label = r.display_label,
                                              .kind = r.kind,
                                              .mention_id = r.mention_id,
                                              .origin = r.origin,
                                              .source_anchor = r.source_anchor,
                                              .status = r.status,
                                              .target_id = r.target_id});
  }
  return receipt;
}

std::string initial_context_event_json(const InitialContextCommit& commit) {
  nlohmann::json bindings = nlohmann::json::array();
  if (commit.agent_bindings) {
    for (const SelectedAgentRecord& b : *commit.agent_bindings) {
      bindings.push_back({{"agentId", b.agent_id},
                          {"bindingRef", b.agent_ref},
                          {"displayAlias", b.display_name},
                          {"mentionId", b.mention_id},
                          {"parentSessionId", b.session_id},
                          {"parentTurnId", b.turn_id ? nlohmann::json(*b.turn_id) : nlohmann::json()},
                          {"principalAgentId", b.current_agent_id}});
    }
  }
  nlohmann::json snapshots = nlohmann::json::array();
  if (commit.file_snapshots) {
    for (const FileSnapshotRecord& s : *commit.file_snapshots) {
      nlohmann::json item = {{"contentFingerprint", s.content_fingerprint},
                             {"durable", s.durable},
                             {"fileName", s.file_name},
                             {"mimeType", s.mime_type},
                             {"objectIdentityFingerprint", s.object_identity_fingerprint},
                             {"resourceRef", s.resource_ref},
                             {"sourceBytes", s.source_bytes},
                             {"targetId", s.target_id}};
      if (s.snapshot_name) item["snapshotName"] = *s.snapshot_name;
      snapshots.push_back(std::move(item));
    }
  }
  const TypedMentionReceipt empty;
  const nlohmann::json event = {
      {"agentBindings", std::move(bindings)},
      {"attemptNo", commit.attempt_no},
      {"fileSnapshots", std::move(snapshots)},
      {"receipt", receipt_json(commit.receipt ? *commit.receipt : empty)},
      {"replayed", commit.attempt_no >= 2},
      {"resourceSnapshotVersion", 2},
      {"revision", 0},
      {"runContextSource",
       commit.run_context_source ? nlohmann::json(to_string(*commit.run_context_source)) : nlohmann::json()},
      {"skillAllowedTools", commit.skill_allowed_tools},
      {"type", "initial_context_committed"},
  };
  return event.dump();
}

InitialContextOutcome commit_initial_context(const InitialContextCommit& commit) {
  InitialContextOutcome outcome;
  commit.sink->record_stream_event(initial_context_event_json(commit));
  outcome.durable_seq = commit.sink->flush(kFlushInitialContext);
  if (commit.committed) commit.committed->store(true);

  if (!commit.receipt || !commit.db || !commit.chat_turn_id) return outcome;
  const std::optional<ReceiptProjection> projection =
      build_receipt_projection(*commit.receipt, commit.user_message, outcome.durable_seq);
  if (!projection) return outcome;
  try {
    outcome.projected = ov::run_blocking("initial_context.receipt_projection", [&] {
      return persist_receipt_projection(*commit.db, *commit.chat_turn_id, commit.session_id, *projection);
    });
  } catch (const std::exception& e) {
    OV_LOG_WARN("chat_engine", "typed_mention_receipt_projection", "failed to persist typed mention receipt: {}",
                e.what());
  }
  return outcome;
}

std::optional<ReceiptProjection> build_receipt_projection(const TypedMentionReceipt& receipt,
                                                          std::string_view user_message, std::uint64_t durable_seq) {
  if (durable_seq == 0 || receipt.contract_version != 3 || receipt.legacy_compatibility ||
      receipt.mention_wire_version != std::optional<std::uint64_t>(1) ||
      core::canonical_text_fingerprint(user_message) != receipt.canonical_text_fingerprint) {
    return std::nullopt;
  }
  ReceiptProjection projection;
  projection.source_journal_seq = durable_seq;
  projection.canonical_text_fingerprint = core::canonical_text_fingerprint(user_message);
  projection.context_fingerprint = receipt.context_fingerprint;
  for (const ReceiptMention& m : receipt.mentions) {
    if (m.status != MentionResolutionStatus::Resolved || !m.source_anchor) continue;
    const auto* anchor = std::get_if<core::InlineAnchor>(&*m.source_anchor);
    if (anchor == nullptr) continue;
    // One span off the message's character boundaries makes the whole receipt untrustworthy.
    if (!receipt_span_ok(user_message, anchor->start_utf8, anchor->end_utf8)) return std::nullopt;
    projection.entries.push_back(ReceiptProjectionEntry{
        .mention_id = m.mention_id,
        .target_id = m.target_id,
        .display_label = m.display_label,
        .raw = std::string(user_message.substr(anchor->start_utf8, anchor->end_utf8 - anchor->start_utf8)),
        .start_utf8 = anchor->start_utf8,
        .end_utf8 = anchor->end_utf8,
        .status = m.status,
        .origin = m.origin,
        .kind = m.kind});
  }
  if (projection.entries.empty()) return std::nullopt;
  return projection;
}

bool persist_receipt_projection(core::session::SessionDB& db, std::string_view chat_turn_id,
                                std::string_view session_id, const ReceiptProjection& projection) {
  auto writer = db.lock_writer();
  SQLite::Database& conn = writer.db();
  bool written = false;
  ov::sqlite::in_transaction(
      conn,
      [&] {
        SQLite::Statement read(conn,
                               "SELECT m.id, m.content, m.attachments_meta FROM chat_turns ct "
                               "JOIN sessions s ON s.id = ct.session_id "
                               "JOIN messages m ON m.id = ct.user_message_id AND m.session_id = ct.session_id "
                               "WHERE ct.id = ?1 AND ct.session_id = ?2 AND s.incognito = 0 AND m.role = 'user'");
        read.bind(1, std::string(chat_turn_id));
        read.bind(2, std::string(session_id));
        if (!read.executeStep()) return;
        const std::int64_t message_id = read.getColumn(0).getInt64();
        const std::string content = read.getColumn(1).getString();
        const std::optional<std::string> meta_text =
            read.getColumn(2).isNull() ? std::nullopt : std::optional(read.getColumn(2).getString());
        read.reset();
        if (!projection_matches(projection, content)) return;

        // Other keys keep their place; a value that is not a JSON object starts over empty.
        nlohmann::ordered_json meta = nlohmann::ordered_json::object();
        if (meta_text) {
          nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(*meta_text, nullptr, false);
          if (parsed.is_object()) meta = std::move(parsed);
        }
        meta["typed_mention_receipt"] = nlohmann::ordered_json::parse(projection_json(projection).dump());
        SQLite::Statement update(conn,
                                 "UPDATE messages SET attachments_meta = ?1 WHERE id = ?2 AND session_id = ?3 "
                                 "AND role = 'user'");
        update.bind(1, meta.dump());
        update.bind(2, message_id);
        update.bind(3, std::string(session_id));
        if (update.exec() != 1) throw ov::Error("typed mention receipt user message changed during projection");
        written = true;
      },
      ov::sqlite::TransactionMode::Immediate);
  return written;
}

TypedSnapshotCleanupGuard::TypedSnapshotCleanupGuard(std::string session_id, std::vector<std::string> file_names,
                                                     std::shared_ptr<std::atomic<bool>> committed)
    : session_id_(std::move(session_id)), file_names_(std::move(file_names)), committed_(std::move(committed)) {}

TypedSnapshotCleanupGuard::~TypedSnapshotCleanupGuard() {
  if (committed_ && committed_->load()) return;  // the committed event refers to the files
  try {
    ov::validate_path_component(session_id_, "typed-resource cleanup session id");
    const std::filesystem::path dir = ov::data_root_dir() / "attachments" / session_id_;
    for (const std::string& name : file_names_) {
      if (!name.starts_with("context-snapshot-run_")) continue;
      try {
        ov::validate_path_component(name, "typed-resource snapshot name");
      } catch (const std::exception&) {
        continue;
      }
      std::error_code ignored;
      std::filesystem::remove(dir / name, ignored);
    }
  } catch (const std::exception&) {
    // Cleanup is best effort: a snapshot left behind is settled by stream recovery.
  }
}

}  // namespace ov::agent_runtime::engine
