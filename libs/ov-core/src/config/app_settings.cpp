// Application sections of the configuration: panels, sprite, pet, onboarding, notifications,
// shortcuts, quick prompts and the built-in server.

#include "ov/core/config/app_settings.hpp"

#include <utility>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace detail_app_settings {

using config_json::ConfigReader;
using config_json::RecordWriter;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::string_view kCanvasFields[] = {"enabled",     "autoShow",              "defaultContentType",
                                              "maxProjects", "maxVersionsPerProject", "panelWidth"};
constexpr std::string_view kDesignFields[] = {
    "enabled",   "autoShow",          "defaultSystemId", "autoCritique",      "maxVersionsPerArtifact", "panelWidth",
    "selfCheck", "maxExtractImageMb", "exportScale",     "exportJpegQuality", "lastModel"};
constexpr std::string_view kSpriteTriggerFields[] = {"editIdle", "noteOpen", "conversation", "periodic", "paste"};
constexpr std::string_view kSpriteSenseFields[] = {"doc", "edit", "conversation", "memory", "awareness"};
constexpr std::string_view kSpriteFields[] = {
    "enabled",      "idleEditSecs",  "minChangeChars", "cooldownSecs", "maxPerSessionPerHour",
    "periodicSecs", "pasteMinChars", "proactive",      "triggers",     "senses",
    "maxTokens",    "timeoutSecs",   "modelOverride"};
constexpr std::string_view kPetFields[] = {"enabled", "selectedPetRef"};
constexpr std::string_view kOnboardingFields[] = {"completedVersion", "completedAt", "skippedSteps",
                                                  "draft",            "draftStep",   "everCompleted"};
constexpr std::string_view kNotificationFields[] = {"enabled", "showChatContent", "notifyOnBackgroundJobComplete"};
constexpr std::string_view kShortcutBindingFields[] = {"id", "keys", "enabled"};
constexpr std::string_view kShortcutFields[] = {"bindings"};
constexpr std::string_view kQuickPromptItemFields[] = {"id", "title", "content", "createdAt"};
constexpr std::string_view kQuickPromptFields[] = {"items"};
constexpr std::string_view kServerFields[] = {"bindAddr", "apiKey", "knowledgeAgentReadToken", "publicBaseUrl"};

}  // namespace detail_app_settings
using namespace detail_app_settings;

void to_json(Ordered& out, const CanvasConfig& value) {
  RecordWriter(out)
      .put("enabled", value.enabled)
      .put("autoShow", value.auto_show)
      .put("defaultContentType", value.default_content_type)
      .put("maxProjects", value.max_projects)
      .put("maxVersionsPerProject", value.max_versions_per_project)
      .put("panelWidth", value.panel_width);
}

