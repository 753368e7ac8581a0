#include "ov/core/session/session_kinds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "ov/base/json.hpp"

namespace ov::core::session {
namespace {

TEST(SessionKindsTest, KindsParseExactlyAndEverythingElseIsRegular) {
  const struct {
    const char* text;
    SessionKind kind;
  } cases[] = {
      {"regular", SessionKind::Regular},
      {"personal_assistant", SessionKind::PersonalAssistant},
      {"personal_assistant_im", SessionKind::PersonalAssistantIm},
      {"personal_assistant_research", SessionKind::PersonalAssistantResearch},
      {"side", SessionKind::Side},
      {"knowledge", SessionKind::Knowledge},
      {"design", SessionKind::Design},
      {"eval_fixture", SessionKind::EvalFixture},
      {"Side", SessionKind::Regular},
      {"", SessionKind::Regular},
      {"side ", SessionKind::Regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_session_kind(c.text), c.kind);
  }
  for (int value = 0; value <= 7; ++value) {
    const auto kind = static_cast<SessionKind>(value);
    EXPECT_EQ(parse_session_kind(to_string(kind)), kind);
  }
}

TEST(SessionKindsTest, OriginRoundTripsAndRefusesMissingOrRepeatedFields) {
  const SessionOrigin origin{"channel", "chan-7", "Team chat"};
  EXPECT_EQ(session_origin_json(origin), R"({"kind":"channel","id":"chan-7","label":"Team chat"})");
  EXPECT_EQ(parse_session_origin(session_origin_json(origin)), origin);
  EXPECT_EQ(parse_session_origin(R"({"label":"L","extra":[1],"id":"i","kind":"k"})"), (SessionOrigin{"k", "i", "L"}));

  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"kind":"a","kind":"b","id":"i","label":"l"})", "duplicate field `kind`"},
      {R"({"kind":"a","id":"i","label":"l","label":"m"})", "duplicate field `label`"},
      {R"({"kind":"a","label":"l"})", "missing field `id`"},
      {R"({"kind":1,"id":"i","label":"l"})", "invalid type: integer `1`"},
      {R"(["a","i","l"] x)", "trailing"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { (void)parse_session_origin(c.text); },
                ::testing::ThrowsMessage<ov::Error>(::testing::HasSubstr(c.message)));
  }
}

TEST(SessionKindsTest, AttachmentMetadataMergesMarkersIntoWhatWasThere) {
  const nlohmann::json queued = {{"queued_message", true}};
  const struct {
    const char* name;
    std::optional<std::string> existing;
    const char* merged;
  } cases[] = {
      {"nothing there", std::nullopt, R"({"queued_message":true})"},
      {"not JSON", "{oops", R"({"queued_message":true})"},
      {"a non-empty array", R"([{"name":"a.png"}])", R"({"queued_message":true,"user_attachments":[{"name":"a.png"}]})"},
      {"an empty array", "[]", R"({"queued_message":true})"},
      {"an object with the marker false", R"({"queued_message":false,"keep":1})", R"({"keep":1,"queued_message":true})"},
      {"a number", "5", R"({"queued_message":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_attachment_metadata(queued, c.existing), c.merged);
  }
  // Markers that are not an object replace whatever was there.
  EXPECT_EQ(merge_attachment_metadata(nlohmann::json::array({1}), R"({"a":1})"), "[1]");
}

TEST(SessionKindsTest, QueuedMessageMetadataAppliesItsMarkersInOrder) {
  const std::optional<std::string> existing = R"({"files":["a"]})";
  EXPECT_EQ(queued_message_attachment_metadata(true, nlohmann::json("c"), true, true, existing),
            R"({"plan_trigger":true,"queued_message":true})");
  EXPECT_EQ(queued_message_attachment_metadata(false, nlohmann::json("note"), true, false, existing),
            R"({"files":["a"],"plan_comment":"note"})");
  EXPECT_EQ(queued_message_attachment_metadata(false, std::nullopt, true, true, existing),
            R"({"files":["a"],"goal_trigger":true,"queued_message":true})");
  EXPECT_EQ(queued_message_attachment_metadata(false, std::nullopt, false, false, existing), existing);
  EXPECT_EQ(queued_message_attachment_metadata(false, std::nullopt, false, false, std::nullopt), std::nullopt);
}

TEST(SessionKindsTest, MemoryPolicyValues) {
  EXPECT_EQ(parse_memory_policy_value("allow"), MemoryPolicyValue::Allow);
  EXPECT_EQ(parse_memory_policy_value("deny"), MemoryPolicyValue::Deny);
  for (const char* other : {"", "Allow", "inherit", "deny "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(parse_memory_policy_value(other), MemoryPolicyValue::Unset);
  }
}

}  // namespace
}  // namespace ov::core::session
