// User content for provider requests.

#include "ov/core/agent/user_content.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/text.hpp"
#include "ov/core/session/prompt_cache_key.hpp"

namespace ov::core {
namespace {

using session::Attachment;

constexpr std::uint64_t kUserContentMinChars = 8000;
constexpr std::uint64_t kUserContentMaxChars = 200000;
constexpr std::uint64_t kTypedLedgerReserveBytes = 262144;

constexpr std::string_view kPastedTextNote =
    "[Pasted text was saved as a session attachment. Use the read tool with this path to inspect the full content "
    "when needed.]";
constexpr std::string_view kBinaryFileNote = "[Binary file. Use tools to inspect if needed.]";
constexpr std::string_view kTypedDeferredNote =
    "[Automatic extraction was deferred to preserve the typed-resource memory ceiling. Use the continuation tool "
    "with this turn's opaque resourceRef; unsupported compressed formats remain available through bounded Base64 "
    "paging.]";
constexpr std::string_view kTypedLedgerFailedNote =
    "[Typed resource delivery was deferred because its turn memory ledger could not be validated.]";

enum class UserContentShape { Anthropic, Responses, ChatCompletions };

bool user_content_source_is(const Attachment& a, std::string_view source) { return a.source && *a.source == source; }
bool user_content_is_typed(const Attachment& a) {
  return user_content_source_is(a, "mention") || user_content_source_is(a, "plan_mention");
}
bool user_content_is_image(const Attachment& a) { return a.mime_type.starts_with("image/"); }

// One warning per unusable attachment; the error may name a private path, so only its
// fingerprint is logged.
void user_content_warn(std::string_view error) {
  ov::logging::warn("agent", "attachment", "Skipping one unavailable attachment ({})",
                    audit_fingerprint("attachment-provider-read", error).substr(0, 16));
}

// Characters are Unicode scalar values of UTF-8 text.
std::uint64_t user_content_char_count(std::string_view text) {
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// The byte offset of character `chars` (the end when the text is shorter).
std::size_t user_content_char_offset(std::string_view text, std::uint64_t chars) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) {
        return i;
      }
      ++seen;
    }
  }
  return text.size();
}

struct UserContentAttr {
  std::string_view name;
  std::string value;
};

std::string user_content_element(std::string_view tag, const std::vector<UserContentAttr>& attrs,
                                 std::string_view content) {
  std::string out = fmt::format("<{}", tag);
  for (const auto& attr : attrs) {
    out += fmt::format(" {}=\"{}\"", attr.name, escape_xml_attribute(attr.value));
  }
  out += fmt::format(">\n{}\n</{}>", content, tag);
  return out;
}

// The character budget per extracted attachment and how a long text is cut.
struct UserContentBudget {
  std::uint64_t per = 1;

  std::uint64_t reserve() const { return std::min<std::uint64_t>(per / 4, 256); }
  std::uint64_t rest() const { return std::max<std::uint64_t>(per - reserve(), 1); }
  std::uint64_t head() const { return rest() * 3 / 4; }
  std::uint64_t tail() const { return rest() - head(); }
  // Bytes charged to the typed budget for one text-like typed attachment.
  std::uint64_t typed_charge(std::string_view text) const {
    return user_content_char_count(text) <= per ? text.size() : per * 4 + 512;
  }
};

std::string user_content_text_block(const Attachment& a, std::string_view text, bool truncated,
                                    std::string_view continuation_tool, const UserContentBudget& budget) {
  const std::uint64_t chars = user_content_char_count(text);
  std::string content;
  std::uint64_t included = chars;
  std::string_view materialization = "full";
  if (chars <= budget.per) {
    content = escape_xml_element_text(text);
  } else {
    materialization = "preview";
    const std::size_t head_end = user_content_char_offset(text, budget.head());
    const std::size_t tail_start = user_content_char_offset(text, chars - budget.tail());
    included = budget.head() + budget.tail();
    content = fmt::format(
        "{}\n\n[Preview omitted {} extracted characters. Use the advertised continuation tool and the typed "
        "binding's opaque resourceRef to read the same frozen version.]\n\n{}",
        escape_xml_element_text(text.substr(0, head_end)), chars - included,
        escape_xml_element_text(text.substr(tail_start)));
  }
  return user_content_element("file",
                              {{"name", a.name},
                               {"path", a.file_path.value_or("")},
                               {"materialization", std::string(materialization)},
                               {"included_chars", std::to_string(included)},
                               {"extracted_chars", std::to_string(chars)},
                               {"extraction_truncated", truncated ? "true" : "false"},
                               {"continuation_tool", std::string(continuation_tool)}},
                              content);
}

