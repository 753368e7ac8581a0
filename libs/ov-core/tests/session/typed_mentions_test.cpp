#include "ov/core/session/typed_mentions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

struct Pick {
  MentionKind kind;
  std::string target;
  std::string label;
  std::uint64_t start;
  std::uint64_t end;
  BindingOrigin origin = BindingOrigin::FirstPartyComposerGesture;
  std::string id = "";
};

// A well-formed typed turn over `text` carrying `picks` (ids m0, m1, ... unless given).
IncomingTurnWire make_turn(const std::string& text, const std::vector<Pick>& picks) {
  IncomingTurnWire turn;
  turn.prompt_contract_version = 3;
  turn.mention_wire_version = 1;
  turn.user_input = {"item-1", 1, text, "sha256:" + ov::crypto::sha256_hex(text)};
  for (std::size_t i = 0; i < picks.size(); ++i) {
    const Pick& p = picks[i];
    turn.mentions.push_back({p.id.empty() ? "m" + std::to_string(i) : p.id, p.kind, p.target, p.label, p.origin,
                             InlineAnchor{"item-1", turn.user_input.digest, p.start, p.end}});
  }
  return turn;
}

std::string failure_of(const std::string& text, const IncomingTurnWire& turn) {
  try {
    validate_typed_turn(text, &turn);
    return "";
  } catch (const ov::Error& e) {
    return e.what();
  }
}

