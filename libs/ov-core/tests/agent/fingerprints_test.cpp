#include "ov/core/agent/fingerprints.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

// Unicode scalar values of well-formed UTF-8 (continuation bytes are not counted).
std::size_t fingerprint_test_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string repeat_text(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(AuditFingerprint, MatchesIndependentKeyedBlake3Vectors) {
  // From b3sum --keyed with the key 00 01 ... 1f over the routing tag, a zero byte and the
  // parts "audit-fingerprint:v1", label, text, each after its 64-bit little-endian length.
  RoutingKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(audit_fingerprint_with_key(key, "agent-chat-message", "hello"),
            "de82d366d8852ddcadb992ca7c8b8ff8950cb2772d03aee55c85239fdc7d9fbe");
  // Empty label and text still contribute their zero lengths.
  EXPECT_EQ(audit_fingerprint_with_key(key, "", ""),
            "b15e4390631b6593a66af6f24c8a13d702bd7f3691fa9c97bd13ec64ef3c4153");
}

TEST(AuditFingerprint, IsStableUnderTheProcessKeyAndSeparatesLabelFromText) {
  ov::testing::TempDataDir data;
  const std::string a = audit_fingerprint("agent-chat-message", "hello world");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(audit_fingerprint("agent-chat-message", "hello world"), a);
  EXPECT_EQ(a, audit_fingerprint_with_key(prompt_cache_routing_key_state().key, "agent-chat-message", "hello world"));
  // Swapping label and text, or moving bytes across the boundary, gives another digest.
  EXPECT_NE(audit_fingerprint("hello world", "agent-chat-message"), a);
  EXPECT_NE(audit_fingerprint("agent-chat-messageh", "ello world"), a);
  EXPECT_NE(audit_fingerprint("memory-context-diagnostic", "hello world"), a);
}

TEST(RenderJson, CompactSortedOrPlaceholder) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"keys ascending, no blanks", nlohmann::json{{"b", 1}, {"a", {true, nullptr}}}, R"({"a":[true,null],"b":1})"},
      {"nested objects sorted too", nlohmann::json{{"z", {{"y", 1}, {"x", 2}}}}, R"({"z":{"x":2,"y":1}})"},
      {"byte order, not letter order", nlohmann::json{{"\xC3\xA9", 1}, {"z", 2}, {"Z", 3}},
       "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"shortest numbers", nlohmann::json{0.1, 1.5e300, -0.0, 42}, "[0.1,1.5e+300,-0.0,42]"},
      {"escapes", nlohmann::json("quote \" slash \\ tab \t nul \u0001"), R"("quote \" slash \\ tab \t nul \u0001")"},
      {"text beyond ASCII as is", nlohmann::json("€"), "\"€\""},
      {"invalid UTF-8", nlohmann::json(std::string("bad \xFF byte")), "<unserializable>"},
      {"invalid UTF-8 deep inside", nlohmann::json{{"k", {std::string("\xC3")}}}, "<unserializable>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_json_or_placeholder(c.value), c.text);
  }
}

TEST(TruncateMiddle, CutsByCharactersAroundOneEllipsis) {
  const std::string ten = "abcdefghij";
  const std::string hundred_han = repeat_text("\xE6\xBC\xA2", 100);  // 100 × U+6F22
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_chars;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fits exactly", ten, 10, ten},
      {"head two thirds, tail the rest", ten, 7, "abcd\xE2\x80\xA6ij"},
      {"budget one is the ellipsis alone", ten, 1, "\xE2\x80\xA6"},
      {"budget two keeps the last character", ten, 2, "\xE2\x80\xA6j"},
      {"budget zero", ten, 0, ""},
      {"empty text", "", 5, ""},
      {"characters, not bytes", hundred_han, 100, hundred_han},
      {"multi-byte kept whole", hundred_han, 10, repeat_text("\xE6\xBC\xA2", 6) + "\xE2\x80\xA6" + repeat_text("\xE6\xBC\xA2", 3)},
      {"four-byte characters", repeat_text("\xF0\x9F\x99\x82", 5), 4,
       repeat_text("\xF0\x9F\x99\x82", 2) + "\xE2\x80\xA6\xF0\x9F\x99\x82"},
      // A byte that starts no sequence is one character and is never glued to a neighbour.
      {"stray bytes", "\xFF\xFE" "abcdef" "\xC3", 5, "\xFF\xFE\xE2\x80\xA6" "f\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_middle(c.text, c.max_chars), c.expected);
  }
}

TEST(TruncateMiddle, ResultHasExactlyTheBudgetAlsoForLargeBudgets) {
  // Budgets past 32,767 would overflow a 16-bit head computation.
  const std::string text = repeat_text("\xC3\xA9", 50000);
  for (const std::size_t budget : {std::size_t{80}, std::size_t{180}, std::size_t{32767}, std::size_t{40000}}) {
    SCOPED_TRACE(budget);
    const std::string out = truncate_middle(text, budget);
    EXPECT_EQ(fingerprint_test_chars(out), budget);
    const std::size_t head = (budget - 1) * 2 / 3;
    EXPECT_EQ(out.find("\xE2\x80\xA6"), head * 2);
  }
}

}  // namespace
}  // namespace ov::core