std::string user_content_typed_deferred_block(const Attachment& a) {
  return user_content_element("file",
                              {{"name", a.name},
                               {"path", a.file_path.value_or("")},
                               {"materialization", "reference"},
                               {"continuation_tool", "read_context_resource"}},
                              kTypedDeferredNote);
}

std::string user_content_typed_ledger_failed_block(const Attachment& a) {
  return user_content_element("file", {{"name", a.name}, {"materialization", "reference"}}, kTypedLedgerFailedNote);
}

// The turn's typed ledger once set up for this call.
struct TypedLedgerSetup {
  std::shared_ptr<tools::ContextResourceTurnBudgetLedger> ledger;
  std::uint64_t headroom = 0;
  std::uint64_t budget = 0;  // typed extraction budget of this call
};

std::uint64_t typed_decoded_size(const Attachment& a) {
  if (!a.data) {
    throw ov::Error("frozen typed resource has no retained Base64 bytes");
  }
  const std::string& b64 = *a.data;
  std::size_t padding = 0;
  while (padding < b64.size() && b64[b64.size() - 1 - padding] == '=') {
    ++padding;
  }
  if (b64.size() % 4 != 0 || padding > 2) {
    throw ov::Error("frozen typed resource has malformed standard Base64 length");
  }
  return b64.size() / 4 * 3 - padding;
}

// Steps that bind the typed attachments to the turn's ledger; throws ov::Error naming the
// first broken rule.
TypedLedgerSetup setup_typed_ledger(const std::vector<Attachment>& attachments,
                                    const std::vector<tools::ContextResourceRef>& refs) {
  std::uint64_t baseline = 0;
  for (const auto& a : attachments) {
    if (!user_content_is_typed(a)) {
      continue;
    }
    tools::validate_typed_resource_names(a.name, a.mime_type);
    const std::uint64_t size = typed_decoded_size(a);
    if (size > std::numeric_limits<std::uint64_t>::max() - baseline) {
      throw ov::Error("typed resource extraction budget overflow");
    }
    baseline += size;
  }
  if (baseline > tools::kTypedResourceCeilingBytes) {
    throw ov::Error("typed resource baseline exceeds its hard memory ceiling");
  }
  TypedLedgerSetup setup;
  setup.headroom = tools::kTypedResourceCeilingBytes - baseline;
  if (refs.empty()) {
    throw ov::Error("typed attachments have no turn-scoped context resource refs");
  }
  setup.ledger = refs.front().ledger;
  for (const auto& ref : refs) {
    if (ref.ledger == nullptr || ref.ledger != setup.ledger) {
      throw ov::Error("context resources do not share one turn-owned budget ledger");
    }
  }
  if (tools::typed_refs_baseline(refs) != setup.headroom) {
    throw ov::Error("typed attachment baseline does not match its frozen resource refs");
  }
  tools::ContextMaterialization materialization;
  materialization.headroom = setup.headroom;
  for (const auto& ref : refs) {
    materialization.resource_refs.push_back(ref.resource_ref);
  }
  // The rule checks report through the result, so that a refusal does not poison the ledger.
  const std::optional<std::string> refusal =
      setup.ledger->with_state([&](tools::ContextResourceLedgerState& state) -> std::optional<std::string> {
        if (!state.initial) {
          state.initial = materialization;
        } else if (*state.initial != materialization) {
          return "initial context materialization does not match its turn budget ledger";
        }
        if (state.used > std::numeric_limits<std::uint64_t>::max() - state.reserved) {
          return "context resource turn budget accounting overflow";
        }
        const std::uint64_t taken = state.used + state.reserved;
        if (taken > setup.headroom) {
          return "context resource turn budget is exhausted";
        }
        const std::uint64_t remaining = setup.headroom - taken;
        setup.budget = remaining > kTypedLedgerReserveBytes ? remaining - kTypedLedgerReserveBytes : 0;
        return std::nullopt;
      });
  if (refusal) {
    throw ov::Error(*refusal);
  }
  return setup;
}

