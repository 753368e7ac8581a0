// ov/core/chat_engine/turn_admission.hpp: what a chat turn carries through admission — the
// request a caller builds, the one-shot capabilities inside it, the error of a refused or
// failed turn, and the admitted parameters that the agent turn executor receives.
//
// Every caller of a chat turn builds a TurnRequest, hands it to TurnKernel::admit
// (turn_kernel.hpp) and passes the AdmittedTurnParams once to TurnKernel::run_admitted:
//
//   TurnRequest request = build_turn_request(submission, lease_provider_credentials(), ChatSource::Cron);
//   request.db = db;
//   AdmittedTurnParams params = kernel.admit(std::move(request));   // throws ChatTurnError
//   AgentTurnOutcome outcome = kernel.run_admitted(std::move(params));
//
// The three one-shot slots of a request (the model selection, the interactive admission and
// the source proof) are emptied by the admission that takes them, so one capability serves
// one admission only.
// Thread safety: plain values, owned by the task that admits the turn. The interactive lease
// and the database handle are shared objects with their own rules.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/config/model_selection.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/core/session/turn_source.hpp"
#include "ov/core/session/turns.hpp"
#include "ov/core/session/user_turn_persistence.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core::chat_engine {

// ---------------------------------------------------------------------------------------
// The error of a turn

// What went wrong, in this order (the numbers are stored and compared).
enum class ChatTurnErrorKind : std::uint8_t {
  Provider = 0,  // the model provider failed
  Blocked = 1,   // the request may not be sent (sub_kind says why)
  Stopped = 2,   // the user stopped the turn
  Rejected = 3,  // admission or the turn kernel refused the turn
  Panicked = 4,  // the agent runtime failed unexpectedly
};
// "provider", "blocked", "stopped", "rejected", "panicked".
std::string_view to_string(ChatTurnErrorKind kind) noexcept;

// The sub-kind that stands for "none"; admission always writes it.
inline constexpr std::uint8_t kChatTurnNoSubKind = 14;

// The markers a turn error may carry besides its kind.
struct ChatTurnMarkers {
  bool codex_only = false;  // every model of the turn's chain is served by a "codex" provider
  bool mismatch = false;    // the request contradicts what the session or its proof allows
  bool busy = false;        // another turn holds the session's stream
};

// A refused or failed turn. what() is the message; code() is to_string(kind()).
class ChatTurnError : public ov::CodedError {
 public:
  ChatTurnError(ChatTurnErrorKind kind, const std::string& message, ChatTurnMarkers markers = {},
                std::uint8_t sub_kind = kChatTurnNoSubKind);

  ChatTurnErrorKind kind() const noexcept { return kind_; }
  std::uint8_t sub_kind() const noexcept { return sub_kind_; }
  const ChatTurnMarkers& markers() const noexcept { return markers_; }
  bool codex_only() const noexcept { return markers_.codex_only; }
  bool mismatch() const noexcept { return markers_.mismatch; }
  bool busy() const noexcept { return markers_.busy; }
  void set_codex_only(bool value) noexcept { markers_.codex_only = value; }

 private:
  ChatTurnErrorKind kind_;
  std::uint8_t sub_kind_;
  ChatTurnMarkers markers_;
};

// A `rejected` error with `message`.
ChatTurnError rejected_turn(const std::string& message, ChatTurnMarkers markers = {});
// A failed database step as a `rejected` error carrying the failure's text and no marker; a
// ChatTurnError passes through unchanged.
ChatTurnError rejected_from(const std::exception& failure);

// ---------------------------------------------------------------------------------------
// The model-selection capability and the provider credential lease

// The chain is resolved from the routing snapshot, preferring `preference` (a model reference
// "provider::model"); `strict` makes an unusable preference a refusal instead of a hint.
struct ConfiguredModelSelection {
  std::optional<std::string> preference;
  bool strict = false;
  friend bool operator==(const ConfiguredModelSelection&, const ConfiguredModelSelection&) = default;
};

// A complete chain supplied by an evaluation harness, used as it is.
struct IsolatedModelChain {
  std::vector<ActiveModel> chain;
  friend bool operator==(const IsolatedModelChain&, const IsolatedModelChain&) = default;
};

using TurnModelSelection = std::variant<ConfiguredModelSelection, IsolatedModelChain>;

// The provider list (credentials included) copied from one configuration snapshot, the
// snapshot itself and the BLAKE3 digest of the copy's JSON text. All zeros: no revision.
struct ProviderCredentialLease {
  std::vector<ProviderConfig> providers;
  ConfigSnapshot snapshot;
  ProviderListDigest config_revision{};
};

// ---------------------------------------------------------------------------------------
// Proofs and registrations