void from_json(const Value& in, CanvasConfig& value) {
  const CanvasConfig d;
  CanvasConfig v;
  ConfigReader r(in, "CanvasConfig", kCanvasFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("autoShow", v.auto_show, d.auto_show);
  r.optional("defaultContentType", v.default_content_type, d.default_content_type);
  r.optional("maxProjects", v.max_projects, d.max_projects);
  r.optional("maxVersionsPerProject", v.max_versions_per_project, d.max_versions_per_project);
  r.optional("panelWidth", v.panel_width, d.panel_width);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const DesignConfig& value) {
  RecordWriter(out)
      .put("enabled", value.enabled)
      .put("autoShow", value.auto_show)
      .put("defaultSystemId", value.default_system_id)
      .put("autoCritique", value.auto_critique)
      .put("maxVersionsPerArtifact", value.max_versions_per_artifact)
      .put("panelWidth", value.panel_width)
      .put("selfCheck", value.self_check)
      .put("maxExtractImageMb", value.max_extract_image_mb)
      .put("exportScale", value.export_scale)
      .put("exportJpegQuality", value.export_jpeg_quality)
      .put_set("lastModel", value.last_model);
}

void from_json(const Value& in, DesignConfig& value) {
  const DesignConfig d;
  DesignConfig v;
  ConfigReader r(in, "DesignConfig", kDesignFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("autoShow", v.auto_show, d.auto_show);
  r.optional("defaultSystemId", v.default_system_id);
  r.optional("autoCritique", v.auto_critique, d.auto_critique);
  r.optional("maxVersionsPerArtifact", v.max_versions_per_artifact, d.max_versions_per_artifact);
  r.optional("panelWidth", v.panel_width, d.panel_width);
  r.optional("selfCheck", v.self_check, d.self_check);
  r.optional("maxExtractImageMb", v.max_extract_image_mb, d.max_extract_image_mb);
  r.optional("exportScale", v.export_scale, d.export_scale);
  r.optional("exportJpegQuality", v.export_jpeg_quality, d.export_jpeg_quality);
  r.optional("lastModel", v.last_model);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const SpriteTriggers& value) {
  RecordWriter(out)
      .put("editIdle", value.edit_idle)
      .put("noteOpen", value.note_open)
      .put("conversation", value.conversation)
      .put("periodic", value.periodic)
      .put("paste", value.paste);
}

void from_json(const Value& in, SpriteTriggers& value) {
  const SpriteTriggers d;
  SpriteTriggers v;
  ConfigReader r(in, "SpriteTriggers", kSpriteTriggerFields);
  r.optional("editIdle", v.edit_idle, d.edit_idle);
  r.optional("noteOpen", v.note_open, d.note_open);
  r.optional("conversation", v.conversation, d.conversation);
  r.optional("periodic", v.periodic, d.periodic);
  r.optional("paste", v.paste, d.paste);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const SpriteSenses& value) {
  RecordWriter(out)
      .put("doc", value.doc)
      .put("edit", value.edit)
      .put("conversation", value.conversation)
      .put("memory", value.memory)
      .put("awareness", value.awareness);
}

void from_json(const Value& in, SpriteSenses& value) {
  SpriteSenses v;
  ConfigReader r(in, "SpriteSenses", kSpriteSenseFields);
  r.optional("doc", v.doc, true);
  r.optional("edit", v.edit, true);
  r.optional("conversation", v.conversation, true);
  r.optional("memory", v.memory, true);
  r.optional("awareness", v.awareness, true);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const SpriteConfig& value) {
  RecordWriter(out)
      .put("enabled", value.enabled)
      .put("idleEditSecs", value.idle_edit_secs)
      .put("minChangeChars", value.min_change_chars)
      .put("cooldownSecs", value.cooldown_secs)
      .put("maxPerSessionPerHour", value.max_per_session_per_hour)
      .put("periodicSecs", value.periodic_secs)
      .put("pasteMinChars", value.paste_min_chars)
      .put("proactive", value.proactive)
      .put("triggers", value.triggers)
      .put("senses", value.senses)
      .put("maxTokens", value.max_tokens)
      .put("timeoutSecs", value.timeout_secs)
      .put_set("modelOverride", value.model_override);
}

void from_json(const Value& in, SpriteConfig& value) {
  const SpriteConfig d;
  SpriteConfig v;
  ConfigReader r(in, "SpriteConfig", kSpriteFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("idleEditSecs", v.idle_edit_secs, d.idle_edit_secs);
  r.optional("minChangeChars", v.min_change_chars, d.min_change_chars);
  r.optional("cooldownSecs", v.cooldown_secs, d.cooldown_secs);
  r.optional("maxPerSessionPerHour", v.max_per_session_per_hour, d.max_per_session_per_hour);
  r.optional("periodicSecs", v.periodic_secs, d.periodic_secs);
  r.optional("pasteMinChars", v.paste_min_chars, d.paste_min_chars);
  r.optional("proactive", v.proactive, d.proactive);
  r.optional("triggers", v.triggers, {});
  r.optional("senses", v.senses, {});
  r.optional("maxTokens", v.max_tokens, d.max_tokens);
  r.optional("timeoutSecs", v.timeout_secs, d.timeout_secs);
  r.optional("modelOverride", v.model_override);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const PetConfig& value) {
  RecordWriter(out).put("enabled", value.enabled).put("selectedPetRef", value.selected_pet_ref);
}

void from_json(const Value& in, PetConfig& value) {
  const PetConfig d;
  PetConfig v;
  ConfigReader r(in, "PetConfig", kPetFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("selectedPetRef", v.selected_pet_ref, d.selected_pet_ref);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const OnboardingState& value) {
  RecordWriter(out)
      .put("completedVersion", value.completed_version)
      .put("completedAt", value.completed_at)
      .put("skippedSteps", value.skipped_steps)
      .put_set("draft", value.draft)
      .put("draftStep", value.draft_step)
      .put("everCompleted", value.ever_completed);
}

void from_json(const Value& in, OnboardingState& value) {
  OnboardingState v;
  ConfigReader r(in, "OnboardingState", kOnboardingFields);
  r.optional("completedVersion", v.completed_version, 0);
  r.optional("completedAt", v.completed_at);
  r.optional("skippedSteps", v.skipped_steps, {});
  r.optional("draft", v.draft);
  r.optional("draftStep", v.draft_step, 0);
  r.optional("everCompleted", v.ever_completed, false);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const NotificationConfig& value) {
  RecordWriter(out)
      .put("enabled", value.enabled)
      .put("showChatContent", value.show_chat_content)
      .put("notifyOnBackgroundJobComplete", value.notify_on_background_job_complete);
}

void from_json(const Value& in, NotificationConfig& value) {
  NotificationConfig v;
  ConfigReader r(in, "NotificationConfig", kNotificationFields);
  r.optional("enabled", v.enabled, true);
  r.optional("showChatContent", v.show_chat_content, true);
  r.optional("notifyOnBackgroundJobComplete", v.notify_on_background_job_complete, true);
  r.finish();
  value = v;
}

std::vector<ShortcutBinding> ShortcutConfig::default_bindings() {
  return {ShortcutBinding{.id = "quickChat", .keys = "Alt+Space", .enabled = true}};
}

void to_json(Ordered& out, const ShortcutBinding& value) {
  RecordWriter(out).put("id", value.id).put("keys", value.keys).put("enabled", value.enabled);
}

void from_json(const Value& in, ShortcutBinding& value) {
  ShortcutBinding v;
  ConfigReader r(in, "ShortcutBinding", kShortcutBindingFields);
  r.required("id", v.id);
  r.required("keys", v.keys);
  r.optional("enabled", v.enabled, true);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const ShortcutConfig& value) { RecordWriter(out).put("bindings", value.bindings); }

void from_json(const Value& in, ShortcutConfig& value) {
  ShortcutConfig v;
  ConfigReader r(in, "ShortcutConfig", kShortcutFields);
  r.optional("bindings", v.bindings, ShortcutConfig::default_bindings());
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const QuickPromptItem& value) {
  RecordWriter(out)
      .put("id", value.id)
      .put("title", value.title)
      .put("content", value.content)
      .put("createdAt", value.created_at);
}

void from_json(const Value& in, QuickPromptItem& value) {
  QuickPromptItem v;
  ConfigReader r(in, "QuickPromptItem", kQuickPromptItemFields);
  r.required("id", v.id);
  r.required("title", v.title);
  r.required("content", v.content);
  r.required("createdAt", v.created_at);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const QuickPromptConfig& value) { RecordWriter(out).put("items", value.items); }

void from_json(const Value& in, QuickPromptConfig& value) {
  QuickPromptConfig v;
  ConfigReader r(in, "QuickPromptConfig", kQuickPromptFields);
  r.optional("items", v.items, {});
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const EmbeddedServerConfig& value) {
  RecordWriter(out)
      .put("bindAddr", value.bind_addr)
      .put_set("apiKey", value.api_key)
      .put_set("knowledgeAgentReadToken", value.knowledge_agent_read_token)
      .put_set("publicBaseUrl", value.public_base_url);
}

void from_json(const Value& in, EmbeddedServerConfig& value) {
  EmbeddedServerConfig v;
  ConfigReader r(in, "EmbeddedServerConfig", kServerFields);
  r.optional("bindAddr", v.bind_addr, EmbeddedServerConfig{}.bind_addr);
  r.optional("apiKey", v.api_key);
  r.optional("knowledgeAgentReadToken", v.knowledge_agent_read_token);
  r.optional("publicBaseUrl", v.public_base_url);
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
