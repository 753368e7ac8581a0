// ov/agent_runtime/engine/typed_mentions.hpp: resolving the typed mentions of an admitted turn
// and wrapping the user's message into the turn-context envelope.
//
// A turn runs the two halves at fixed points of its set-up:
//
//   TypedMentionState state = resolve_typed_mentions(request);      // before the model chain test
//   ... stream coordinator, session prelude, SessionStart hook ...
//   TurnContextEnvelope envelope = complete_turn_context(state, finish);  // the model's message
//
// Each mention gets one resolution record (resolved, unavailable or rejected); the model is
// told about every selection that did not resolve. A broken binding, a file or plan that
// cannot be frozen and a skill that cannot be activated fail the turn before any request:
// resolve_typed_mentions throws TypedMentionError with the turn's error message.
//
// Services that are not part of this runtime yet are slots (mention providers, skills
// resolver, knowledge runtimes, sub-agent availability, the typed resource freezer). While a
// slot is empty the step behaves as that service being absent: a capability mention is
// unavailable, an agent mention is rejected, explicit skills and frozen files fail the turn,
// knowledge adds nothing. Each empty slot warns once per process.
//
// Thread safety: resolve_typed_mentions and complete_turn_context belong to the turn's task;
// the slot setters and the provider registry may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/agent_runtime/engine/turn_envelope.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/core/session/turn_source.hpp"
#include "ov/core/session/typed_mentions.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::agent_runtime::engine {

// A typed-mention failure that ends the turn; what() is the turn's error message (for example
// "Cannot freeze typed resource mentions: typed resource freezer is not wired").
class TypedMentionError : public ov::Error {
 public:
  using ov::Error::Error;
};

enum class MentionResolutionStatus : std::uint8_t { Resolved = 0, Unavailable = 1, Rejected = 2 };
// "resolved", "unavailable", "rejected".
std::string_view to_string(MentionResolutionStatus status);

// Set when a knowledge note was included only in part: read the rest with `tool`.
struct MentionContinuation {
  std::string tool;
  std::uint64_t included_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const MentionContinuation&, const MentionContinuation&) = default;
};

// How one typed mention was resolved, in mention order.
struct MentionResolution {
  std::string mention_id;
  std::string target_id;
  std::string display_label;
  core::SourceAnchor source_anchor;
  MentionResolutionStatus status = MentionResolutionStatus::Unavailable;
  core::BindingOrigin origin = core::BindingOrigin::FirstPartyComposerGesture;
  core::MentionKind kind = core::MentionKind::File;
  std::optional<MentionContinuation> continuation;
};

// One resolved agent mention.
struct SelectedAgentRecord {
  std::string agent_ref;  // "agent_ref_" + a new UUID
  std::string mention_id;
  std::string agent_id;
  std::string display_name;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string current_agent_id;
};

// One frozen file or plan published for the turn.
struct PublishedSnapshotRecord {
  std::string resource_ref;
  std::string mention_id;
  std::string target_path;
  std::string display_label;
  std::uint64_t source_bytes = 0;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string owner;
};

// What the first half reads of the admitted turn.
struct TypedMentionRequest {
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> turn_id;
  std::string message;                               // the user's message as submitted
  std::optional<ov::json::Value> typed_mentions;     // the turn's typed mention context, if any
  std::vector<core::session::Attachment> attachments;
  std::shared_ptr<core::session::SessionDB> db;
};

// Everything the typed-mention steps produce; filled by resolve_typed_mentions and completed
// by complete_turn_context.
struct TypedMentionState {
  std::optional<core::IncomingTurnWire> context;     // absent: the message has no typed mentions
  std::vector<MentionResolution> resolutions;
  std::vector<SelectedAgentRecord> selected_agents;
  std::vector<PublishedSnapshotRecord> published_snapshots;
  std::vector<core::session::Attachment> attachments;  // the turn's attachments (frozen ones replace)
  std::vector<std::string> skill_allowed_tools;
  TurnContextBlocks blocks;
  bool knowledge_injected = false;
};

// Steps before the model chain test, in order: skill workspace, attachment bindings
// ("Invalid typed resource attachment binding: " + the validator's error), conversation
// snapshots, the mention pass, freezing of file and plan targets ("Cannot freeze typed
// resource mentions: " + error), explicit skills and slash skill bindings ("Invalid typed
// mention context: " + error). Throws TypedMentionError; database steps run on the blocking
// pool. A turn without typed mentions passes with its attachments and no records.
TypedMentionState resolve_typed_mentions(const TypedMentionRequest& request);

// What the second half reads besides the state.
struct TurnContextFinish {
  std::string user_message;
  std::optional<std::string> session_start_context;  // the SessionStart hook's additional context
  std::optional<std::string> approval_bridge_context;  // taken once for the session
  bool no_hooks = false;  // the turn raises no hooks and gets no automatic recall
};

// Steps after the stream exists: hook contexts, knowledge notes and recall, the block listing
// the mentions that did not resolve, and the envelope with its two fingerprints.
TurnContextEnvelope complete_turn_context(TypedMentionState& state, const TurnContextFinish& finish);

// The JSON array of the mentions whose status is not resolved, sorted by anchor position:
// [{"mentionId","kind","displayLabel","status"}], keys in that order.
std::string unresolved_mentions_json(const std::vector<MentionResolution>& resolutions);

// ---------------------------------------------------------------------------------------
// Slots of services that live outside this runtime

// A provider of plugin or connector capabilities under one namespace.
class MentionProvider {
 public:
  virtual ~MentionProvider() = default;
  struct Capability {
    std::string namespace_name;
    std::string alias;
    std::string summary;
  };
  // The capability `local_id` names for `agent_id`, or nothing.
  virtual std::optional<Capability> resolve(core::MentionKind kind, std::string_view local_id,
                                            std::string_view agent_id) = 0;
};
// Registers `provider` under `namespace_name` once. Throws ov::Error "mention provider
// namespace cannot be empty" and "mention provider namespace already registered: <ns>".
void register_mention_provider(std::string namespace_name, std::shared_ptr<MentionProvider> provider);
// Removes every provider (tests).
void clear_mention_providers_for_testing();

// Whether the agent may use the sub-agent tool; empty while sub-agents are not wired.
using SubagentToolAvailability = std::function<bool(std::string_view agent_id)>;
void set_subagent_tool_availability(SubagentToolAvailability availability);

}  // namespace ov::agent_runtime::engine