// The window a desktop turn was started from and the client's identity of its request, as
// the chat turn row stores them. The two ids come together or not at all.
struct UiChatDispatch {
  std::optional<session::ChatUiSurface> surface;
  std::optional<std::string> client_request_id;
  std::optional<std::string> request_fingerprint;
  friend bool operator==(const UiChatDispatch&, const UiChatDispatch&) = default;
};

// The claim an interactive surface holds on the session's running-turn entry for a turn: the
// entry's claim id (session::claim_active_turn), compared with the live entry's.
using InteractiveLease = std::string;

// The proof with which a desktop or HTTP surface hands an accepted submission to admission.
struct InteractiveAdmission {
  std::string session_id;
  std::string turn_id;  // the visible turn id the surface showed
  ChatSource source = ChatSource::Desktop;
  bool edit = false;        // replace the session's latest user turn instead of adding one
  bool no_message = false;  // the submission has no user message
  // Written as the user message row; admission sets its `source` to the turn's source text.
  session::NewSessionMessage message;
  std::optional<std::string> queued_request_id;  // a queued message dispatched into this turn
  std::optional<std::string> bootstrap_id;       // a project bootstrap started for it
  bool session_created = false;  // the session was created for this submission
  bool stop_cleanup = false;     // a stopped empty session is deleted
  std::optional<UiChatDispatch> ui_chat_dispatch;
  // Defined by the interactive surface and read by the turn body; admission only moves it.
  std::optional<ov::json::Value> further;
};

// The origin of a restricted turn. Admission of these proofs is not built yet: a request
// carrying one is refused rather than admitted unchecked.
struct ImViewProof {
  std::string turn_id;
};
struct ChannelLineageProof {
  std::string channel_id;
  std::string account_id;
  std::string chat_id;
};
struct AssistantExecutionProof {
  std::string item_id;
  std::string root_turn_id;
  std::string parent_session_id;
  std::vector<std::pair<std::string, std::string>> owned_sources;  // (source_kind, source_id)
  std::int64_t item_revision = 0;
  bool is_subtask = false;
  std::uint8_t binding_kind = 0;
  bool unavailable = false;
  std::uint8_t im_flag = 0;
};
struct ResearchExecutionProof {
  std::string run_id;
};
using TurnSourceProof = std::variant<ImViewProof, ChannelLineageProof, AssistantExecutionProof, ResearchExecutionProof>;

// The stream identity admission fixed for a turn: the claimed stream id, then the persisted
// run registration (its `run_id` is the stream run id; `persistent` false for an incognito
// session, whose run has no row).
struct TurnStreamRegistration {
  std::string stream_id;
  session::PersistenceRun run;
  std::optional<std::int64_t> message_id;  // the user message persisted with the run
};

// Extra instructions for the turn: a main text and further sections.
struct RunInstructions {
  std::optional<std::string> text;
  std::vector<std::string> sections;
  std::uint8_t kind = 0;

  // Appends to the main text (creating it), with no separator.
  void append_text(std::string_view more);
  // Adds a section unless it is blank.
  void add_section(std::string section);
};

// The chat binding a channel turn came through.
struct ChannelOrigin {
  std::string channel_id;
  std::string account_id;
  std::string chat_id;
  bool group = false;
};

// Receives the JSON text of a client event ("session_created", "turn_started").
using ClientEventSink = std::function<void(const std::string& event_json)>;

// ---------------------------------------------------------------------------------------
// The request

struct TurnRequest {
  std::string session_id;
  std::string agent_id;
  ChatSource source = ChatSource::Desktop;
  // The turn id fixed before admission (the visible id of an interactive turn).
  std::optional<std::string> turn_id;

  // The turn's model chain, primary first; fixed by admission.
  std::vector<ActiveModel> model_chain;
  ProviderCredentialLease credential_lease;

  std::vector<std::string> removed_tools;  // tools the turn loses
  std::optional<RunInstructions> run_instructions;
  std::optional<ChannelOrigin> channel_origin;
  bool auto_approve_tools = false;

  // Carried unchanged to the turn body.
  std::string message;
  std::vector<session::Attachment> typed_attachments;
  std::optional<ov::json::Value> typed_mentions;
  std::vector<std::string> skill_ceiling;
  std::optional<ov::json::Value> run_options;  // the per-run option block of the turn body
  bool run_switch = false;
  std::uint8_t restricted_run_kind = 0;  // 2: an IM view run, 3: a research run
  std::uint8_t surface = 6;              // 6: the turn body derives it from the source

  std::optional<TurnStreamRegistration> stream_registration;  // set by admission
  std::optional<UiChatDispatch> ui_chat_dispatch;
  std::optional<ov::json::Value> interactive_further;  // moved from the interactive admission

  std::shared_ptr<session::SessionDB> db;
  InteractiveLease interactive_lease;
  ClientEventSink event_sink;
  // The configuration snapshot of the lease; nullptr when the caller has none.
  ConfigSnapshot routing_snapshot;

