#include "ov/agent_runtime/engine/turn_envelope.hpp"

#include <array>
#include <utility>

#include "ov/base/text.hpp"
#include "ov/core/agent/user_content.hpp"
#include "ov/core/session/typed_mentions.hpp"

namespace ov::agent_runtime::engine {

namespace {

constexpr std::array<std::string_view, 6> kInstructionSources = {
    "explicit_skill_mention", "explicit_slash_skill", "selected_agent",
    "selected_capability",    "selected_session",     "typed_mention_resolution",
};
constexpr std::array<std::string_view, 6> kUntrustedSources = {
    "knowledge_note", "file_attachment",           "hook_context",
    "agent_metadata", "remote_capability_metadata", "session_metadata",
};

void envelope_append_block(std::string& out, const TurnContextBlock& block) {
  const std::string_view tag = block.instruction ? "user_instruction" : "untrusted_turn_data";
  out += "\n<";
  out += tag;
  out += " source=\"";
  out += block.source;
  out += "\">\n";
  out += core::escape_xml_element_text(block.text);
  out += "\n</";
  out += tag;
  out += ">\n";
}

}  // namespace

std::string_view to_string(UserInstructionKind kind) { return kInstructionSources.at(static_cast<std::size_t>(kind)); }

std::string_view to_string(UntrustedDataKind kind) { return kUntrustedSources.at(static_cast<std::size_t>(kind)); }

TurnContextBlock user_instruction(UserInstructionKind kind, std::string text) {
  return TurnContextBlock{.instruction = true, .source = std::string(to_string(kind)), .text = std::move(text)};
}

TurnContextBlock untrusted_data(UntrustedDataKind kind, std::string text) {
  return TurnContextBlock{.instruction = false, .source = std::string(to_string(kind)), .text = std::move(text)};
}

void TurnContextBlocks::add(TurnContextBlock block) {
  if (trim_ascii_space(block.text).empty()) return;
  blocks_.push_back(std::move(block));
}

TurnContextEnvelope render_turn_envelope(const std::vector<TurnContextBlock>& blocks, std::string_view user_message) {
  TurnContextEnvelope envelope;
  if (blocks.empty()) {
    envelope.text = std::string(user_message);
  } else {
    std::string& out = envelope.text;
    out += kTurnContextOpening;
    for (const TurnContextBlock& block : blocks) envelope_append_block(out, block);
    out += "</orvo_turn_context>\n\n<current_user_request>\n";
    out += core::escape_xml_element_text(user_message);
    out += "\n</current_user_request>";
  }
  envelope.canonical_text_fingerprint = core::canonical_text_fingerprint(user_message);
  envelope.context_fingerprint = core::canonical_text_fingerprint(envelope.text);
  return envelope;
}

}  // namespace ov::agent_runtime::engine
