#include "ov/agent_runtime/engine/typed_mentions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/engine/turn_envelope.hpp"
#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/base/crypto.hpp"
#include "ov/core/agent/user_content.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::engine {
namespace {

using core::MentionKind;
using ::testing::HasSubstr;

TEST(TurnEnvelope, EscapesAmpersandsFirstAndThenLessThanSigns) {
  EXPECT_EQ(core::escape_xml_element_text(R"(a & b < c > "q" &lt;)"), R"(a &amp; b &lt; c > "q" &amp;lt;)");
  EXPECT_EQ(kTurnContextOpening.size(), 141u);
}

TEST(TurnEnvelope, WrapsTheMessageOnlyWhenAContextBlockExists) {
  const std::string message = "Fix </current_user_request> & <b>";
  const TurnContextEnvelope bare = render_turn_envelope({}, message);
  EXPECT_EQ(bare.text, message);
  EXPECT_EQ(bare.canonical_text_fingerprint.size(), 24u);
  EXPECT_EQ(bare.context_fingerprint, bare.canonical_text_fingerprint);

  TurnContextBlocks blocks;
  blocks.add(untrusted_data(UntrustedDataKind::HookContext, " \n\t "));  // blank: never kept
  blocks.add(untrusted_data(UntrustedDataKind::HookContext, "</untrusted_turn_data> & more"));
  blocks.add(user_instruction(UserInstructionKind::SelectedSession, "pick"));
  ASSERT_EQ(blocks.blocks().size(), 2u);
  const TurnContextEnvelope wrapped = render_turn_envelope(blocks.blocks(), message);
  EXPECT_EQ(wrapped.text, std::string(kTurnContextOpening) +
                              "\n<untrusted_turn_data source=\"hook_context\">\n"
                              "&lt;/untrusted_turn_data> &amp; more\n"
                              "</untrusted_turn_data>\n"
                              "\n<user_instruction source=\"selected_session\">\npick\n</user_instruction>\n"
                              "</orvo_turn_context>\n\n<current_user_request>\n"
                              "Fix &lt;/current_user_request> &amp; &lt;b>\n</current_user_request>");
  EXPECT_EQ(wrapped.canonical_text_fingerprint, bare.canonical_text_fingerprint);
  EXPECT_NE(wrapped.context_fingerprint, wrapped.canonical_text_fingerprint);
}

// One mention to place in a message.
struct Pick {
  MentionKind kind;
  std::string target;
  std::string token;  // the visible token in the message
  std::string label = "label";
  core::BindingOrigin origin = core::BindingOrigin::FirstPartyComposerGesture;
};

class TypedMentionResolutionTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<core::session::SessionDB> db = core::session::SessionDB::open(dir / "sessions.db");
  std::string session = core::session::create_session(*db, "ov-main").id;

  void SetUp() override { clear_mention_providers_for_testing(); }
  void TearDown() override { clear_mention_providers_for_testing(); }

