#include "ov/core/chat_engine/turn_admission.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ov/base/log.hpp"

namespace ov::core::chat_engine {

std::string_view to_string(ChatTurnErrorKind kind) noexcept {
  switch (kind) {
    case ChatTurnErrorKind::Provider: return "provider";
    case ChatTurnErrorKind::Blocked: return "blocked";
    case ChatTurnErrorKind::Stopped: return "stopped";
    case ChatTurnErrorKind::Rejected: return "rejected";
    case ChatTurnErrorKind::Panicked: return "panicked";
  }
  return "rejected";
}

ChatTurnError::ChatTurnError(ChatTurnErrorKind kind, const std::string& message, ChatTurnMarkers markers,
                             std::uint8_t sub_kind)
    : CodedError(std::string(to_string(kind)), message), kind_(kind), sub_kind_(sub_kind), markers_(markers) {}

ChatTurnError rejected_turn(const std::string& message, ChatTurnMarkers markers) {
  return ChatTurnError(ChatTurnErrorKind::Rejected, message, markers);
}

ChatTurnError rejected_from(const std::exception& failure) {
  if (const auto* turn_error = dynamic_cast<const ChatTurnError*>(&failure)) return *turn_error;
  return rejected_turn(failure.what());
}

void RunInstructions::append_text(std::string_view more) {
  if (!text) text.emplace();
  text->append(more);
}

void RunInstructions::add_section(std::string section) {
  const bool blank =
      std::all_of(section.begin(), section.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  if (!blank) sections.push_back(std::move(section));
}

TurnRequest build_turn_request(ChatSubmission submission, ProviderCredentialLease lease, ChatSource source) {
  TurnRequest request;
  request.session_id = std::move(submission.session_id);
  request.agent_id = std::move(submission.agent_id);
  request.source = source;
  request.turn_id = std::move(submission.turn_id);
  request.message = std::move(submission.message);
  request.typed_attachments = std::move(submission.typed_attachments);
  request.typed_mentions = std::move(submission.typed_mentions);
  request.skill_ceiling = std::move(submission.skill_ceiling);
  request.run_options = std::move(submission.run_options);
  request.run_instructions = std::move(submission.run_instructions);
  request.channel_origin = std::move(submission.channel_origin);
  request.auto_approve_tools = submission.auto_approve_tools;
  request.run_switch = submission.run_switch;
  request.surface = submission.surface;
  request.ui_chat_dispatch = std::move(submission.ui_chat_dispatch);
  request.routing_snapshot = lease.snapshot;
  request.credential_lease = std::move(lease);
  if (submission.model_selection) {
    if (const auto* isolated = std::get_if<IsolatedModelChain>(&*submission.model_selection)) {
      request.model_chain = isolated->chain;
    }
  }
  request.model_selection = std::move(submission.model_selection);
  return request;
}

TurnSettlementMode check_turn_identity_attach(const TurnRequest& request) {
  if (request.source_proof) {
    if (const auto* im_view = std::get_if<ImViewProof>(&*request.source_proof)) {
      if (request.source == ChatSource::Channel && request.turn_id && *request.turn_id == im_view->turn_id) {
        return TurnSettlementMode::FromRequest;
      }
      throw rejected_turn("Restricted IM source identity does not match", {.mismatch = true});
    }
  }
  switch (request.source) {
    case ChatSource::Channel:
    case ChatSource::Subagent:
    case ChatSource::ParentInjection:
    case ChatSource::AssistantResearch:
    case ChatSource::Acp:
      if (request.turn_id) {
        throw rejected_turn(
            fmt::format("{} turn cannot attach a persisted chat-turn identity", chat_source_name(request.source)));
      }
      return TurnSettlementMode::NoTurnIdentity;
    case ChatSource::SessionTool:
    case ChatSource::Cron:
    case ChatSource::Eval:
      return TurnSettlementMode::FromRequest;
    case ChatSource::Desktop:
    case ChatSource::Http:
      return TurnSettlementMode::FromAdmittedOnly;
  }
  return TurnSettlementMode::FromAdmittedOnly;
}

// ---------------------------------------------------------------------------------------
// Abandoned stream runs

namespace {

struct AbandonedRecoverySlot {
  std::mutex m;
  AbandonedStreamRecovery recovery;  // guarded by m
};

AbandonedRecoverySlot& abandoned_recovery_slot() {
  static AbandonedRecoverySlot* slot = new AbandonedRecoverySlot();
  return *slot;
}

}  // namespace

void set_abandoned_stream_recovery(AbandonedStreamRecovery recovery) {
  AbandonedRecoverySlot& slot = abandoned_recovery_slot();
  std::lock_guard lock(slot.m);
  slot.recovery = std::move(recovery);
}

StreamRunGuard::StreamRunGuard(std::string session_id, std::string stream_run_id, std::optional<std::string> turn_id,
                               std::shared_ptr<session::SessionDB> db, ChatSource source)
    : session_id_(std::move(session_id)),
      stream_run_id_(std::move(stream_run_id)),
      turn_id_(std::move(turn_id)),
      db_(std::move(db)),
      source_(source) {}

StreamRunGuard::StreamRunGuard(StreamRunGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      stream_run_id_(std::move(other.stream_run_id_)),
      turn_id_(std::move(other.turn_id_)),
      db_(std::move(other.db_)),
      armed_(std::exchange(other.armed_, false)),
      source_(other.source_) {}

StreamRunGuard& StreamRunGuard::operator=(StreamRunGuard&& other) noexcept {
  if (this != &other) {
    fire();
    session_id_ = std::move(other.session_id_);
    stream_run_id_ = std::move(other.stream_run_id_);
    turn_id_ = std::move(other.turn_id_);
    db_ = std::move(other.db_);
    armed_ = std::exchange(other.armed_, false);
    source_ = other.source_;
  }
  return *this;
}

StreamRunGuard::~StreamRunGuard() { fire(); }

void StreamRunGuard::fire() noexcept {
  if (!armed_) return;
  armed_ = false;
  AbandonedStreamRecovery recovery;
  {
    AbandonedRecoverySlot& slot = abandoned_recovery_slot();
    std::lock_guard lock(slot.m);
    recovery = slot.recovery;
  }
  try {
    if (recovery) {
      recovery(AbandonedStreamRun{session_id_, stream_run_id_, turn_id_, source_, db_});
      return;
    }
    // The run stays "running" in the store; start-up recovery settles it.
    OV_LOG_WARN("chat", "abandoned_stream_recovery", "run {} remains recoverable after runtime cancellation: {}",
                stream_run_id_, "abandoned-stream recovery is not registered");
  } catch (...) {
    // A destructor may not throw; the run stays for start-up recovery either way.
  }
}

AdmittedTurnParams AdmittedTurnSlot::take() {
  if (!params_) throw rejected_turn("admitted turn parameters were already consumed");
  AdmittedTurnParams params = std::move(*params_);
  params_.reset();
  return params;
}

}  // namespace ov::core::chat_engine
