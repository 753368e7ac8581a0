// The messaging side of the configuration document: channel accounts with their access
// rules, start-up notices and the delivery targets of scheduled jobs.

#include "ov/core/config/channel_config.hpp"

#include <nlohmann/json.hpp>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {

namespace {

using config_json::ConfigReader;
using config_json::ordered;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kChannelTopicFields[] = {"requireMention", "enabled", "allowFrom", "agentId",
                                                    "systemPrompt"};
constexpr std::string_view kChannelGroupFields[] = {"requireMention", "groupPolicy",  "enabled", "allowFrom",
                                                    "agentId",        "systemPrompt", "topics"};
constexpr std::string_view kChannelEntryFields[] = {"requireMention", "enabled", "agentId", "systemPrompt"};
constexpr std::string_view kChannelSecurityFields[] = {"dmPolicy",    "groupAllowlist", "userAllowlist", "adminIds",
                                                       "groupPolicy", "groups",         "channels"};
constexpr std::string_view kChannelAccountFields[] = {
    "id",       "channelId", "label",            "enabled",               "agentId",      "credentials",
    "settings", "security",  "autoApproveTools", "notifySessionEviction", "notifyStartup"};
constexpr std::string_view kChannelStoreFields[] = {"accounts", "defaultAgentId", "defaultModel"};
constexpr std::string_view kChannelStartupFields[] = {"enabled", "windowSecs", "globalMax", "cooldownSecs",
                                                      "crashLoopThreshold"};
constexpr std::string_view kChannelTargetFields[] = {"channelId", "accountId", "chatId", "threadId", "label", "stale"};

void put_channel_list(Ordered& out, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) out[std::string(key)] = list;
}

template <class T>
void put_channel_map(Ordered& out, std::string_view key, const std::map<std::string, T>& map) {
  if (map.empty()) return;
  Ordered entries = Ordered::object();
  for (const auto& [id, entry] : map) entries[id] = ordered(entry);
  out[std::string(key)] = std::move(entries);
}

void put_channel_optional_policy(Ordered& out, const std::optional<GroupPolicy>& policy) {
  if (policy) out["groupPolicy"] = std::string(to_string(*policy));
}

}  // namespace

std::string_view to_string(DmPolicy value) { return ov::json::enum_name(value); }
std::string_view to_string(GroupPolicy value) { return ov::json::enum_name(value); }
std::string_view to_string(BuiltinChannelId value) {
  return ov::json::enum_name(value, ov::json::EnumNames<BuiltinChannelId>(kBuiltinChannelIdNames));
}

// ---------------------------------------------------------------------------------------
// ChannelId

ChannelId::ChannelId(BuiltinChannelId id) : text_(to_string(id)), builtin_(id) {}

ChannelId ChannelId::from_text(std::string text) {
  ChannelId out;
  out.builtin_.reset();
  for (const auto& [id, name] : kBuiltinChannelIdNames) {
    if (name == text) out.builtin_ = id;
  }
  out.text_ = std::move(text);
  return out;
}

void to_json(Ordered& out, const ChannelId& value) { out = value.text(); }

void from_json(const Value& in, ChannelId& value) {
  if (!in.is_string()) ov::json::fail_at(in, "data did not match any variant of untagged enum ChannelId");
  value = ChannelId::from_text(in.get<std::string>());
}

// ---------------------------------------------------------------------------------------
// Access rules

void to_json(Ordered& out, const TelegramTopicConfig& value) {
  out = Ordered::object();
  ov::json::put_optional(out, "requireMention", value.require_mention);
  ov::json::put_optional(out, "enabled", value.enabled);
  put_channel_list(out, "allowFrom", value.allow_from);
  ov::json::put_optional(out, "agentId", value.agent_id);
  ov::json::put_optional(out, "systemPrompt", value.system_prompt);
}