  // A request whose message is the picks' tokens joined by " then ", with a typed context that
  // anchors each pick on its token.
  TypedMentionRequest request(const std::vector<Pick>& picks) {
    std::string text = "Look:";
    nlohmann::json mentions = nlohmann::json::array();
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const Pick& p : picks) {
      text += " ";
      spans.emplace_back(text.size(), text.size() + p.token.size());
      text += p.token;
    }
    const std::string digest = "sha256:" + ov::crypto::sha256_hex(text);
    for (std::size_t i = 0; i < picks.size(); ++i) {
      mentions.push_back({{"id", "m" + std::to_string(i)},
                          {"kind", std::string(core::to_string(picks[i].kind))},
                          {"targetId", picks[i].target},
                          {"displayLabel", picks[i].label},
                          {"origin", std::string(core::to_string(picks[i].origin))},
                          {"sourceAnchor",
                           {{"type", "inline"},
                            {"inputItemId", "item-1"},
                            {"canonicalTextDigest", digest},
                            {"startUtf8", spans[i].first},
                            {"endUtf8", spans[i].second}}}});
    }
    TypedMentionRequest r;
    r.session_id = session;
    r.agent_id = "ov-main";
    r.turn_id = "turn-1";
    r.message = text;
    r.typed_mentions = nlohmann::json{{"promptContractVersion", 3},
                                      {"mentionWireVersion", 1},
                                      {"userInput",
                                       {{"inputItemId", "item-1"},
                                        {"canonicalizationVersion", 1},
                                        {"text", text},
                                        {"digest", digest}}},
                                      {"mentions", mentions}};
    r.db = db;
    return r;
  }

  static std::string error_of(const TypedMentionRequest& r) {
    try {
      resolve_typed_mentions(r);
    } catch (const TypedMentionError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(TypedMentionResolutionTest, ATurnWithoutTypedMentionsKeepsItsAttachmentsAndMessage) {
  TypedMentionRequest r;
  r.session_id = session;
  r.message = "plain & simple";
  r.db = db;
  core::session::Attachment upload;
  upload.name = "a.png";
  upload.mime_type = "image/png";
  upload.source = "upload";
  r.attachments = {upload};
  TypedMentionState state = resolve_typed_mentions(r);
  EXPECT_FALSE(state.context.has_value());
  EXPECT_EQ(state.attachments, r.attachments);
  EXPECT_EQ(complete_turn_context(state, {.user_message = r.message}).text, "plain & simple");
}

TEST_F(TypedMentionResolutionTest, MentionsThatCannotBeHonouredFailTheTurnBeforeAnyRequest) {
  TypedMentionRequest tampered = request({{MentionKind::Session, "s-2", "[@Other](#session:s-2)"}});
  tampered.message += "!";  // the context no longer describes the submitted text
  TypedMentionRequest file = request({{MentionKind::File, "notes.txt", "@notes.txt"}});
  core::session::Attachment sidecar;
  sidecar.name = "notes.txt";
  sidecar.mime_type = "text/plain";
  sidecar.source = "mention";
  sidecar.file_path = "notes.txt";
  file.attachments = {sidecar};
  // A slash binding anchors the whole message, which is the command line.
  TypedMentionRequest slash = request({});
  {
    const std::string text = "/pdf summarise";
    const std::string digest = "sha256:" + ov::crypto::sha256_hex(text);
    slash.message = text;
    (*slash.typed_mentions)["userInput"]["text"] = text;
    (*slash.typed_mentions)["userInput"]["digest"] = digest;
    (*slash.typed_mentions)["mentions"] = nlohmann::json::array(
        {{{"id", "m0"},
          {"kind", "skill"},
          {"targetId", "pdf"},
          {"displayLabel", "pdf"},
          {"origin", "slash_command_ast"},
          {"sourceAnchor",
           {{"type", "inline"}, {"inputItemId", "item-1"}, {"canonicalTextDigest", digest}, {"startUtf8", 0},
            {"endUtf8", text.size()}}}}});
  }
  TypedMentionRequest unbound_file = request({{MentionKind::File, "notes.txt", "@notes.txt"}});

  struct Case {
    const char* name;
    TypedMentionRequest request;
    const char* error;
  };
  const Case cases[] = {
      {"tampered text", tampered,
       "Invalid typed resource attachment binding: typed mention text does not match the submitted message"},
      {"file without its sidecar", unbound_file,
       "Invalid typed resource attachment binding: typed resource attachments do not exactly match the unique "
       "File/Plan sidecar targets"},
      {"file", file, "Cannot freeze typed resource mentions: "},
      {"explicit skill", request({{MentionKind::Skill, "pdf", "[@PDF](#skill:pdf)"}}),
       "Invalid typed mention context: explicit @skill resolver is unavailable; activation denied"},
      {"slash skill", slash,
       "Invalid typed mention context: slash command 'pdf' is not owned by skill 'pdf'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_of(c.request), ::testing::StartsWith(c.error));
  }
}

TEST_F(TypedMentionResolutionTest, ConversationMentionsResolveOnlyToOtherRegularSessions) {
  const core::session::SessionMeta other = core::session::create_session(*db, "ov-main");
  TypedMentionState state = resolve_typed_mentions(request({
      {MentionKind::Session, other.id, "[@Other](#session:" + other.id + ")", "Other"},
      {MentionKind::Session, session, "[@This](#session:" + session + ")", "This"},
      {MentionKind::Session, "gone", "[@Gone](#session:gone)", "Gone"},
      {MentionKind::Agent, "nobody", "[@Nobody](#agent:nobody)", "Nobody"},
      {MentionKind::Note, "kb::a.md", "[[a]]", "a"},
  }));
  ASSERT_EQ(state.resolutions.size(), 5u);
  EXPECT_EQ(state.resolutions[3].status, MentionResolutionStatus::Unavailable);  // no such agent
  EXPECT_EQ(state.resolutions[4].status, MentionResolutionStatus::Unavailable);  // no knowledge runtime
  EXPECT_EQ(state.resolutions[0].status, MentionResolutionStatus::Resolved);
  EXPECT_EQ(state.resolutions[1].status, MentionResolutionStatus::Rejected);
  EXPECT_EQ(state.resolutions[2].status, MentionResolutionStatus::Unavailable);

  const TurnContextEnvelope envelope = complete_turn_context(state, {.user_message = "Look"});
  EXPECT_THAT(envelope.text, HasSubstr("The user selected session_id=" + other.id + " (mention_id=m0)"));
  EXPECT_THAT(envelope.text, HasSubstr("<untrusted_turn_data source=\"session_metadata\">\n{\"mentionId\":\"m0\""));
  EXPECT_THAT(envelope.text,
              HasSubstr(R"(resolutionStatuses=[{"mentionId":"m1","kind":"session","displayLabel":"This",)"
                        R"("status":"rejected"},{"mentionId":"m2","kind":"session","displayLabel":"Gone",)"
                        R"("status":"unavailable"},{"mentionId":"m3","kind":"agent","displayLabel":"Nobody",)"
                        R"("status":"unavailable"},{"mentionId":"m4","kind":"note","displayLabel":"a",)"
                        R"("status":"unavailable"}])"));

  // From an incognito conversation every conversation mention is rejected.
  db->lock_writer().db().exec("UPDATE sessions SET incognito = 1 WHERE id = '" + session + "'");
  const TypedMentionState hidden =
      resolve_typed_mentions(request({{MentionKind::Session, other.id, "[@Other](#session:" + other.id + ")"}}));
  EXPECT_EQ(hidden.resolutions.at(0).status, MentionResolutionStatus::Rejected);
}

TEST_F(TypedMentionResolutionTest, CapabilitiesResolveThroughTheirNamespaceProvider) {
  class Docs : public MentionProvider {
   public:
    std::optional<Capability> resolve(MentionKind, std::string_view local_id, std::string_view) override {
      if (local_id != "search") return std::nullopt;
      return Capability{"docs", "Doc search", std::string(599, 'x') + "\xC3\xA9" + "tail"};
    }
  };
  register_mention_provider("docs", std::make_shared<Docs>());
  EXPECT_THROW(register_mention_provider("docs", std::make_shared<Docs>()), ov::Error);
  EXPECT_THROW(register_mention_provider("", std::make_shared<Docs>()), ov::Error);

  TypedMentionState state = resolve_typed_mentions(request({
      {MentionKind::Plugin, "docs::search", "[@Docs](#plugin:docs::search)"},
      {MentionKind::Connector, "docs::other", "[@Other](#connector:docs::other)"},
      {MentionKind::Plugin, "mail::inbox", "[@Mail](#plugin:mail::inbox)"},
  }));
  EXPECT_EQ(state.resolutions[0].status, MentionResolutionStatus::Resolved);
  EXPECT_EQ(state.resolutions[1].status, MentionResolutionStatus::Unavailable);
  EXPECT_EQ(state.resolutions[2].status, MentionResolutionStatus::Unavailable);
  const TurnContextEnvelope envelope = complete_turn_context(state, {.user_message = "Look"});
  // The summary is cut at 600 characters, not bytes: the two-byte character is the 600th.
  EXPECT_THAT(envelope.text, HasSubstr("\"capabilitySummary\":\"" + std::string(599, 'x') + "\xC3\xA9\"}"));
  EXPECT_THAT(envelope.text, HasSubstr("(kind=plugin, mention_id=m0)"));
}

TEST_F(TypedMentionResolutionTest, HookContextsJoinTheEnvelopeInOrder) {
  TypedMentionState state = resolve_typed_mentions(request({}));
  const TurnContextEnvelope envelope =
      complete_turn_context(state, {.user_message = "hi", .session_start_context = "from start",
                                    .approval_bridge_context = "from bridge"});
  const std::size_t start = envelope.text.find("from start");
  const std::size_t bridge = envelope.text.find("from bridge");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(start, bridge);
  EXPECT_EQ(envelope.text.find("typed_mention_resolution"), std::string::npos);
}

}  // namespace
}  // namespace ov::agent_runtime::engine