TEST(TypedMentions, TokensOfEveryKindAreCheckedAgainstTheirTarget) {
  using K = MentionKind;
  struct Case {
    const char* name;
    std::string text;
    Pick pick;
    const char* error;  // "" when the mention passes
  };
  const char* kMismatch = "typed mention token does not match its kind and target";
  const Case cases[] = {
      {"file unquoted", "see @src/a.cpp", {K::File, "src/a.cpp", "a.cpp", 4, 14}, ""},
      {"file quoted with space", "see @\"my file.txt\"", {K::File, "my file.txt", "f", 4, 18}, ""},
      {"file unquoted with space", "see @my file.txt", {K::File, "my file.txt", "f", 4, 16}, kMismatch},
      {"file other target", "see @src/b.cpp", {K::File, "src/a.cpp", "a", 4, 14}, kMismatch},
      {"plan", "@plan:abcd:v12 go", {K::Plan, "abcd:v12", "p", 0, 14}, ""},
      {"plan id of 3 hex digits", "@plan:abc:v12", {K::Plan, "abc:v12", "p", 0, 13}, kMismatch},
      {"plan id of 17 hex digits", "@plan:0123456789abcdef0:v1", {K::Plan, "0123456789abcdef0:v1", "p", 0, 26},
       kMismatch},
      {"plan empty version", "@plan:abcd:v", {K::Plan, "abcd:v", "p", 0, 12}, kMismatch},
      {"plan not hex", "@plan:wxyz:v1", {K::Plan, "wxyz:v1", "p", 0, 13}, kMismatch},
      {"note by path", "[[Notes/Idea]]", {K::Note, "kb1::Notes/Idea.MD", "x", 0, 14}, ""},
      {"note by path with alias", "[[Notes/Idea|the idea]]", {K::Note, "kb1::Notes/Idea.MD", "x", 0, 23}, ""},
      {"note by path with heading", "[[ Notes/Idea#Top ]]", {K::Note, "kb1::Notes/Idea.markdown", "x", 0, 20}, ""},
      {"note by label", "[[Other]]", {K::Note, "kb1::Notes/Idea.md", "  Other ", 0, 9}, ""},
      {"note naming something else", "[[Other]]", {K::Note, "kb1::Notes/Idea.md", "Idea", 0, 9}, kMismatch},
      {"note empty link", "[[]]", {K::Note, "kb1::x", "", 0, 4}, kMismatch},
      {"skill link", "[@Review](#skill:review-1)", {K::Skill, "review-1", "Review", 0, 26}, ""},
      {"agent link", "[@Bob](#agent:bob)", {K::Agent, "bob", "Bob", 0, 18}, ""},
      {"link of another kind", "[@Bob](#agent:bob)", {K::Session, "bob", "Bob", 0, 18}, kMismatch},
      {"link with empty label", "[@](#agent:bob)", {K::Agent, "bob", "", 0, 15}, kMismatch},
      {"slash command", "/review now", {K::Skill, "review", "review", 0, 11, BindingOrigin::SlashCommandAst}, ""},
      {"slash part of command", "/review now", {K::Skill, "review", "review", 0, 7, BindingOrigin::SlashCommandAst},
       "slash-command binding must anchor the complete skill command"},
      {"slash of another kind", "/review now", {K::Agent, "review", "review", 0, 11, BindingOrigin::SlashCommandAst},
       "slash-command binding must anchor the complete skill command"},
      {"slash without slash", "review now", {K::Skill, "review", "review", 0, 10, BindingOrigin::SlashCommandAst},
       "slash skill binding is not anchored to a slash command"},
      {"slash other name", "/review now", {K::Skill, "review", "fix", 0, 11, BindingOrigin::SlashCommandAst},
       "slash skill command name does not match its binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.text, make_turn(c.text, {c.pick})), c.error);
  }
}

TEST(TypedMentions, TurnLevelAndMentionLevelFaultsAreNamed) {
  const std::string text = "hi @a and @b é";  // 'é' is two bytes at offset 13
  const auto ok = [&] { return make_turn(text, {{MentionKind::File, "a", "a", 3, 5}, {MentionKind::File, "b", "b", 10, 12}}); };
  struct Case {
    const char* name;
    std::function<void(IncomingTurnWire&)> change;
    std::string submitted;
    const char* error;
  };
  const Case cases[] = {
      {"untouched", [](IncomingTurnWire&) {}, text, ""},
      {"prompt contract 2", [](IncomingTurnWire& t) { t.prompt_contract_version = 2; }, text,
       "unsupported prompt contract version 2"},
      {"mention wire 2", [](IncomingTurnWire& t) { t.mention_wire_version = 2; }, text, "unsupported mention wire version 2"},
      {"canonicalization 0", [](IncomingTurnWire& t) { t.user_input.canonicalization_version = 0; }, text,
       "unsupported user-input canonicalization version 0"},
      {"item id bad", [](IncomingTurnWire& t) { t.user_input.input_item_id = "item 1"; }, text, "inputItemId is required"},
      {"other text", [](IncomingTurnWire&) {}, text + " ", "typed mention text does not match the submitted message"},
      {"digest", [](IncomingTurnWire& t) { t.user_input.digest = "sha256:00"; }, text, "typed mention text digest mismatch"},
      {"id of 129 letters", [](IncomingTurnWire& t) { t.mentions[0].id = std::string(129, 'a'); }, text,
       "typed mention ids must be non-empty and unique"},
      {"id of 128 letters", [](IncomingTurnWire& t) { t.mentions[0].id = std::string(128, 'a'); }, text, ""},
      {"id with a dot", [](IncomingTurnWire& t) { t.mentions[0].id = "m.0"; }, text,
       "typed mention ids must be non-empty and unique"},
      {"repeated id", [](IncomingTurnWire& t) { t.mentions[1].id = "m0"; }, text,
       "typed mention ids must be non-empty and unique"},
      {"blank target", [](IncomingTurnWire& t) { t.mentions[0].target_id = " \t"; }, text, "typed mention targetId is required"},
      {"long target", [](IncomingTurnWire& t) { t.mentions[0].target_id = std::string(2049, 'a'); }, text,
       "typed mention targetId is required"},
      {"C1 control in target", [](IncomingTurnWire& t) { t.mentions[0].target_id = "a\xC2\x85"; }, text,
       "typed mention targetId is required"},
      {"DEL in target", [](IncomingTurnWire& t) { t.mentions[0].target_id = "a\x7F"; }, text,
       "typed mention targetId is required"},
      {"long label", [](IncomingTurnWire& t) { t.mentions[0].display_label = std::string(257, 'l'); }, text,
       "typed mention label is too large"},
      {"adjacent part", [](IncomingTurnWire& t) { t.mentions[0].source_anchor = AdjacentContentPartAnchor{"item-1", "p", 0}; },
       text, "adjacent content-part mentions are not supported by this transport"},
      {"anchor other item", [](IncomingTurnWire& t) { std::get<InlineAnchor>(t.mentions[0].source_anchor).input_item_id = "x"; },
       text, "typed mention source anchor belongs to a different input item"},
      {"anchor other digest",
       [](IncomingTurnWire& t) { std::get<InlineAnchor>(t.mentions[0].source_anchor).canonical_text_digest = "sha256:1"; },
       text, "typed mention source anchor belongs to a different input item"},
      {"empty range", [](IncomingTurnWire& t) { std::get<InlineAnchor>(t.mentions[0].source_anchor).end_utf8 = 3; }, text,
       "typed mention source anchor is not a valid UTF-8 range"},
      {"past the end", [&](IncomingTurnWire& t) { std::get<InlineAnchor>(t.mentions[1].source_anchor).end_utf8 = text.size() + 1; },
       text, "typed mention source anchor is not a valid UTF-8 range"},
      {"inside a character",
       [](IncomingTurnWire& t) {
         auto& a = std::get<InlineAnchor>(t.mentions[1].source_anchor);
         a.start_utf8 = 13;
         a.end_utf8 = 14;
       },
       text, "typed mention source anchor is not a valid UTF-8 range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingTurnWire turn = ok();
    c.change(turn);
    EXPECT_EQ(failure_of(c.submitted, turn), c.error);
  }
  EXPECT_NO_THROW(validate_typed_turn("anything", nullptr));
}

TEST(TypedMentions, AnchorsMayTouchButNotOverlap) {
  const std::string text = "@abcd@wxyz";
  const std::string overlapping = "[[ab]]";
  EXPECT_EQ(failure_of(text, make_turn(text, {{MentionKind::File, "abcd", "", 0, 5}, {MentionKind::File, "wxyz", "", 5, 10}})),
            "");
  // Two bindings of one token: each is valid on its own, together they overlap.
  EXPECT_EQ(failure_of(overlapping, make_turn(overlapping, {{MentionKind::Note, "k::ab", "", 0, 6},
                                                            {MentionKind::Note, "k::ab", "", 0, 6, {}, "n1"}})),
            "typed mention source anchors overlap");
}

TEST(TypedMentions, ThirtyThreeMentionsFailBeforeAnyIsLookedAt) {
  const std::string text = "x";
  std::vector<Pick> picks(33, Pick{MentionKind::File, "", "", 0, 0, {}, "same"});  // each one invalid
  EXPECT_EQ(failure_of(text, make_turn(text, picks)), "too many typed mentions (maximum 32)");
}

TEST(TypedMentions, WireFormIsReadFromCamelCaseJson) {
  const std::string text = "[@Bob](#agent:bob)";
  const std::string digest = "sha256:" + ov::crypto::sha256_hex(text);
  const nlohmann::json body = {
      {"promptContractVersion", 3},
      {"mentionWireVersion", 1},
      {"userInput", {{"inputItemId", "i1"}, {"canonicalizationVersion", 1}, {"text", text}, {"digest", digest}}},
      {"mentions",
       {{{"id", "m1"},
         {"kind", "agent"},
         {"targetId", "bob"},
         {"displayLabel", "Bob"},
         {"origin", "explicit_api_binding"},
         {"sourceAnchor",
          {{"type", "inline"}, {"inputItemId", "i1"}, {"canonicalTextDigest", digest}, {"startUtf8", 0}, {"endUtf8", 18}}}}}}};
  const auto turn = ov::json::parse_as<IncomingTurnWire>(body.dump());
  ASSERT_EQ(turn.mentions.size(), 1u);
  EXPECT_EQ(turn.mentions[0].kind, MentionKind::Agent);
  EXPECT_EQ(turn.mentions[0].origin, BindingOrigin::ExplicitApiBinding);
  EXPECT_NO_THROW(validate_typed_turn(text, &turn));

  nlohmann::json bad = body;
  bad["mentions"][0]["sourceAnchor"]["type"] = "sideways";
  EXPECT_THAT([&] { ov::json::parse_as<IncomingTurnWire>(bad.dump()); },
              ::testing::ThrowsMessage<ov::Error>(::testing::HasSubstr("unknown variant `sideways`")));
  bad = body;
  bad["mentions"][0]["kind"] = "folder";
  EXPECT_THAT([&] { ov::json::parse_as<IncomingTurnWire>(bad.dump()); },
              ::testing::ThrowsMessage<ov::Error>(::testing::HasSubstr("unknown variant `folder`")));
}

TEST(TypedMentions, FingerprintIsTwentyFourHexDigitsOfTheKeyedDigest) {
  ov::testing::TempDataDir data;  // the routing key may be created here, never in a real data directory
  const std::string a = canonical_text_fingerprint("hello");
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(canonical_text_fingerprint("hello"), a);
  EXPECT_NE(canonical_text_fingerprint("hello!"), a);
  EXPECT_NE(a.substr(0, 24), ov::crypto::sha256_hex("hello").substr(0, 24));  // keyed, not a plain hash
}

// A typed resource sidecar of `source` binding `path`.
session::Attachment sidecar(std::string source, std::string path) {
  session::Attachment a;
  a.name = "f";
  a.mime_type = "text/plain";
  a.source = std::move(source);
  a.file_path = std::move(path);
  return a;
}

TEST(TypedMentions, SidecarAttachmentsMustBindExactlyTheMentionedFilesAndPlans) {
  using K = MentionKind;
  // Two mentions of one file and one plan: one sidecar each.
  const std::string text = "@a.txt and @a.txt per @plan:abcd:v2";
  const IncomingTurnWire turn = make_turn(
      text, {{K::File, "a.txt", "a", 0, 6}, {K::File, "a.txt", "a", 11, 17}, {K::Plan, "abcd:v2", "p", 22, 35}});
  session::Attachment inline_data = sidecar("mention", "a.txt");
  inline_data.data = "client bytes";
  session::Attachment uploaded = sidecar("mention", "a.txt");
  uploaded.upload_id = "u1";
  session::Attachment unbound = sidecar("mention", "a.txt");
  unbound.file_path.reset();
  session::Attachment upload;  // an ordinary attachment is none of the sidecars' business
  upload.name = "photo.png";
  upload.mime_type = "image/png";
  upload.source = "upload";
  upload.upload_id = "u2";

  struct Case {
    const char* name;
    const IncomingTurnWire* turn;
    std::vector<session::Attachment> attachments;
    const char* error;  // "" when the bindings pass
  };
  const char* kMismatch = "typed resource attachments do not exactly match the unique File/Plan sidecar targets";
  const Case cases[] = {
      {"one sidecar per distinct target", &turn,
       {sidecar("mention", "a.txt"), sidecar("plan_mention", "abcd:v2"), upload}, ""},
      {"a second sidecar of the same file", &turn,
       {sidecar("mention", "a.txt"), sidecar("mention", "a.txt"), sidecar("plan_mention", "abcd:v2")}, kMismatch},
      {"a sidecar of a path nobody mentioned", &turn,
       {sidecar("mention", "a.txt"), sidecar("mention", "b.txt"), sidecar("plan_mention", "abcd:v2")}, kMismatch},
      {"as many sidecars, but one binds another file", &turn,
       {sidecar("mention", "b.txt"), sidecar("plan_mention", "abcd:v2")}, kMismatch},
      {"a file sidecar for the plan", &turn, {sidecar("mention", "a.txt"), sidecar("mention", "abcd:v2")}, kMismatch},
      {"the plan's sidecar missing", &turn, {sidecar("mention", "a.txt")}, kMismatch},
      {"a sidecar without typed mentions", nullptr, {sidecar("mention", "a.txt")}, kMismatch},
      {"no path binding", &turn, {unbound}, "typed resource mention has no client path binding"},
      {"inline data", &turn, {inline_data},
       "typed resource mention must not carry client-supplied inline data before freezing"},
      {"other metadata", &turn, {uploaded}, "typed resource mention contains incompatible attachment metadata"},
      {"control character", &turn, {sidecar("mention", "a\ntxt")},
       "typed resource path is empty, too long, or contains control characters"},
      {"path too long", &turn, {sidecar("mention", std::string(32769, 'a'))},
       "typed resource path is empty, too long, or contains control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    try {
      validate_attachment_bindings(text, c.turn, c.attachments);
    } catch (const ov::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace ov::core