void from_json(const Value& in, TelegramTopicConfig& value) {
  TelegramTopicConfig v;
  ConfigReader r(in, "TelegramTopicConfig", kChannelTopicFields);
  r.optional("requireMention", v.require_mention);
  r.optional("enabled", v.enabled);
  r.optional("allowFrom", v.allow_from, {});
  r.optional("agentId", v.agent_id);
  r.optional("systemPrompt", v.system_prompt);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const TelegramGroupConfig& value) {
  out = Ordered::object();
  ov::json::put_optional(out, "requireMention", value.require_mention);
  put_channel_optional_policy(out, value.group_policy);
  ov::json::put_optional(out, "enabled", value.enabled);
  put_channel_list(out, "allowFrom", value.allow_from);
  ov::json::put_optional(out, "agentId", value.agent_id);
  ov::json::put_optional(out, "systemPrompt", value.system_prompt);
  put_channel_map(out, "topics", value.topics);
}

void from_json(const Value& in, TelegramGroupConfig& value) {
  TelegramGroupConfig v;
  ConfigReader r(in, "TelegramGroupConfig", kChannelGroupFields);
  r.optional("requireMention", v.require_mention);
  r.optional("groupPolicy", v.group_policy);
  r.optional("enabled", v.enabled);
  r.optional("allowFrom", v.allow_from, {});
  r.optional("agentId", v.agent_id);
  r.optional("systemPrompt", v.system_prompt);
  r.optional("topics", v.topics, {});
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const TelegramChannelConfig& value) {
  out = Ordered::object();
  ov::json::put_optional(out, "requireMention", value.require_mention);
  ov::json::put_optional(out, "enabled", value.enabled);
  ov::json::put_optional(out, "agentId", value.agent_id);
  ov::json::put_optional(out, "systemPrompt", value.system_prompt);
}

void from_json(const Value& in, TelegramChannelConfig& value) {
  TelegramChannelConfig v;
  ConfigReader r(in, "TelegramChannelConfig", kChannelEntryFields);
  r.optional("requireMention", v.require_mention);
  r.optional("enabled", v.enabled);
  r.optional("agentId", v.agent_id);
  r.optional("systemPrompt", v.system_prompt);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const SecurityConfig& value) {
  out = Ordered::object();
  out["dmPolicy"] = std::string(to_string(value.dm_policy));
  out["groupAllowlist"] = value.group_allowlist;
  out["userAllowlist"] = value.user_allowlist;
  out["adminIds"] = value.admin_ids;
  out["groupPolicy"] = std::string(to_string(value.group_policy));
  put_channel_map(out, "groups", value.groups);
  put_channel_map(out, "channels", value.channels);
}

void from_json(const Value& in, SecurityConfig& value) {
  SecurityConfig v;
  ConfigReader r(in, "SecurityConfig", kChannelSecurityFields);
  r.optional("dmPolicy", v.dm_policy, DmPolicy::Open);
  r.optional("groupAllowlist", v.group_allowlist, {});
  r.optional("userAllowlist", v.user_allowlist, {});
  r.optional("adminIds", v.admin_ids, {});
  r.optional("groupPolicy", v.group_policy, GroupPolicy::Open);
  r.optional("groups", v.groups, {});
  r.optional("channels", v.channels, {});
  r.finish();
  value = std::move(v);
}

// ---------------------------------------------------------------------------------------
// Accounts

void to_json(Ordered& out, const ChannelAccountConfig& value) {
  out = Ordered::object();
  out["id"] = value.id;
  out["channelId"] = value.channel_id.text();
  out["label"] = value.label;
  out["enabled"] = value.enabled;
  ov::json::put_optional(out, "agentId", value.agent_id);
  out["credentials"] = ordered(value.credentials);
  out["settings"] = ordered(value.settings);
  out["security"] = ordered(value.security);
  out["autoApproveTools"] = value.auto_approve_tools;
  out["notifySessionEviction"] = value.notify_session_eviction;
  out["notifyStartup"] = value.notify_startup;
}

void from_json(const Value& in, ChannelAccountConfig& value) {
  ChannelAccountConfig v;
  ConfigReader r(in, "ChannelAccountConfig", kChannelAccountFields);
  r.required("id", v.id);
  r.required("channelId", v.channel_id);
  r.required("label", v.label);
  r.optional("enabled", v.enabled, true);
  r.optional("agentId", v.agent_id);
  r.optional("credentials", v.credentials, {});
  r.optional("settings", v.settings, {});
  r.optional("security", v.security, {});
  r.optional("autoApproveTools", v.auto_approve_tools, false);
  r.optional("notifySessionEviction", v.notify_session_eviction, true);
  r.optional("notifyStartup", v.notify_startup, true);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const ChannelStoreConfig& value) {
  out = Ordered::object();
  Ordered accounts = Ordered::array();
  for (const auto& account : value.accounts) accounts.push_back(ordered(account));
  out["accounts"] = std::move(accounts);
  out["defaultAgentId"] = value.default_agent_id ? Ordered(*value.default_agent_id) : Ordered(nullptr);
  out["defaultModel"] = config_json::ordered_or_null(value.default_model);
}

