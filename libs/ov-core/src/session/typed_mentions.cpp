#include "ov/core/session/typed_mentions.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <fmt/format.h>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/base/text.hpp"

namespace ov::core {

inline constexpr std::pair<MentionKind, std::string_view> kMentionKindNames[] = {
    {MentionKind::File, "file"},         {MentionKind::Plan, "plan"},           {MentionKind::Note, "note"},
    {MentionKind::Skill, "skill"},       {MentionKind::Plugin, "plugin"},       {MentionKind::Connector, "connector"},
    {MentionKind::Agent, "agent"},       {MentionKind::Session, "session"},
};
constexpr ov::json::EnumNames<MentionKind> json_enum_names(MentionKind) { return kMentionKindNames; }

inline constexpr std::pair<BindingOrigin, std::string_view> kBindingOriginNames[] = {
    {BindingOrigin::FirstPartyComposerGesture, "first_party_composer_gesture"},
    {BindingOrigin::ExplicitApiBinding, "explicit_api_binding"},
    {BindingOrigin::SlashCommandAst, "slash_command_ast"},
    {BindingOrigin::TransportStructuredBinding, "transport_structured_binding"},
};
constexpr ov::json::EnumNames<BindingOrigin> json_enum_names(BindingOrigin) { return kBindingOriginNames; }

std::string_view to_string(MentionKind kind) { return ov::json::enum_name(kind); }
std::string_view to_string(BindingOrigin origin) { return ov::json::enum_name(origin); }

namespace {

constexpr std::size_t kMaxTargetBytes = 2048;
constexpr std::size_t kMaxLabelBytes = 256;

bool has_space(std::string_view s) { return std::any_of(s.begin(), s.end(), is_ascii_space); }

bool is_label_text(std::string_view s) { return !s.empty() && s.find_first_of("\n\r]") == std::string_view::npos; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Control characters: C0 (below U+0020), DEL and C1 (U+0080..U+009F, encoded C2 80..C2 9F).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_char_boundary(std::string_view text, std::uint64_t index) {
  return index == text.size() || (index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80);
}

bool file_token_matches(std::string_view anchored, std::string_view target) {
  if (anchored.size() < 2 || anchored.front() != '@') return false;
  const std::string_view rest = anchored.substr(1);
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"' && rest.substr(1, rest.size() - 2) == target) {
    return true;
  }
  return rest == target && !has_space(target);
}

bool plan_token_matches(std::string_view anchored, std::string_view target) {
  const std::size_t split = target.find(":v");
  if (split == std::string_view::npos) return false;
  const std::string_view id = target.substr(0, split);
  const std::string_view version = target.substr(split + 2);
  const bool id_ok = id.size() >= 4 && id.size() <= 16 &&
                     std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  const bool version_ok = !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
  return id_ok && version_ok && anchored == "@plan:" + std::string(id) + ":v" + std::string(version);
}

// The note path a target names: the part after its first "::", without a trailing ".md" or
// ".markdown" in any ASCII case.
std::string_view note_path_of(std::string_view target) {
  const std::size_t sep = target.find("::");
  std::string_view path = sep == std::string_view::npos ? std::string_view() : target.substr(sep + 2);
  for (std::string_view ext : {std::string_view(".markdown"), std::string_view(".md")}) {
    if (path.size() >= ext.size() && iequals_ascii(path.substr(path.size() - ext.size()), ext)) {
      path.remove_suffix(ext.size());
      break;
    }
  }
  return path;
}

bool note_token_matches(std::string_view anchored, std::string_view target, std::string_view label) {
  if (anchored.size() < 4 || !anchored.starts_with("[[") || !anchored.ends_with("]]")) return false;
  const std::string_view link = anchored.substr(2, anchored.size() - 4);
  if (!is_label_text(link)) return false;
  std::string_view name = link.substr(0, link.find('|'));
  name = trim_ascii_space(name.substr(0, name.find('#')));
  return name == trim_ascii_space(label) || name == note_path_of(target);
}

bool token_matches(const MentionBindingWire& mention, std::string_view anchored) {
  switch (mention.kind) {
    case MentionKind::File:
      return file_token_matches(anchored, mention.target_id);
    case MentionKind::Plan:
      return plan_token_matches(anchored, mention.target_id);
    case MentionKind::Note:
      return note_token_matches(anchored, mention.target_id, mention.display_label);
    default:
      return mention_token_matches(anchored, to_string(mention.kind), mention.target_id);
  }
}

void check_slash_binding(const MentionBindingWire& mention, std::string_view text, const InlineAnchor& anchor) {
  if (mention.kind != MentionKind::Skill || anchor.start_utf8 != 0 || anchor.end_utf8 != text.size()) {
    throw Error("slash-command binding must anchor the complete skill command");
  }
  std::string_view rest = text.starts_with('/') ? text.substr(1) : std::string_view();
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  const std::string_view word = rest.substr(0, std::find_if(rest.begin(), rest.end(), is_ascii_space) - rest.begin());
  if (!text.starts_with('/') || word.empty()) {
    throw Error("slash skill binding is not anchored to a slash command");
  }
  if (word != mention.display_label) {
    throw Error("slash skill command name does not match its binding");
  }
}

}  // namespace

void from_json(const nlohmann::json& in, SourceAnchor& value) {
  ov::json::ObjectReader r(in, ov::json::Expecting{"internally tagged enum SourceAnchor"});
  r.allow_unknown_fields();
  std::string type;
  r.required("type", type);
  if (type == "inline") {
    InlineAnchor a;
    r.required("inputItemId", a.input_item_id);
    r.required("canonicalTextDigest", a.canonical_text_digest);
    r.required("startUtf8", a.start_utf8);
    r.required("endUtf8", a.end_utf8);
    value = std::move(a);
  } else if (type == "adjacent_content_part") {
    AdjacentContentPartAnchor a;
    r.required("inputItemId", a.input_item_id);
    r.required("partId", a.part_id);
    r.required("ordinal", a.ordinal);
    value = std::move(a);
  } else {
    constexpr std::array<std::string_view, 2> names = {"inline", "adjacent_content_part"};
    ov::json::fail_at(in, ov::json::unknown_variant_message(type, names));
  }
  r.finish();
}

void from_json(const nlohmann::json& in, MentionBindingWire& value) {
  ov::json::ObjectReader r(in, "MentionBindingWire");
  r.allow_unknown_fields();
  r.required("id", value.id);
  r.required("kind", value.kind);
  r.required("targetId", value.target_id);
  r.required("displayLabel", value.display_label);
  r.required("origin", value.origin);
  r.required("sourceAnchor", value.source_anchor);
  r.finish();
}

void from_json(const nlohmann::json& in, CanonicalUserInput& value) {
  ov::json::ObjectReader r(in, "CanonicalUserInput");
  r.allow_unknown_fields();
  r.required("inputItemId", value.input_item_id);
  r.required("canonicalizationVersion", value.canonicalization_version);
  r.required("text", value.text);
  r.required("digest", value.digest);
  r.finish();
}

void from_json(const nlohmann::json& in, IncomingTurnWire& value) {
  ov::json::ObjectReader r(in, "IncomingTurnWire");
  r.allow_unknown_fields();
  r.required("promptContractVersion", value.prompt_contract_version);
  r.required("mentionWireVersion", value.mention_wire_version);
  r.required("userInput", value.user_input);
  r.required("mentions", value.mentions);
  r.finish();
}

bool is_valid_mention_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

bool mention_token_matches(std::string_view anchored, std::string_view kind_word, std::string_view target) {
  const std::string suffix = "](#" + std::string(kind_word) + ":" + std::string(target) + ")";
  if (!anchored.starts_with("[@") || !anchored.ends_with(suffix) || anchored.size() < 2 + suffix.size()) {
    return false;
  }
  return is_label_text(anchored.substr(2, anchored.size() - 2 - suffix.size()));
}

void validate_typed_turn(std::string_view text, const IncomingTurnWire* turn) {
  if (turn != nullptr) {
    validate_incoming_turn(text, *turn);
  }
}

void validate_incoming_turn(std::string_view text, const IncomingTurnWire& turn) {
  if (turn.prompt_contract_version != 3) {
    throw Error(fmt::format("unsupported prompt contract version {}", turn.prompt_contract_version));
  }
  if (turn.mention_wire_version != 1) {
    throw Error(fmt::format("unsupported mention wire version {}", turn.mention_wire_version));
  }
  const CanonicalUserInput& input = turn.user_input;
  if (input.canonicalization_version != 1) {
    throw Error(fmt::format("unsupported user-input canonicalization version {}", input.canonicalization_version));
  }
  if (!is_valid_mention_id(input.input_item_id)) {
    throw Error("inputItemId is required");
  }
  if (input.text != text) {
    throw Error("typed mention text does not match the submitted message");
  }
  if (input.digest != "sha256:" + ov::crypto::sha256_hex(text)) {
    throw Error("typed mention text digest mismatch");
  }
  if (turn.mentions.size() > kMaxTypedMentions) {
    throw Error(fmt::format("too many typed mentions (maximum {})", kMaxTypedMentions));
  }

  std::set<std::string_view> ids;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const MentionBindingWire& mention : turn.mentions) {
    if (!is_valid_mention_id(mention.id) || !ids.insert(mention.id).second) {
      throw Error("typed mention ids must be non-empty and unique");
    }
    if (trim_ascii_space(mention.target_id).empty() || mention.target_id.size() > kMaxTargetBytes ||
        has_control_character(mention.target_id)) {
      throw Error("typed mention targetId is required");
    }
    if (mention.display_label.size() > kMaxLabelBytes) {
      throw Error("typed mention label is too large");
    }
    const auto* anchor = std::get_if<InlineAnchor>(&mention.source_anchor);
    if (anchor == nullptr) {
      throw Error("adjacent content-part mentions are not supported by this transport");
    }
    if (anchor->input_item_id != input.input_item_id || anchor->canonical_text_digest != input.digest) {
      throw Error("typed mention source anchor belongs to a different input item");
    }
    if (!(anchor->start_utf8 < anchor->end_utf8 && anchor->end_utf8 <= text.size() &&
          is_char_boundary(text, anchor->start_utf8) && is_char_boundary(text, anchor->end_utf8))) {
      throw Error("typed mention source anchor is not a valid UTF-8 range");
    }
    if (mention.origin == BindingOrigin::SlashCommandAst) {
      check_slash_binding(mention, text, *anchor);
    } else {
      const std::string_view anchored = text.substr(anchor->start_utf8, anchor->end_utf8 - anchor->start_utf8);
      if (!token_matches(mention, anchored)) {
        throw Error("typed mention token does not match its kind and target");
      }
    }
    ranges.emplace_back(anchor->start_utf8, anchor->end_utf8);
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      throw Error("typed mention source anchors overlap");
    }
  }
}

