// ov/core/config/app_settings.hpp: the sections of the configuration document that belong to
// the application around the agent:
//
//   `canvas`, `design`     CanvasConfig, DesignConfig   the two visual work panels
//   `sprite`               SpriteConfig                 the knowledge space's proactive helper
//   `pet`                  PetConfig                    the desktop pet
//   `onboarding`           OnboardingState              first-run progress and its draft
//   `notification`         NotificationConfig           desktop notifications
//   `shortcuts`            ShortcutConfig               global keyboard shortcuts
//   `quickPrompts`         QuickPromptConfig            saved prompt snippets
//   `server`               EmbeddedServerConfig         the built-in HTTP server
//
// Readers: object or positional array form, unknown keys skipped, a missing key takes its
// default, a wrong type, an integer outside its width or an unknown enumeration text fails
// the read. Values are kept as written; their users bound them.
//
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/model_selection.hpp"
#include "ov/core/config/opaque_json.hpp"

namespace ov::core {

struct CanvasConfig {
  bool enabled = true;                          // "enabled"
  bool auto_show = true;                        // "autoShow"
  std::string default_content_type = "html";    // "defaultContentType"
  std::uint32_t max_projects = 100;             // "maxProjects"
  std::int64_t max_versions_per_project = 50;   // "maxVersionsPerProject"
  std::uint32_t panel_width = 480;              // "panelWidth", pixels
  friend bool operator==(const CanvasConfig&, const CanvasConfig&) = default;
};

struct DesignConfig {
  bool enabled = true;                           // "enabled"
  bool auto_show = true;                         // "autoShow"
  std::optional<std::string> default_system_id;  // "defaultSystemId": null when unset
  bool auto_critique = false;                    // "autoCritique"
  std::int64_t max_versions_per_artifact = 50;   // "maxVersionsPerArtifact"
  std::uint32_t panel_width = 480;               // "panelWidth"
  bool self_check = true;                        // "selfCheck"
  std::uint32_t max_extract_image_mb = 24;       // "maxExtractImageMb": 0 = no limit
  std::uint32_t export_scale = 2;                // "exportScale"
  std::uint32_t export_jpeg_quality = 92;        // "exportJpegQuality"
  std::optional<ActiveModel> last_model;         // "lastModel": left out when unset
  friend bool operator==(const DesignConfig&, const DesignConfig&) = default;
};

struct SpriteTriggers {
  bool edit_idle = true;     // "editIdle"
  bool note_open = true;     // "noteOpen"
  bool conversation = true;  // "conversation"
  bool periodic = false;     // "periodic"
  bool paste = true;         // "paste"
  friend bool operator==(const SpriteTriggers&, const SpriteTriggers&) = default;
};

struct SpriteSenses {
  bool doc = true;           // "doc"
  bool edit = true;          // "edit"
  bool conversation = true;  // "conversation"
  bool memory = true;        // "memory"
  bool awareness = true;     // "awareness"
  friend bool operator==(const SpriteSenses&, const SpriteSenses&) = default;
};

struct SpriteConfig {
  bool enabled = false;                        // "enabled": unprompted model calls cost tokens
  std::uint32_t idle_edit_secs = 6;            // "idleEditSecs"
  std::uint32_t min_change_chars = 40;         // "minChangeChars"
  std::uint64_t cooldown_secs = 30;            // "cooldownSecs"
  std::uint32_t max_per_session_per_hour = 12; // "maxPerSessionPerHour"
  std::uint32_t periodic_secs = 120;           // "periodicSecs"
  std::uint32_t paste_min_chars = 180;         // "pasteMinChars"
  bool proactive = true;                       // "proactive"
  SpriteTriggers triggers;                     // "triggers"
  SpriteSenses senses;                         // "senses"
  std::uint32_t max_tokens = 400;              // "maxTokens"
  std::uint64_t timeout_secs = 20;             // "timeoutSecs"
  std::optional<ModelChain> model_override;    // "modelOverride": left out when unset
  friend bool operator==(const SpriteConfig&, const SpriteConfig&) = default;
};

struct PetConfig {
  bool enabled = false;                                // "enabled"
  std::string selected_pet_ref = "builtin:orvo-default";  // "selectedPetRef": any text is kept
  friend bool operator==(const PetConfig&, const PetConfig&) = default;
};

struct OnboardingState {
  std::uint32_t completed_version = 0;     // "completedVersion"
  std::optional<std::string> completed_at; // "completedAt": null when unset
  std::vector<std::string> skipped_steps;  // "skippedSteps"
  std::optional<OpaqueJson> draft;            // "draft": any JSON, kept; null reads as unset; left out when unset
  std::uint32_t draft_step = 0;            // "draftStep"
  bool ever_completed = false;             // "everCompleted"
  friend bool operator==(const OnboardingState&, const OnboardingState&) = default;
};

struct NotificationConfig {
  bool enabled = true;                            // "enabled"
  bool show_chat_content = true;                  // "showChatContent"
  bool notify_on_background_job_complete = true;  // "notifyOnBackgroundJobComplete"
  friend bool operator==(const NotificationConfig&, const NotificationConfig&) = default;
};

struct ShortcutBinding {
  std::string id;       // "id", required: the action, e.g. "quickChat"
  std::string keys;     // "keys", required: e.g. "Alt+Space"
  bool enabled = true;  // "enabled"
  friend bool operator==(const ShortcutBinding&, const ShortcutBinding&) = default;
};

struct ShortcutConfig {
  // The bindings of a document without `bindings`: quickChat on Alt+Space.
  static std::vector<ShortcutBinding> default_bindings();
  std::vector<ShortcutBinding> bindings = default_bindings();  // "bindings"
  friend bool operator==(const ShortcutConfig&, const ShortcutConfig&) = default;
};

struct QuickPromptItem {
  std::string id;          // "id", required
  std::string title;       // "title", required
  std::string content;     // "content", required
  std::string created_at;  // "createdAt", required
  friend bool operator==(const QuickPromptItem&, const QuickPromptItem&) = default;
};

struct QuickPromptConfig {
  std::vector<QuickPromptItem> items;  // "items"
  friend bool operator==(const QuickPromptConfig&, const QuickPromptConfig&) = default;
};

struct EmbeddedServerConfig {
  std::string bind_addr = "127.0.0.1:8420";               // "bindAddr"
  std::optional<std::string> api_key;                     // "apiKey": older credential; left out when unset
  std::optional<std::string> knowledge_agent_read_token;  // "knowledgeAgentReadToken": left out when unset
  std::optional<std::string> public_base_url;             // "publicBaseUrl": left out when unset
  friend bool operator==(const EmbeddedServerConfig&, const EmbeddedServerConfig&) = default;
};

void to_json(nlohmann::ordered_json& out, const CanvasConfig& value);
void from_json(const nlohmann::json& in, CanvasConfig& value);
void to_json(nlohmann::ordered_json& out, const DesignConfig& value);
void from_json(const nlohmann::json& in, DesignConfig& value);
void to_json(nlohmann::ordered_json& out, const SpriteTriggers& value);
void from_json(const nlohmann::json& in, SpriteTriggers& value);
void to_json(nlohmann::ordered_json& out, const SpriteSenses& value);
void from_json(const nlohmann::json& in, SpriteSenses& value);
void to_json(nlohmann::ordered_json& out, const SpriteConfig& value);
void from_json(const nlohmann::json& in, SpriteConfig& value);
void to_json(nlohmann::ordered_json& out, const PetConfig& value);
void from_json(const nlohmann::json& in, PetConfig& value);
void to_json(nlohmann::ordered_json& out, const OnboardingState& value);
void from_json(const nlohmann::json& in, OnboardingState& value);
void to_json(nlohmann::ordered_json& out, const NotificationConfig& value);
void from_json(const nlohmann::json& in, NotificationConfig& value);
void to_json(nlohmann::ordered_json& out, const ShortcutBinding& value);
void from_json(const nlohmann::json& in, ShortcutBinding& value);
void to_json(nlohmann::ordered_json& out, const ShortcutConfig& value);
void from_json(const nlohmann::json& in, ShortcutConfig& value);
void to_json(nlohmann::ordered_json& out, const QuickPromptItem& value);
void from_json(const nlohmann::json& in, QuickPromptItem& value);
void to_json(nlohmann::ordered_json& out, const QuickPromptConfig& value);
void from_json(const nlohmann::json& in, QuickPromptConfig& value);
void to_json(nlohmann::ordered_json& out, const EmbeddedServerConfig& value);
void from_json(const nlohmann::json& in, EmbeddedServerConfig& value);

}  // namespace ov::core
