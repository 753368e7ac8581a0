// The conservative token estimate: character classes and fixed media charges.

#include "ov/core/compaction/conservative_estimate.hpp"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/image_marker_check.hpp"
#include "compaction/token_math.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

// Decodes the character at `pos`; nullopt (and one byte consumed) for an invalid sequence.
std::optional<char32_t> next_char(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + len > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

enum class MediaPart { None, Image, Document, Audio };

MediaPart media_part_of(const json& object) {
  const auto it = object.find("type");
  if (it == object.end() || !it->is_string()) {
    return MediaPart::None;
  }
  const auto& type = it->get_ref<const std::string&>();
  if (type == "image" || type == "image_url" || type == "input_image") {
    return MediaPart::Image;
  }
  if (type == "document" || type == "input_file" || type == "file") {
    return MediaPart::Document;
  }
  if (type == "input_audio" || type == "audio") {
    return MediaPart::Audio;
  }
  return MediaPart::None;
}

}  // namespace

std::uint64_t estimate_text_tokens(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  std::uint64_t word = 0;
  std::uint64_t space = 0;
  std::uint64_t ideographic = 0;
  std::uint64_t wide = 0;
  std::uint64_t punctuation = 0;
  std::uint64_t other = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> c = next_char(text, pos);
    if (!c) {
      ++other;
      continue;
    }
    const char32_t cp = *c;
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_') {
      ++word;
    } else if (cp == U'\t' || cp == U'\n' || cp == U'\f' || cp == U'\r' || cp == U' ') {
      ++space;
    } else if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
               (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF)) {
      ++ideographic;
    } else if (cp >= 0x10000 || (cp >= 0xFE00 && cp <= 0xFE0F)) {
      ++wide;
    } else if ((cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
               (cp >= 0x7B && cp <= 0x7E)) {
      ++punctuation;
    } else {
      ++other;
    }
  }
  std::uint64_t total = ceil_div(word, 4);
  total = sat_add(total, ceil_div(space, 8));
  total = sat_add(total, ideographic);
  total = sat_add(total, wide > kMaxCount / 2 ? kMaxCount : 2 * wide);
  total = sat_add(total, ceil_div(punctuation, 2));
  total = sat_add(total, other);
  return total == 0 ? 1 : total;
}

bool text_has_image_marker(std::string_view text, const ImageMarkerInspector* images) {
  if (text.find("data:image/") != std::string_view::npos) {
    return true;
  }
  if (!has_image_marker_text(text)) {
    return false;
  }
  // A marker literal counts as an image only when the image layer parses it; a stray
  // literal in ordinary output is text.
  return images != nullptr && images->contains_image_markers(text);
}

std::uint64_t estimate_json_tokens(const json& value, std::vector<UnsupportedContentKind>& media,
                                   const ImageMarkerInspector* images) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::discarded:
      return 1;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return estimate_text_tokens(value.dump());
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text_has_image_marker(text, images)) {
        media.push_back(UnsupportedContentKind::Image);
        return kImagePartTokens;
      }
      return sat_add(estimate_text_tokens(text), 2);
    }
    case json::value_t::binary:
      return sat_add(value.get_binary().size(), 2);
    case json::value_t::array: {
      std::uint64_t total = 0;
      for (const auto& element : value) {
        total = sat_add(total, estimate_json_tokens(element, media, images));
      }
      return sat_add(sat_add(total, value.size()), 1);
    }
    case json::value_t::object: {
      switch (media_part_of(value)) {
        case MediaPart::Image:
          media.push_back(UnsupportedContentKind::Image);
          return kImagePartTokens;
        case MediaPart::Document:
          media.push_back(UnsupportedContentKind::Document);
          return kDocumentPartTokens;
        case MediaPart::Audio:
          media.push_back(UnsupportedContentKind::Audio);
          return kAudioPartTokens;
        case MediaPart::None:
          break;
      }
      std::uint64_t total = 1;
      for (const auto& [key, entry] : value.items()) {
        total = sat_add(total, estimate_text_tokens(key));
        total = sat_add(total, estimate_json_tokens(entry, media, images));
        total = sat_add(total, 2);
      }
      return total;
    }
  }
  return 1;
}

bool has_multimodal_content(const json& value, const ImageMarkerInspector* images) {
  if (value.is_object()) {
    if (media_part_of(value) != MediaPart::None) {
      return true;
    }
    for (const auto& entry : value) {
      if (has_multimodal_content(entry, images)) {
        return true;
      }
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (has_multimodal_content(element, images)) {
        return true;
      }
    }
    return false;
  }
  if (value.is_string()) {
    return text_has_image_marker(value.get_ref<const std::string&>(), images);
  }
  return false;
}

}  // namespace ov::core::compaction
