#include "ov/core/compaction/conservative_estimate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/image_marker_check.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;
using ContentKind = UnsupportedContentKind;

// Accepts a marker only when it is followed by a closing "]]", standing in for the image
// layer's parser.
class BracketMarkers : public ImageMarkerInspector {
 public:
  bool contains_image_markers(std::string_view text) const override {
    return text.find("__IMAGE_FILE__[[") != std::string_view::npos && text.find("]]") != std::string_view::npos;
  }
  std::optional<std::string> store_image_marker_compactly(std::string_view, std::size_t) const override {
    return std::nullopt;
  }
};

TEST(ConservativeEstimateTest, TextClassesAreChargedByTheirOwnRates) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one letter", "a", 1},
      {"four letters", "abcd", 1},
      {"five letters", "abcde", 2},
      {"digits and underscore are word characters", "a_1b", 1},
      {"eight spaces", std::string(8, ' '), 1},
      {"nine spaces", std::string(9, ' '), 2},
      {"vertical tab is not whitespace", "\v", 1},
      {"one bang", "!", 1},
      {"two bangs", "!!", 1},
      {"three bangs", "!!!", 2},
      {"two ideographs", "\xE4\xB8\xAD\xE6\x96\x87", 2},
      {"kana and hangul", "\xE3\x81\x82\xEA\xB0\x80", 2},
      {"emoji outside the basic plane", "\xF0\x9F\x98\x80", 2},
      {"variation selector is wide", "\xEF\xB8\x8F", 2},
      {"accented latin letter", "\xC3\xA9", 1},
      {"DEL is other", "\x7F", 1},
      {"invalid byte counts as other", "\xFF\xFE", 2},
      {"mixed classes add up", "hello world!", 3 + 1 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_text_tokens(c.text), c.tokens);
  }
}

TEST(ConservativeEstimateTest, JsonValuesAndMediaParts) {
  struct Case {
    const char* name;
    json value;
    std::uint64_t tokens;
    std::vector<ContentKind> media;
  };
  const Case cases[] = {
      {"null", nullptr, 1, {}},
      {"boolean", true, 1, {}},
      {"number as printed", 12345, 2, {}},
      {"negative float", -1.5, 2, {}},  // "-1.5": 2 word + 2 punct
      {"string is text plus two", "hi", 3, {}},
      {"text part", json{{"type", "text"}, {"text", "hi"}}, 13, {}},
      {"image part ignores its url", json{{"type", "image_url"}, {"image_url", std::string(50000, 'A')}}, 2000,
       {ContentKind::Image}},
      {"document part", json{{"type", "input_file"}, {"file_data", "x"}}, 8000, {ContentKind::Document}},
      {"audio part", json{{"type", "audio"}}, 8000, {ContentKind::Audio}},
      {"two images in an array", json::array({json{{"type", "image"}}, json{{"type", "input_image"}}}), 4003,
       {ContentKind::Image, ContentKind::Image}},
      {"data url string is an image", "see data:image/png;base64,AAAA", 2000, {ContentKind::Image}},
      {"non-string type is walked", json{{"type", 1}}, 1 + 1 + 1 + 2, {}},
      {"media inside nested content in walk order",
       json{{"content", json::array({json{{"type", "file"}}, json{{"type", "image"}}})}},
       1 + 2 + (8000 + 2000 + 2 + 1) + 2, {ContentKind::Document, ContentKind::Image}},
      {"empty array", json::array(), 1, {}},
      {"empty object", json::object(), 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ContentKind> media{ContentKind::Audio};  // the caller's list is appended to, not replaced
    EXPECT_EQ(estimate_json_tokens(c.value, media), c.tokens);
    std::vector<ContentKind> expected{ContentKind::Audio};
    for (const ContentKind kind : c.media) expected.push_back(kind);  // insert() trips a false g++ 12 warning
    EXPECT_EQ(media, expected);
    EXPECT_EQ(has_multimodal_content(c.value), !c.media.empty());
  }
}

TEST(ConservativeEstimateTest, ImageMarkerLiteralNeedsAParsableMarker) {
  const BracketMarkers images;
  struct Case {
    const char* name;
    std::string text;
    const ImageMarkerInspector* inspector;
    bool image;
  };
  const Case cases[] = {
      {"marker literal without a parser is text", "__IMAGE_FILE__ appears in docs", nullptr, false},
      {"marker the parser rejects is text", "__IMAGE_FILE__ appears in docs", &images, false},
      {"well-formed marker", "__IMAGE_FILE__[[/tmp/a.png]]", &images, true},
      {"data url needs no parser", "data:image/jpeg;base64,/9j", nullptr, true},
      {"plain text", "no images here", &images, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_has_image_marker(c.text, c.inspector), c.image);
    std::vector<ContentKind> media;
    const std::uint64_t tokens = estimate_json_tokens(json(c.text), media, c.inspector);
    EXPECT_EQ(tokens == kImagePartTokens, c.image);
    EXPECT_EQ(media.size(), c.image ? 1u : 0u);
    EXPECT_EQ(has_multimodal_content(json{{"output", c.text}}, c.inspector), c.image);
  }
}

TEST(ConservativeEstimateTest, KeysAreNotInspectedForMedia) {
  EXPECT_FALSE(has_multimodal_content(json{{"data:image/png", "x"}}));
  EXPECT_TRUE(has_multimodal_content(json{{"a", json{{"b", json::array({json{{"type", "input_audio"}}})}}}}));
}

}  // namespace
}  // namespace ov::core::compaction