void from_json(const Value& in, ChannelStoreConfig& value) {
  ChannelStoreConfig v;
  ConfigReader r(in, "ChannelStoreConfig", kChannelStoreFields);
  r.optional("accounts", v.accounts, {});
  r.optional("defaultAgentId", v.default_agent_id);
  r.optional("defaultModel", v.default_model);
  r.finish();
  value = std::move(v);
}

namespace {

// One walk for the mutable and the read-only visit: `Store` is ChannelStoreConfig with or
// without const.
template <class Store, class Visit>
void walk_channel_agent_ids(Store& store, const Visit& visit) {
  visit(store.default_agent_id);
  for (auto& account : store.accounts) {
    visit(account.agent_id);
    for (auto& [group_id, group] : account.security.groups) {
      visit(group.agent_id);
      for (auto& [topic_id, topic] : group.topics) visit(topic.agent_id);
    }
    for (auto& [channel_id, entry] : account.security.channels) visit(entry.agent_id);
  }
}

}  // namespace

void for_each_channel_agent_id(ChannelStoreConfig& store,
                               const std::function<void(std::optional<std::string>&)>& visit) {
  walk_channel_agent_ids(store, visit);
}

void for_each_channel_agent_id(const ChannelStoreConfig& store,
                               const std::function<void(const std::optional<std::string>&)>& visit) {
  walk_channel_agent_ids(store, visit);
}

// ---------------------------------------------------------------------------------------
// Start-up notices

void to_json(Ordered& out, const StartupNotificationConfig& value) {
  out = Ordered::object();
  out["enabled"] = value.enabled;
  out["windowSecs"] = value.window_secs;
  out["globalMax"] = value.global_max;
  out["cooldownSecs"] = value.cooldown_secs;
  out["crashLoopThreshold"] = value.crash_loop_threshold;
}

void from_json(const Value& in, StartupNotificationConfig& value) {
  const StartupNotificationConfig d;
  StartupNotificationConfig v;
  ConfigReader r(in, "StartupNotificationConfig", kChannelStartupFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("windowSecs", v.window_secs, d.window_secs);
  r.optional("globalMax", v.global_max, d.global_max);
  r.optional("cooldownSecs", v.cooldown_secs, d.cooldown_secs);
  r.optional("crashLoopThreshold", v.crash_loop_threshold, d.crash_loop_threshold);
  r.finish();
  value = v;
}

// ---------------------------------------------------------------------------------------
// Delivery targets

void to_json(Ordered& out, const CronDeliveryTarget& value) {
  out = Ordered::object();
  out["channelId"] = value.channel_id;
  out["accountId"] = value.account_id;
  out["chatId"] = value.chat_id;
  ov::json::put_optional(out, "threadId", value.thread_id);
  ov::json::put_optional(out, "label", value.label);
  out["stale"] = value.stale;
}

void from_json(const Value& in, CronDeliveryTarget& value) {
  CronDeliveryTarget v;
  ConfigReader r(in, "CronDeliveryTarget", kChannelTargetFields);
  r.required("channelId", v.channel_id);
  r.required("accountId", v.account_id);
  r.required("chatId", v.chat_id);
  r.optional("threadId", v.thread_id);
  r.optional("label", v.label);
  r.optional("stale", v.stale, false);
  r.finish();
  value = std::move(v);
}

std::vector<CronDeliveryTarget> parse_cron_delivery_targets(std::string_view text) {
  ov::json::NullWordingScope wording(ov::json::kConfigNullWording);
  return ov::json::parse_as<std::vector<CronDeliveryTarget>>(text);
}

std::string cron_delivery_targets_to_text(std::span<const CronDeliveryTarget> targets) {
  Ordered list = Ordered::array();
  for (const auto& target : targets) list.push_back(ordered(target));
  return ov::json::dump(list);
}

}  // namespace ov::core