// Records the bytes this call charged; throws ov::Error when they no longer fit.
void settle_typed_ledger(const TypedLedgerSetup& setup, std::uint64_t charged) {
  if (setup.ledger == nullptr) {
    throw ov::Error("typed extraction ledger was not initialized");
  }
  const std::optional<std::string> refusal =
      setup.ledger->with_state([&](tools::ContextResourceLedgerState& state) -> std::optional<std::string> {
        if (state.used > std::numeric_limits<std::uint64_t>::max() - state.reserved ||
            state.used + state.reserved > std::numeric_limits<std::uint64_t>::max() - charged) {
          return "typed extraction budget accounting overflow";
        }
        if (state.used + state.reserved + charged > setup.headroom) {
          return "typed extraction materialization exceeds its turn budget";
        }
        state.used += charged;
        return std::nullopt;
      });
  if (refusal) {
    throw ov::Error(*refusal);
  }
}

// The block of one typed, non-image attachment while the ledger is set up; charges `budget`.
std::string typed_attachment_block(const Attachment& a, const UserContentBudget& chars, std::uint64_t& budget,
                                   std::vector<AttachmentExtraction::Image>& images) {
  try {
    if (budget == 0) {
      throw ov::Error("typed extraction budget is unavailable");
    }
    const std::string bytes = ov::crypto::base64_decode(a.data.value_or(""));
    if (is_text_like_attachment(a.mime_type, a.name)) {
      if (!ov::is_valid_utf8(bytes)) {
        throw ov::Error("typed resource is not UTF-8 text");
      }
      const std::uint64_t charge = chars.typed_charge(bytes);
      if (charge > budget) {
        throw ov::Error("typed extraction budget is exhausted");
      }
      budget -= charge;
      return user_content_text_block(a, bytes, false, "read_context_resource", chars);
    }
    AttachmentExtraction extraction = tools::extract_typed_resource_text(bytes, a.name, a.mime_type, budget, chars.per);
    for (auto& image : extraction.images) {
      images.push_back(std::move(image));
    }
    if (!extraction.text) {
      return user_content_element("file", {{"name", a.name}, {"path", a.file_path.value_or("")}}, kBinaryFileNote);
    }
    return user_content_text_block(a, *extraction.text, extraction.truncated, "read_context_resource", chars);
  } catch (const std::exception& e) {
    user_content_warn(e.what());
    return user_content_typed_deferred_block(a);
  }
}

nlohmann::json user_content_image_part(UserContentShape shape, std::string_view mime_type, std::string_view base64) {
  const std::string data_url = fmt::format("data:{};base64,{}", mime_type, base64);
  switch (shape) {
    case UserContentShape::Anthropic:
      return {{"type", "image"},
              {"source", {{"type", "base64"}, {"media_type", std::string(mime_type)}, {"data", std::string(base64)}}}};
    case UserContentShape::Responses:
      return {{"type", "input_image"}, {"image_url", data_url}};
    case UserContentShape::ChatCompletions:
      return {{"type", "image_url"}, {"image_url", {{"url", data_url}}}};
  }
  return nullptr;
}

nlohmann::json user_content_text_part(UserContentShape shape, std::string text) {
  return {{"type", shape == UserContentShape::Responses ? "input_text" : "text"}, {"text", std::move(text)}};
}

nlohmann::json build_shaped_user_content(UserContentShape shape, std::string_view text,
                                         const std::vector<Attachment>& attachments, std::uint64_t context_window,
                                         const std::vector<tools::ContextResourceRef>& typed_refs,
                                         const AttachmentReadScope& scope) {
  if (attachments.empty()) {
    return std::string(text);
  }
  const TypedAttachmentContext context = build_typed_attachment_context(attachments, context_window, typed_refs, scope);
  std::string full_text(text);
  full_text += context.text_suffix;

  const auto qualifies = [&](const Attachment& a) {
    return user_content_is_image(a) && (!user_content_is_typed(a) || context.typed_images_allowed);
  };
  if (std::none_of(attachments.begin(), attachments.end(), qualifies) && context.images.empty()) {
    return full_text;
  }
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& a : attachments) {
    if (!qualifies(a)) {
      continue;
    }
    try {
      parts.push_back(user_content_image_part(shape, a.mime_type, attachment_image_base64(a, scope)));
    } catch (const std::exception& e) {
      user_content_warn(e.what());
    }
  }
  for (const auto& image : context.images) {
    parts.push_back(user_content_image_part(shape, image.mime_type, image.base64));
  }
  parts.push_back(user_content_text_part(shape, std::move(full_text)));
  return parts;
}

}  // namespace

