// ov/core/agent/user_content.hpp: a user message with its attachments as the `content` of a
// provider request, in each request shape.
//
// Text-like attachments become tagged text blocks after the message text, within a character
// budget derived from the model's context window (80 %, at least 8,000 and at most 200,000
// characters, shared by the extracted files); images become image parts in the provider's own
// form; typed resources (frozen mentions) are bounded by the turn's memory ledger. A single
// attachment that cannot be used never fails the request: it is skipped or replaced by a
// reference block, and one warning that carries no path or content is logged.
//
//   nlohmann::json content = build_user_content(ApiType::OpenaiChat, "Look at this", attachments,
//                                                128000, attachment_read_scope(session_id));
//   // [{"image_url":{"url":"data:image/png;base64,..."},"type":"image_url"},
//   //  {"text":"Look at this","type":"text"}]
//
// Attachment files are read only inside the read scope (attachment_files.hpp).
//
// Thread safety: pure apart from reading files and the typed ledger, which locks itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/attachment_files.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/core/tools/context_resources.hpp"

namespace ov::core {

// What the attachments add to a message besides their own image parts.
struct TypedAttachmentContext {
  std::string text_suffix;                          // appended directly to the message text
  std::vector<AttachmentExtraction::Image> images;  // images found by extraction
  bool typed_images_allowed = false;                // typed image attachments may be image parts
};

// The content for `api` without typed refs (typed mentions then get reference blocks).
nlohmann::json build_user_content(ApiType api, std::string_view text,
                                  const std::vector<session::Attachment>& attachments,
                                  std::uint64_t context_window, const AttachmentReadScope& scope);

// The three shapes, with the turn's typed refs. Without attachments the content is the text
// as a JSON string; with image parts it is an array: the attachments' images in attachment
// order, the extracted images, then one text part.
nlohmann::json build_anthropic_user_content(std::string_view text, const std::vector<session::Attachment>& attachments,
                                            std::uint64_t context_window,
                                            const std::vector<tools::ContextResourceRef>& typed_refs,
                                            const AttachmentReadScope& scope);
nlohmann::json build_responses_user_content(std::string_view text, const std::vector<session::Attachment>& attachments,
                                            std::uint64_t context_window,
                                            const std::vector<tools::ContextResourceRef>& typed_refs,
                                            const AttachmentReadScope& scope);
nlohmann::json build_chat_completions_user_content(std::string_view text,
                                                   const std::vector<session::Attachment>& attachments,
                                                   std::uint64_t context_window,
                                                   const std::vector<tools::ContextResourceRef>& typed_refs,
                                                   const AttachmentReadScope& scope);

// The text blocks and extracted images of the attachments, and whether typed images may be
// sent (see the file comment for the budgets).
TypedAttachmentContext build_typed_attachment_context(const std::vector<session::Attachment>& attachments,
                                                      std::uint64_t context_window,
                                                      const std::vector<tools::ContextResourceRef>& typed_refs,
                                                      const AttachmentReadScope& scope);

// The image bytes as Base64: `data` when present, else the file at `file_path` inside the
// scope. Throws ov::Error "Attachment '{name}' has neither data nor file_path" or "Failed to
// read attachment '{path}': {error}".
std::string attachment_image_base64(const session::Attachment& attachment, const AttachmentReadScope& scope);

// "&" → "&amp;", "<" → "&lt;", '"' → "&quot;" (in this order); the element form only the
// first two.
std::string escape_xml_attribute(std::string_view text);
std::string escape_xml_element_text(std::string_view text);

}  // namespace ov::core