void check_typed_resource_sidecar(const session::Attachment& attachment) {
  if (!attachment.file_path) {
    throw Error("typed resource mention has no client path binding");
  }
  if (attachment.data) {
    throw Error("typed resource mention must not carry client-supplied inline data before freezing");
  }
  if (attachment.upload_id || attachment.quote_lines || attachment.quote_revealable || attachment.quote_project_root ||
      attachment.quote_worktree_root || attachment.quote_role) {
    throw Error("typed resource mention contains incompatible attachment metadata");
  }
  constexpr std::size_t kMaxSidecarPathBytes = 32768;
  const std::string& path = *attachment.file_path;
  if (path.empty() || path.size() > kMaxSidecarPathBytes || has_control_character(path)) {
    throw Error("typed resource path is empty, too long, or contains control characters");
  }
}

void validate_attachment_bindings(std::string_view text, const IncomingTurnWire* turn,
                                  const std::vector<session::Attachment>& attachments) {
  validate_typed_turn(text, turn);
  std::set<std::string_view> file_targets;
  std::set<std::string_view> plan_targets;
  if (turn != nullptr) {
    for (const MentionBindingWire& mention : turn->mentions) {
      if (mention.kind == MentionKind::File) file_targets.insert(mention.target_id);
      if (mention.kind == MentionKind::Plan) plan_targets.insert(mention.target_id);
    }
  }
  // Each sidecar must bind a distinct target of its own kind, and every target needs one: a
  // sidecar for a path nobody mentioned would let a client smuggle a file into the turn.
  std::set<std::string_view> bound_files;
  std::set<std::string_view> bound_plans;
  bool mismatch = false;
  for (const session::Attachment& attachment : attachments) {
    const bool file = attachment.source == kFileMentionSource;
    const bool plan = attachment.source == kPlanMentionSource;
    if (!file && !plan) continue;
    check_typed_resource_sidecar(attachment);
    const std::string_view path = *attachment.file_path;
    std::set<std::string_view>& targets = file ? file_targets : plan_targets;
    std::set<std::string_view>& bound = file ? bound_files : bound_plans;
    if (!targets.contains(path) || !bound.insert(path).second) mismatch = true;
  }
  if (mismatch || bound_files.size() != file_targets.size() || bound_plans.size() != plan_targets.size()) {
    throw Error("typed resource attachments do not exactly match the unique File/Plan sidecar targets");
  }
}

std::string canonical_text_fingerprint(std::string_view text) {
  const RoutingDigest digest = prompt_cache_routing_digest({text});
  return ov::crypto::hex_encode(digest).substr(0, 24);
}

}  // namespace ov::core