std::string escape_xml_element_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (ch == '&') {
      out += "&amp;";
    } else if (ch == '<') {
      out += "&lt;";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string escape_xml_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : escape_xml_element_text(text)) {
    if (ch == '"') {
      out += "&quot;";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string attachment_image_base64(const Attachment& attachment, const AttachmentReadScope& scope) {
  if (attachment.data) {
    return *attachment.data;
  }
  if (!attachment.file_path) {
    throw ov::Error(fmt::format("Attachment '{}' has neither data nor file_path", attachment.name));
  }
  try {
    return ov::crypto::base64_encode(read_attachment_file(*attachment.file_path, scope));
  } catch (const std::exception& e) {
    throw ov::Error(fmt::format("Failed to read attachment '{}': {}", *attachment.file_path, e.what()));
  }
}

TypedAttachmentContext build_typed_attachment_context(const std::vector<Attachment>& attachments,
                                                      std::uint64_t context_window,
                                                      const std::vector<tools::ContextResourceRef>& typed_refs,
                                                      const AttachmentReadScope& scope) {
  TypedAttachmentContext context;
  const bool has_typed = std::any_of(attachments.begin(), attachments.end(), user_content_is_typed);
  std::optional<TypedLedgerSetup> typed;
  if (has_typed) {
    try {
      typed = setup_typed_ledger(attachments, typed_refs);
    } catch (const std::exception& e) {
      user_content_warn(e.what());
    }
  }
  const bool typed_failed = has_typed && !typed;

  std::uint64_t extracted = 0;
  for (const auto& a : attachments) {
    if (user_content_source_is(a, "message_quote") || user_content_source_is(a, "quote") ||
        user_content_source_is(a, "pasted_text") || user_content_is_image(a) || !a.file_path ||
        (typed_failed && user_content_is_typed(a))) {
      continue;
    }
    ++extracted;
  }
  const std::uint64_t k = std::max<std::uint64_t>(extracted, 1);
  const std::uint64_t total = std::clamp<std::uint64_t>(context_window / 5 * 4 + (context_window % 5) * 4 / 5,
                                                        kUserContentMinChars, kUserContentMaxChars);
  const UserContentBudget chars{std::max<std::uint64_t>(total / k, 1)};

  struct Block {
    std::size_t attachment = 0;  // index of the attachment it stands for
    std::string text;
    bool typed = false;
  };
  std::vector<Block> blocks;
  std::vector<AttachmentExtraction::Image> typed_images;
  const std::uint64_t typed_budget_start = typed ? typed->budget : 0;
  std::uint64_t typed_budget = typed_budget_start;

  for (std::size_t index = 0; index < attachments.size(); ++index) {
    const Attachment& a = attachments[index];
    if (user_content_source_is(a, "message_quote")) {
      const std::string role = a.quote_role && (*a.quote_role == "user" || *a.quote_role == "assistant")
                                   ? *a.quote_role
                                   : std::string("unknown");
      blocks.push_back(
          {index, user_content_element("message_quote", {{"role", role}}, escape_xml_element_text(a.data.value_or(""))),
           false});
    } else if (user_content_source_is(a, "quote")) {
      std::vector<UserContentAttr> attrs{{"path", a.file_path.value_or(a.name)}};
      if (a.quote_lines && !a.quote_lines->empty()) {
        attrs.push_back({"lines", *a.quote_lines});
      }
      blocks.push_back(
          {index, user_content_element("file_reference", attrs, escape_xml_element_text(a.data.value_or(""))), false});
    } else if (user_content_source_is(a, "pasted_text")) {
      if (!a.file_path) {
        continue;
      }
      std::vector<UserContentAttr> attrs{{"name", a.name}, {"path", *a.file_path}, {"source", "pasted_text"}};
      if (const auto size = attachment_file_size(*a.file_path, scope)) {
        attrs.push_back({"size_bytes", std::to_string(*size)});
      }
      blocks.push_back({index, user_content_element("file", attrs, kPastedTextNote), false});
    } else if (user_content_is_typed(a)) {
      if (typed_failed) {
        blocks.push_back({index, user_content_typed_ledger_failed_block(a), true});
      } else if (!user_content_is_image(a)) {
        blocks.push_back({index, typed_attachment_block(a, chars, typed_budget, typed_images), true});
      }
    } else if (!user_content_is_image(a) && a.file_path) {
      try {
        AttachmentExtraction extraction = extract_attachment_text(*a.file_path, a.name, a.mime_type, scope);
        for (auto& image : extraction.images) {
          context.images.push_back(std::move(image));
        }
        if (!extraction.text) {
          blocks.push_back({index,
                            user_content_element("file", {{"name", a.name}, {"path", *a.file_path}}, kBinaryFileNote),
                            false});
        } else {
          blocks.push_back(
              {index, user_content_text_block(a, *extraction.text, extraction.truncated, "read", chars), false});
        }
      } catch (const std::exception& e) {
        user_content_warn(fmt::format("Failed to read attachment '{}': {}", *a.file_path, e.what()));
      }
    }
  }

  bool typed_ok = !typed_failed;
  if (typed) {
    try {
      settle_typed_ledger(*typed, typed_budget_start - typed_budget);
    } catch (const std::exception& e) {
      user_content_warn(e.what());
      typed_ok = false;
      typed_images.clear();
      // Typed blocks are dropped again; every typed attachment gets the ledger-failure
      // reference at its place.
      std::erase_if(blocks, [](const Block& b) { return b.typed; });
      for (std::size_t i = 0; i < attachments.size(); ++i) {
        if (user_content_is_typed(attachments[i])) {
          blocks.push_back({i, user_content_typed_ledger_failed_block(attachments[i]), true});
        }
      }
      std::stable_sort(blocks.begin(), blocks.end(),
                       [](const Block& l, const Block& r) { return l.attachment < r.attachment; });
    }
  }
  for (auto& image : typed_images) {
    context.images.push_back(std::move(image));
  }
  context.typed_images_allowed = typed_ok;

  if (!blocks.empty()) {
    context.text_suffix = "\n\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) {
        context.text_suffix += "\n\n";
      }
      context.text_suffix += blocks[i].text;
    }
  }
  return context;
}

