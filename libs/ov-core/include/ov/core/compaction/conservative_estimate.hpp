// ov/core/compaction/conservative_estimate.hpp: the conservative token estimate used when no
// exact tokenizer count is available (unknown tokenizer, or media in the value), with fixed
// charges for media parts that cannot be counted.
//
//   std::vector<UnsupportedContentKind> media;
//   std::uint64_t tokens = estimate_json_tokens(message, media);  // media lists each image etc.
//
// This is a different estimator from estimate_tokens (token_estimate.hpp): it classifies
// characters and errs on the high side, so capacity decisions built on it stay safe.
// Counts are unsigned 64-bit and saturate. Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::compaction {

class ImageMarkerInspector;

// Media that the estimate cannot count and charges at a fixed rate.
enum class UnsupportedContentKind : std::uint8_t { Image = 0, Document = 1, Audio = 2 };

inline constexpr std::uint64_t kImagePartTokens = 2000;
inline constexpr std::uint64_t kDocumentPartTokens = 8000;
inline constexpr std::uint64_t kAudioPartTokens = 8000;

// Per character class: ceil(word / 4) + ceil(whitespace / 8) + ideographic + 2 × wide +
// ceil(punctuation / 2) + other. "" gives 0, any other text at least 1. Bytes that are not
// valid UTF-8 count as "other", one each.
std::uint64_t estimate_text_tokens(std::string_view text);

// True when the text holds "data:image/", or an image marker ("__IMAGE_BASE64__" /
// "__IMAGE_FILE__") that `images` accepts as well-formed. Without an inspector a marker
// literal alone is not taken as an image (it is counted as text).
bool text_has_image_marker(std::string_view text, const ImageMarkerInspector* images = nullptr);

// Estimate of a JSON value. Media parts (objects whose "type" names an image, document or
// audio part, and strings holding an image) are charged at their fixed rate and appended to
// `media` in walk order; the other entries of a media object are not walked.
std::uint64_t estimate_json_tokens(const nlohmann::json& value, std::vector<UnsupportedContentKind>& media,
                                   const ImageMarkerInspector* images = nullptr);

// True when the value holds any media part or image text anywhere (object keys are not
// inspected).
bool has_multimodal_content(const nlohmann::json& value, const ImageMarkerInspector* images = nullptr);

}  // namespace ov::core::compaction
