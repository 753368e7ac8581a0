// ov/core/session/typed_mentions.hpp: typed mentions sent with a user turn, and their proof.
//
// A client that lets the user pick files, plans, notes, skills and the like sends, with the
// turn, a typed description of each pick: its kind, its target and the byte range of the
// user's visible token for it. Before the turn is accepted, validate_typed_turn proves that
// the description matches the submitted text byte for byte:
//
//   IncomingTurnWire turn = ov::json::parse_as<IncomingTurnWire>(body);   // camelCase JSON
//   ov::core::validate_typed_turn(message_text, &turn);   // throws ov::Error with the reason
//
// Thread safety: pure functions over their arguments, any thread (the fingerprint reads the
// process-wide routing key, which is fixed once created).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::session {
struct Attachment;
}  // namespace ov::core::session

namespace ov::core {

// The most mentions one turn may carry.
inline constexpr std::size_t kMaxTypedMentions = 32;

// What a mention points at; the wire texts are "file", "plan", "note", "skill", "plugin",
// "connector", "agent", "session".
enum class MentionKind { File, Plan, Note, Skill, Plugin, Connector, Agent, Session };
std::string_view to_string(MentionKind kind);

// How the client produced the binding: "first_party_composer_gesture",
// "explicit_api_binding", "slash_command_ast", "transport_structured_binding".
enum class BindingOrigin { FirstPartyComposerGesture, ExplicitApiBinding, SlashCommandAst, TransportStructuredBinding };
std::string_view to_string(BindingOrigin origin);
// The `origin` of a typed mention as the configuration records name it: the same enum.
using MentionOrigin = BindingOrigin;

// A mention anchored in the text: bytes [start_utf8, end_utf8) of the input item's text.
// Wire: {"type":"inline","inputItemId","canonicalTextDigest","startUtf8","endUtf8"}.
struct InlineAnchor {
  std::string input_item_id;
  std::string canonical_text_digest;
  std::uint64_t start_utf8 = 0;
  std::uint64_t end_utf8 = 0;
};
// A mention anchored to another content part (refused by this transport).
// Wire: {"type":"adjacent_content_part","inputItemId","partId","ordinal"}.
struct AdjacentContentPartAnchor {
  std::string input_item_id;
  std::string part_id;
  std::uint64_t ordinal = 0;
};
using SourceAnchor = std::variant<InlineAnchor, AdjacentContentPartAnchor>;

struct MentionBindingWire {
  std::string id;
  MentionKind kind = MentionKind::File;
  std::string target_id;
  std::string display_label;
  BindingOrigin origin = BindingOrigin::FirstPartyComposerGesture;
  SourceAnchor source_anchor;
};

struct CanonicalUserInput {
  std::string input_item_id;
  std::uint64_t canonicalization_version = 0;
  std::string text;
  std::string digest;  // "sha256:" + lower-case hex SHA-256 of `text`
};

struct IncomingTurnWire {
  std::uint64_t prompt_contract_version = 0;  // must be 3
  std::uint64_t mention_wire_version = 0;     // must be 1
  CanonicalUserInput user_input;
  std::vector<MentionBindingWire> mentions;
};

// Strict readers of the camelCase wire form (throw ov::json errors).
void from_json(const nlohmann::json& in, IncomingTurnWire& value);
void from_json(const nlohmann::json& in, CanonicalUserInput& value);
void from_json(const nlohmann::json& in, MentionBindingWire& value);
void from_json(const nlohmann::json& in, SourceAnchor& value);

// 1 to 128 characters, each an ASCII letter, digit, '_' or '-'.
bool is_valid_mention_id(std::string_view id);

// Nothing to check without a typed turn (`turn` null); else validate_incoming_turn.
void validate_typed_turn(std::string_view text, const IncomingTurnWire* turn);

// Checks `turn` against the submitted `text`; throws ov::Error naming the first problem
// (for example "typed mention source anchors overlap"). Stores and logs nothing.
void validate_incoming_turn(std::string_view text, const IncomingTurnWire& turn);

// The attachment sources of typed resource sidecars: a mentioned file and a mentioned plan.
inline constexpr std::string_view kFileMentionSource = "mention";
inline constexpr std::string_view kPlanMentionSource = "plan_mention";

// Checks one sidecar attachment (source "mention" or "plan_mention") before it is frozen: a
// client path binding ("typed resource mention has no client path binding"), no inline data
// ("typed resource mention must not carry client-supplied inline data before freezing"), no
// other attachment metadata ("typed resource mention contains incompatible attachment
// metadata"), a path of 1 to 32768 bytes without control characters ("typed resource path is
// empty, too long, or contains control characters"). Throws ov::Error.
void check_typed_resource_sidecar(const session::Attachment& attachment);

// The turn's attachment bindings: validate_typed_turn, then check_typed_resource_sidecar for
// every sidecar, then exactly one file sidecar per distinct file target and one plan sidecar
// per distinct plan target ("typed resource attachments do not exactly match the unique
// File/Plan sidecar targets"; without a typed turn there must be no sidecar). Throws ov::Error.
void validate_attachment_bindings(std::string_view text, const IncomingTurnWire* turn,
                                  const std::vector<session::Attachment>& attachments);

// The first 24 lower-case hex digits of the keyed routing digest of `text`: stable for a
// data directory, not recomputable without its secret key.
std::string canonical_text_fingerprint(std::string_view text);

// Whether `anchored` is the link token "[@{label}](#{kind_word}:{target})", where the label
// is non-empty and holds no '\n', '\r' or ']'.
bool mention_token_matches(std::string_view anchored, std::string_view kind_word, std::string_view target);

}  // namespace ov::core
