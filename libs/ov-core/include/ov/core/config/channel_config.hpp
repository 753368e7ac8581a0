// ov/core/config/channel_config.hpp: the messaging side of the configuration document:
// `channels` (ChannelStoreConfig: the accounts, each with its platform, agent, credentials,
// options and access rules), `startupNotification` (StartupNotificationConfig), and the
// delivery targets of scheduled jobs (CronDeliveryTarget), which the scheduled-job store
// keeps as compact JSON text of its own.
//
// Readers: object or positional array form, unknown keys skipped; an account needs `id`,
// `channelId` and `label`. `channelId` is any string: one of the thirteen built-in ids
// (compared byte for byte) or a custom id kept exactly; anything else fails with "data did
// not match any variant of untagged enum ChannelId". Policies take exactly their spellings.
//
// Writers: keys in declaration order. An account leaves out `agentId` when unset; the
// access records leave out every unset three-state value, empty list and empty map, so
// "not set at this level" survives a round trip. Maps are written sorted by key.
//
//   for_each_channel_agent_id(config.channels, [](std::optional<std::string>& id) {
//     if (id == "old") id = "new";
//   });
//
// Plain values and pure functions; any thread may use them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"
#include "ov/core/config/opaque_json.hpp"

namespace ov::core {

// ---------------------------------------------------------------------------------------
// Access rules of an account (`security`)

// Who may talk to the agent in direct messages.
enum class DmPolicy { Open, Allowlist, Pairing };
inline constexpr std::pair<DmPolicy, std::string_view> kDmPolicyNames[] = {
    {DmPolicy::Open, "open"}, {DmPolicy::Allowlist, "allowlist"}, {DmPolicy::Pairing, "pairing"}};
constexpr std::span<const std::pair<DmPolicy, std::string_view>> json_enum_names(DmPolicy) { return kDmPolicyNames; }
std::string_view to_string(DmPolicy value);

// Which group chats the agent serves.
enum class GroupPolicy { Open, Allowlist, Disabled };
inline constexpr std::pair<GroupPolicy, std::string_view> kGroupPolicyNames[] = {
    {GroupPolicy::Open, "open"}, {GroupPolicy::Allowlist, "allowlist"}, {GroupPolicy::Disabled, "disabled"}};
constexpr std::span<const std::pair<GroupPolicy, std::string_view>> json_enum_names(GroupPolicy) {
  return kGroupPolicyNames;
}
std::string_view to_string(GroupPolicy value);

// One topic inside a group. Unset means "the enclosing level decides".
struct TelegramTopicConfig {
  std::optional<bool> require_mention;       // "requireMention"
  std::optional<bool> enabled;               // "enabled"
  std::vector<std::string> allow_from;       // "allowFrom": no key when empty
  std::optional<std::string> agent_id;       // "agentId"
  std::optional<std::string> system_prompt;  // "systemPrompt"
  friend bool operator==(const TelegramTopicConfig&, const TelegramTopicConfig&) = default;
};

// One group chat.
struct TelegramGroupConfig {
  std::optional<bool> require_mention;        // "requireMention"
  std::optional<GroupPolicy> group_policy;    // "groupPolicy": override of the account's
  std::optional<bool> enabled;                // "enabled"
  std::vector<std::string> allow_from;        // "allowFrom": no key when empty
  std::optional<std::string> agent_id;        // "agentId"
  std::optional<std::string> system_prompt;   // "systemPrompt"
  std::map<std::string, TelegramTopicConfig> topics;  // "topics", by topic id: no key when empty
  friend bool operator==(const TelegramGroupConfig&, const TelegramGroupConfig&) = default;
};

// One broadcast channel.
struct TelegramChannelConfig {
  std::optional<bool> require_mention;       // "requireMention"
  std::optional<bool> enabled;               // "enabled"
  std::optional<std::string> agent_id;       // "agentId"
  std::optional<std::string> system_prompt;  // "systemPrompt"
  friend bool operator==(const TelegramChannelConfig&, const TelegramChannelConfig&) = default;
};

// `security` of an account.
struct SecurityConfig {
  DmPolicy dm_policy = DmPolicy::Open;            // "dmPolicy"
  std::vector<std::string> group_allowlist;       // "groupAllowlist"
  std::vector<std::string> user_allowlist;        // "userAllowlist"
  std::vector<std::string> admin_ids;             // "adminIds"
  GroupPolicy group_policy = GroupPolicy::Open;   // "groupPolicy"
  std::map<std::string, TelegramGroupConfig> groups;      // "groups", by group id: no key when empty
  std::map<std::string, TelegramChannelConfig> channels;  // "channels", by channel id: no key when empty
  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// Accounts

// The built-in platforms, in declaration order.
enum class BuiltinChannelId {
  Telegram, Wechat, Wecom, Whatsapp, Discord, Irc, Googlechat, Slack, Signal, Imessage, Line, Feishu, Qqbot
};
inline constexpr std::pair<BuiltinChannelId, std::string_view> kBuiltinChannelIdNames[] = {
    {BuiltinChannelId::Telegram, "telegram"},     {BuiltinChannelId::Wechat, "wechat"},
    {BuiltinChannelId::Wecom, "wecom"},           {BuiltinChannelId::Whatsapp, "whatsapp"},
    {BuiltinChannelId::Discord, "discord"},       {BuiltinChannelId::Irc, "irc"},
    {BuiltinChannelId::Googlechat, "googlechat"}, {BuiltinChannelId::Slack, "slack"},
    {BuiltinChannelId::Signal, "signal"},         {BuiltinChannelId::Imessage, "imessage"},
    {BuiltinChannelId::Line, "line"},             {BuiltinChannelId::Feishu, "feishu"},
    {BuiltinChannelId::Qqbot, "qqbot"}};
std::string_view to_string(BuiltinChannelId value);

// The platform of an account: a built-in id or any other text as a custom id. Held as the
// text itself, so a custom id is written back exactly as read.
class ChannelId {
 public:
  // "telegram": a placeholder only; the key is required whenever an account is read.
  ChannelId() : ChannelId(BuiltinChannelId::Telegram) {}
  explicit ChannelId(BuiltinChannelId id);
  // Built-in when `text` equals a built-in id byte for byte ("Telegram" is custom).
  static ChannelId from_text(std::string text);