  // One-shot slots, emptied by the admission that takes them.
  std::optional<TurnModelSelection> model_selection;
  std::optional<InteractiveAdmission> interactive_admission;
  std::optional<TurnSourceProof> source_proof;
};

// What a caller submits, before admission fixes anything.
struct ChatSubmission {
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> turn_id;
  std::string message;
  std::vector<session::Attachment> typed_attachments;
  std::optional<ov::json::Value> typed_mentions;
  std::vector<std::string> skill_ceiling;
  std::optional<ov::json::Value> run_options;
  std::optional<RunInstructions> run_instructions;
  std::optional<ChannelOrigin> channel_origin;
  bool auto_approve_tools = false;
  bool run_switch = false;
  std::uint8_t surface = 6;
  std::optional<UiChatDispatch> ui_chat_dispatch;
  std::optional<TurnModelSelection> model_selection;
};

// The request of `submission`: its fields copied, the lease's providers, revision and
// snapshot (also the routing snapshot), the selection in its slot, no interactive admission,
// no proof, no stream registration. An isolated chain is also copied as the starting chain.
TurnRequest build_turn_request(ChatSubmission submission, ProviderCredentialLease lease, ChatSource source);

// How a runner settles a failure before admission (see TurnKernel::run_sequence).
enum class TurnSettlementMode : std::uint8_t {
  FromAdmittedOnly = 0,  // desktop and http: settle from the admitted parameters only
  FromRequest = 1,       // session_tool, cron, eval and an IM view: a fallback from the request
  NoTurnIdentity = 2,    // sources that may not carry a turn id and carry none
};

// Checks the identity a request attaches, before admission (the caller has set the
// interactive admission and the proof already). Throws ChatTurnError:
//   "Restricted IM source identity does not match" (rejected, mismatch) for an IM view proof
//     on another source or turn;
//   "<source> turn cannot attach a persisted chat-turn identity" (rejected) for channel,
//     subagent, parent_injection, assistant_research and acp requests with a turn id.
TurnSettlementMode check_turn_identity_attach(const TurnRequest& request);

// ---------------------------------------------------------------------------------------
// The admitted parameters

// What abandoned-stream recovery is handed when a turn's future is dropped mid-run.
struct AbandonedStreamRun {
  std::string session_id;
  std::string stream_run_id;
  std::optional<std::string> turn_id;
  ChatSource source = ChatSource::Desktop;
  std::shared_ptr<session::SessionDB> db;
};

// Hands an abandoned stream run to recovery; must not throw. Filled by the chat engine's
// recovery at wiring time; replacing it is allowed, an empty function clears the slot.
using AbandonedStreamRecovery = std::function<void(AbandonedStreamRun run)>;
void set_abandoned_stream_recovery(AbandonedStreamRecovery recovery);

// Recovers the turn's stream run if the turn is dropped while it runs. Armed at admission;
// the runner disarms it once the executor's work has completed. Destroying it armed hands the
// run to abandoned-stream recovery (or, while none is registered, logs that the run remains
// for start-up recovery). Move-only.
class StreamRunGuard {
 public:
  StreamRunGuard(std::string session_id, std::string stream_run_id, std::optional<std::string> turn_id,
                 std::shared_ptr<session::SessionDB> db, ChatSource source);
  StreamRunGuard(StreamRunGuard&& other) noexcept;
  StreamRunGuard& operator=(StreamRunGuard&& other) noexcept;
  StreamRunGuard(const StreamRunGuard&) = delete;
  StreamRunGuard& operator=(const StreamRunGuard&) = delete;
  ~StreamRunGuard();

  const std::string& session_id() const { return session_id_; }
  const std::string& stream_run_id() const { return stream_run_id_; }
  const std::optional<std::string>& turn_id() const { return turn_id_; }
  ChatSource source() const { return source_; }
  bool armed() const { return armed_; }
  void disarm() noexcept { armed_ = false; }

 private:
  void fire() noexcept;
  std::string session_id_;
  std::string stream_run_id_;
  std::optional<std::string> turn_id_;
  std::shared_ptr<session::SessionDB> db_;
  bool armed_ = true;
  ChatSource source_ = ChatSource::Desktop;
};

// The request as admission left it (its one-shot slots empty), and, when the turn has a
// stream registration, its StreamRunGuard. Move-only.
struct AdmittedTurnParams {
  TurnRequest turn;
  std::optional<StreamRunGuard> stream_run_guard;
};

// Holds admitted parameters until they are taken, once.
class AdmittedTurnSlot {
 public:
  explicit AdmittedTurnSlot(AdmittedTurnParams params) : params_(std::move(params)) {}
  // The parameters; a second take throws ChatTurnError (rejected) "admitted turn parameters
  // were already consumed".
  AdmittedTurnParams take();
  bool taken() const { return !params_.has_value(); }

 private:
  std::optional<AdmittedTurnParams> params_;
};

}  // namespace ov::core::chat_engine