nlohmann::json build_user_content(ApiType api, std::string_view text, const std::vector<Attachment>& attachments,
                                  std::uint64_t context_window, const AttachmentReadScope& scope) {
  switch (api) {
    case ApiType::Anthropic:
      return build_anthropic_user_content(text, attachments, context_window, {}, scope);
    case ApiType::OpenaiChat:
      return build_chat_completions_user_content(text, attachments, context_window, {}, scope);
    case ApiType::OpenaiResponses:
    case ApiType::Codex:
      return build_responses_user_content(text, attachments, context_window, {}, scope);
  }
  return build_chat_completions_user_content(text, attachments, context_window, {}, scope);
}

nlohmann::json build_anthropic_user_content(std::string_view text, const std::vector<Attachment>& attachments,
                                            std::uint64_t context_window,
                                            const std::vector<tools::ContextResourceRef>& typed_refs,
                                            const AttachmentReadScope& scope) {
  return build_shaped_user_content(UserContentShape::Anthropic, text, attachments, context_window, typed_refs, scope);
}

nlohmann::json build_responses_user_content(std::string_view text, const std::vector<Attachment>& attachments,
                                            std::uint64_t context_window,
                                            const std::vector<tools::ContextResourceRef>& typed_refs,
                                            const AttachmentReadScope& scope) {
  return build_shaped_user_content(UserContentShape::Responses, text, attachments, context_window, typed_refs, scope);
}

nlohmann::json build_chat_completions_user_content(std::string_view text, const std::vector<Attachment>& attachments,
                                                   std::uint64_t context_window,
                                                   const std::vector<tools::ContextResourceRef>& typed_refs,
                                                   const AttachmentReadScope& scope) {
  return build_shaped_user_content(UserContentShape::ChatCompletions, text, attachments, context_window, typed_refs,
                                   scope);
}

}  // namespace ov::core