  const std::string& text() const noexcept { return text_; }
  std::optional<BuiltinChannelId> builtin() const noexcept { return builtin_; }
  bool is_custom() const noexcept { return !builtin_.has_value(); }

  friend bool operator==(const ChannelId&, const ChannelId&) = default;

 private:
  std::string text_;
  std::optional<BuiltinChannelId> builtin_;
};

// One messaging account; element of `accounts`.
struct ChannelAccountConfig {
  std::string id;                 // "id", required: what delivery targets name
  ChannelId channel_id;           // "channelId", required
  std::string label;              // "label", required
  bool enabled = true;            // "enabled"
  // "agentId": the agent of this account, after a topic, group or channel entry's own and
  // before the configuration-wide default; no key when unset.
  std::optional<std::string> agent_id;
  OpaqueJson credentials;         // "credentials": secret-bearing, carried unchanged; never logged
  OpaqueJson settings;            // "settings": per-account options, carried unchanged
  SecurityConfig security;        // "security"
  bool auto_approve_tools = false;        // "autoApproveTools"
  bool notify_session_eviction = true;    // "notifySessionEviction"
  bool notify_startup = true;             // "notifyStartup"
  friend bool operator==(const ChannelAccountConfig&, const ChannelAccountConfig&) = default;
};

// `channels`.
struct ChannelStoreConfig {
  std::vector<ChannelAccountConfig> accounts;   // "accounts", in the user's order
  std::optional<std::string> default_agent_id;  // "defaultAgentId": null when unset
  std::optional<ActiveModel> default_model;     // "defaultModel": null when unset
  friend bool operator==(const ChannelStoreConfig&, const ChannelStoreConfig&) = default;
};

// Calls `visit` once for every agent id slot of the section, set or not, in this order: the
// store's `defaultAgentId`; then per account its `agentId`, each group's `agentId` followed
// by the group's topics' (groups and topics by key), then each channel entry's. `visit` may
// change the value in place.
void for_each_channel_agent_id(ChannelStoreConfig& store, const std::function<void(std::optional<std::string>&)>& visit);
void for_each_channel_agent_id(const ChannelStoreConfig& store,
                               const std::function<void(const std::optional<std::string>&)>& visit);

// `startupNotification`: the "back online" notice a fresh start sends to recently active
// chats (accounts with `notifyStartup` false are skipped).
struct StartupNotificationConfig {
  bool enabled = true;                      // "enabled"
  std::uint64_t window_secs = 259200;       // "windowSecs": 72 hours
  std::uint64_t global_max = 30;            // "globalMax": chats per start
  std::uint64_t cooldown_secs = 1800;       // "cooldownSecs": per chat
  // "crashLoopThreshold": no notice at all when the crash count handed to the process is at
  // least this value.
  std::uint32_t crash_loop_threshold = 3;
  friend bool operator==(const StartupNotificationConfig&, const StartupNotificationConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// Delivery targets of a scheduled job

struct CronDeliveryTarget {
  std::string channel_id;                // "channelId", required: platform id as plain text
  std::string account_id;                // "accountId", required: `id` of an account
  std::string chat_id;                   // "chatId", required
  std::optional<std::string> thread_id;  // "threadId": no key when unset
  std::optional<std::string> label;      // "label": no key when unset
  bool stale = false;                    // "stale": needs editing, not delivered to
  friend bool operator==(const CronDeliveryTarget&, const CronDeliveryTarget&) = default;
};

// Reads a stored target list (a JSON array). Throws ov::json::JsonError whose message ends
// with " at line L column C"; a key repeated inside one target is refused.
std::vector<CronDeliveryTarget> parse_cron_delivery_targets(std::string_view text);
// The compact text stored for a target list: no whitespace, keys in declaration order.
std::string cron_delivery_targets_to_text(std::span<const CronDeliveryTarget> targets);

// ---------------------------------------------------------------------------------------
// JSON

void to_json(nlohmann::ordered_json& out, const TelegramTopicConfig& value);
void from_json(const nlohmann::json& in, TelegramTopicConfig& value);
void to_json(nlohmann::ordered_json& out, const TelegramGroupConfig& value);
void from_json(const nlohmann::json& in, TelegramGroupConfig& value);
void to_json(nlohmann::ordered_json& out, const TelegramChannelConfig& value);
void from_json(const nlohmann::json& in, TelegramChannelConfig& value);
void to_json(nlohmann::ordered_json& out, const SecurityConfig& value);
void from_json(const nlohmann::json& in, SecurityConfig& value);
void to_json(nlohmann::ordered_json& out, const ChannelId& value);
void from_json(const nlohmann::json& in, ChannelId& value);
void to_json(nlohmann::ordered_json& out, const ChannelAccountConfig& value);
void from_json(const nlohmann::json& in, ChannelAccountConfig& value);
void to_json(nlohmann::ordered_json& out, const ChannelStoreConfig& value);
void from_json(const nlohmann::json& in, ChannelStoreConfig& value);
void to_json(nlohmann::ordered_json& out, const StartupNotificationConfig& value);
void from_json(const nlohmann::json& in, StartupNotificationConfig& value);
void to_json(nlohmann::ordered_json& out, const CronDeliveryTarget& value);
void from_json(const nlohmann::json& in, CronDeliveryTarget& value);

}  // namespace ov::core
