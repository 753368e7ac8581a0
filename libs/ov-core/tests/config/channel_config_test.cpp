#include "ov/core/config/channel_config.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::core {
namespace {

using config_test::compact;
using config_test::read;

TEST(ChannelConfigJson, ChannelIdsAreBuiltInOnlyByExactText) {
  struct Case {
    const char* text;
    std::optional<BuiltinChannelId> builtin;
  };
  const Case cases[] = {
      {"telegram", BuiltinChannelId::Telegram}, {"qqbot", BuiltinChannelId::Qqbot},
      {"googlechat", BuiltinChannelId::Googlechat}, {"Telegram", std::nullopt},
      {"matrix", std::nullopt},                  {"", std::nullopt},
      {"slack ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string json = std::string(R"({"id":"a","label":"L","channelId":")") + c.text + "\"}";
    const auto account = read<ChannelAccountConfig>(json);
    EXPECT_EQ(account.channel_id.builtin(), c.builtin);
    EXPECT_EQ(account.channel_id.is_custom(), !c.builtin.has_value());
    EXPECT_EQ(account.channel_id.text(), c.text);
    EXPECT_EQ(config_test::written(account)["channelId"], c.text);
  }
  EXPECT_EQ(ChannelId(BuiltinChannelId::Imessage).text(), "imessage");
  EXPECT_EQ(ChannelId::from_text("line"), ChannelId(BuiltinChannelId::Line));
}

// The override records keep "not set at this level" apart from false and empty.
TEST(ChannelConfigJson, OverrideEntriesWriteOnlyWhatIsSet) {
  struct Case {
    const char* name;
    const char* security;
    const char* written;
  };
  const Case cases[] = {
      {"mention off only", R"({"groups":{"g":{"requireMention":false}}})", R"({"g":{"requireMention":false}})"},
      {"nulls are unset", R"({"groups":{"g":{"requireMention":null,"enabled":null,"groupPolicy":null}}})", R"({"g":{}})"},
      {"empty lists and maps", R"({"groups":{"g":{"allowFrom":[],"topics":{}}}})", R"({"g":{}})"},
      {"topic with empty allow list", R"({"groups":{"g":{"topics":{"t":{"allowFrom":[],"enabled":true}}}}})",
       R"({"g":{"topics":{"t":{"enabled":true}}}})"},
      {"group policy override", R"({"groups":{"g":{"groupPolicy":"allowlist"}}})",
       R"({"g":{"groupPolicy":"allowlist"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto security = read<SecurityConfig>(c.security);
    EXPECT_EQ(ov::json::dump(config_test::written(security)["groups"]), c.written);
  }
  const auto unset = read<TelegramGroupConfig>("{}");
  EXPECT_FALSE(unset.require_mention.has_value());
  EXPECT_FALSE(unset.group_policy.has_value());
  const auto off = read<TelegramGroupConfig>(R"({"requireMention":false,"enabled":false})");
  EXPECT_EQ(off.require_mention, false);
  EXPECT_EQ(off.enabled, false);

  // An account writes no `agentId` when it has none, and its security without empty maps.
  EXPECT_EQ(compact(read<ChannelAccountConfig>(R"({"id":"a","channelId":"irc","label":"L","agentId":null})")),
            compact(read<ChannelAccountConfig>(R"({"id":"a","channelId":"irc","label":"L"})")));
}

TEST(ChannelConfigJson, CredentialsAndSettingsAreCarriedUnchanged) {
  const auto account = read<ChannelAccountConfig>(
      R"({"id":"a","channelId":"discord","label":"L","credentials":["odd",{"z":1,"a":null}],"settings":"text"})");
  EXPECT_EQ(ov::json::dump(config_test::written(account)["credentials"]), R"(["odd",{"a":null,"z":1}])");
  EXPECT_EQ(ov::json::dump(config_test::written(account)["settings"]), R"("text")");
  EXPECT_TRUE(read<ChannelAccountConfig>(R"({"id":"a","channelId":"irc","label":"L"})").credentials.is_null());
}

// Every agent id slot is visited once, in document order, and can be rewritten in place.
TEST(ChannelConfigJson, AgentIdWalkVisitsEverySlot) {
  auto store = read<ChannelStoreConfig>(R"({
    "defaultAgentId": "default",
    "accounts": [
      {"id": "a", "channelId": "telegram", "label": "A", "agentId": "default",
       "security": {"groups": {"g1": {"agentId": "default", "topics": {"t1": {"agentId": "default"}, "t2": {}}},
                               "g2": {"agentId": "other"}},
                    "channels": {"c1": {"agentId": "default"}}}},
      {"id": "b", "channelId": "slack", "label": "B"}
    ]})");
  std::vector<std::string> seen;
  for_each_channel_agent_id(std::as_const(store), [&](const std::optional<std::string>& id) {
    seen.push_back(id.value_or("-"));
  });
  EXPECT_THAT(seen, ::testing::ElementsAre("default", "default", "default", "default", "-", "other", "default", "-"));

  for_each_channel_agent_id(store, [](std::optional<std::string>& id) {
    if (id == "default") id = "ov-main";
  });
  EXPECT_EQ(store.default_agent_id, "ov-main");
  EXPECT_EQ(store.accounts[0].agent_id, "ov-main");
  EXPECT_EQ(store.accounts[0].security.groups.at("g1").agent_id, "ov-main");
  EXPECT_EQ(store.accounts[0].security.groups.at("g1").topics.at("t1").agent_id, "ov-main");
  EXPECT_FALSE(store.accounts[0].security.groups.at("g1").topics.at("t2").agent_id.has_value());
  EXPECT_EQ(store.accounts[0].security.groups.at("g2").agent_id, "other");
  EXPECT_EQ(store.accounts[0].security.channels.at("c1").agent_id, "ov-main");
  EXPECT_FALSE(store.accounts[1].agent_id.has_value());
}

TEST(ChannelConfigJson, DeliveryTargetListsRoundTripAsCompactText) {
  const std::string text =
      R"([{"channelId":"telegram","accountId":"tg","chatId":"42","stale":false},)"
      R"({"channelId":"matrix","accountId":"mx","chatId":"!room","threadId":"t","label":"Ops","stale":true}])";
  const auto targets = parse_cron_delivery_targets(text);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_FALSE(targets[0].thread_id.has_value());
  EXPECT_EQ(targets[1].label, "Ops");
  EXPECT_EQ(cron_delivery_targets_to_text(targets), text);

  // `stale` absent reads as false and is always written.
  EXPECT_EQ(cron_delivery_targets_to_text(
                parse_cron_delivery_targets(R"([{"chatId":"1","accountId":"a","channelId":"irc","threadId":null}])")),
            R"([{"channelId":"irc","accountId":"a","chatId":"1","stale":false}])");
  EXPECT_EQ(cron_delivery_targets_to_text({}), "[]");
}

TEST(ChannelConfigJson, DeliveryTargetTextErrorsNameTheirPlace) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"missing chat", R"([{"channelId":"irc","accountId":"a"}])", "missing field `chatId` at line 1 column"},
      {"repeated key", R"([{"channelId":"irc","accountId":"a","chatId":"1","chatId":"2"}])",
       "duplicate field `chatId` at line 1 column"},
      {"not a list", R"({"channelId":"irc"})", "invalid type: map, expected a sequence at line 1 column"},
      {"not JSON", "[{", "at line 1 column"},
      {"null stale", R"([{"channelId":"irc","accountId":"a","chatId":"1","stale":null}])",
       "invalid type: unit value, expected a boolean at line 1 column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ov::testing::error_of([&] { parse_cron_delivery_targets(c.text); }), ::testing::HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace ov::core
