// ov/core/config/media_config.hpp: the media sections of the configuration document:
//
//   `mediaGen`  MediaGenConfig  image and audio generation providers, default chains and
//                               request defaults
//   `stt`       SttConfig       speech-to-text providers, the active model and its fallbacks
//
// Readers: object or positional array form, unknown keys skipped, a missing key takes its
// default, a wrong type, an integer outside its width or an unknown enumeration text fails
// the read. Model references are not resolved here: a dangling one is kept as written.
// Provider-specific `extra` settings are kept verbatim and written in key order.
//
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/provider_config.hpp"
#include "ov/core/config/opaque_json.hpp"

namespace ov::core {

// ---------------------------------------------------------------------------------------
// `mediaGen`

enum class MediaProviderKind {
  Openai, Google, Fal, Minimax, Siliconflow, Zhipu, Tongyi, Elevenlabs, Stepfun, Volcengine, Hunyuan, Together,
  Xai, Recraft, Qianfan, Sensenova, Cartesia, Deepgram, Fishaudio, Hume, Bfl, Stability, Replicate, Kling,
  Iflytek, VolcengineTts, OpenaiCompatible,
};
std::span<const std::pair<MediaProviderKind, std::string_view>> json_enum_names(MediaProviderKind);
std::string_view to_string(MediaProviderKind value);

enum class MediaModality { Image, Audio, Video };
inline constexpr std::pair<MediaModality, std::string_view> kMediaModalityNames[] = {
    {MediaModality::Image, "image"}, {MediaModality::Audio, "audio"}, {MediaModality::Video, "video"}};
constexpr std::span<const std::pair<MediaModality, std::string_view>> json_enum_names(MediaModality) {
  return kMediaModalityNames;
}

enum class AudioKind { Speech, Music, Sfx };
inline constexpr std::pair<AudioKind, std::string_view> kAudioKindNames[] = {
    {AudioKind::Speech, "speech"}, {AudioKind::Music, "music"}, {AudioKind::Sfx, "sfx"}};
constexpr std::span<const std::pair<AudioKind, std::string_view>> json_enum_names(AudioKind) { return kAudioKindNames; }

struct ImageEditCaps {
  std::uint32_t max_n = 1;             // "maxN"
  std::uint32_t max_input_images = 1;  // "maxInputImages"
  bool supports_size = false;          // "supportsSize"
  bool supports_aspect_ratio = false;  // "supportsAspectRatio"
  bool supports_resolution = false;    // "supportsResolution"
  friend bool operator==(const ImageEditCaps&, const ImageEditCaps&) = default;
};

struct ImageModelCaps {
  std::uint32_t max_n = 1;                  // "maxN": most images per request
  bool supports_size = false;               // "supportsSize"
  bool supports_aspect_ratio = false;       // "supportsAspectRatio"
  bool supports_resolution = false;         // "supportsResolution"
  std::vector<std::string> sizes;           // "sizes", e.g. "1024x1024"
  std::vector<std::string> aspect_ratios;   // "aspectRatios"
  std::vector<std::string> resolutions;     // "resolutions"
  bool supports_mask = false;               // "supportsMask"
  std::optional<ImageEditCaps> edit;        // "edit": left out when unset
  friend bool operator==(const ImageModelCaps&, const ImageModelCaps&) = default;
};

struct AudioModelCaps {
  std::vector<AudioKind> kinds;                   // "kinds"
  bool supports_duration = false;                 // "supportsDuration"
  bool needs_voice = false;                       // "needsVoice"
  std::optional<std::string> default_voice;       // "defaultVoice": left out when unset
  std::optional<double> min_duration_secs;        // "minDurationSecs": left out when unset
  std::optional<double> max_duration_secs;        // "maxDurationSecs": left out when unset
  friend bool operator==(const AudioModelCaps&, const AudioModelCaps&) = default;
};

struct MediaModelConfig {
  std::string id;                             // "id", required
  std::string name;                           // "name", required
  MediaModality modality = MediaModality::Image;  // "modality", required
  std::optional<ImageModelCaps> image;        // "image": left out when unset
  std::optional<AudioModelCaps> audio;        // "audio": left out when unset
  std::map<std::string, OpaqueJson> extra;       // "extra": provider-specific, kept verbatim
  friend bool operator==(const MediaModelConfig&, const MediaModelConfig&) = default;
};

struct MediaProviderConfig {
  std::string id;                             // "id", required
  std::string name;                           // "name", required
  MediaProviderKind kind = MediaProviderKind::Openai;  // "kind", required
  std::optional<std::string> base_url;        // "baseUrl": null when unset
  std::string api_key;                        // "apiKey": a secret, always written
  bool enabled = true;                        // "enabled"
  std::vector<MediaModelConfig> models;       // "models"
  std::optional<std::string> default_voice;   // "defaultVoice": left out when unset
  bool allow_private_network = false;         // "allowPrivateNetwork"
  std::map<std::string, OpaqueJson> extra;       // "extra"
  friend bool operator==(const MediaProviderConfig&, const MediaProviderConfig&) = default;
};

struct MediaModelRef {
  std::string provider_id;  // "providerId", required
  std::string model_id;     // "modelId", required
  friend bool operator==(const MediaModelRef&, const MediaModelRef&) = default;
};

struct MediaModelChain {
  MediaModelRef primary;                 // "primary", required
  std::vector<MediaModelRef> fallbacks;  // "fallbacks": always written
  friend bool operator==(const MediaModelChain&, const MediaModelChain&) = default;
};

// Unset chains are left out; the generation service then picks a model itself.
struct MediaDefaultChains {
  std::optional<MediaModelChain> image;   // "image"
  std::optional<MediaModelChain> speech;  // "speech"
  std::optional<MediaModelChain> music;   // "music"
  std::optional<MediaModelChain> sfx;     // "sfx"
  friend bool operator==(const MediaDefaultChains&, const MediaDefaultChains&) = default;
};

struct ImageGenDefaults {
  bool enabled = true;                               // "enabled"
  std::uint64_t timeout_seconds = 180;               // "timeoutSeconds"
  std::string default_size = "1024x1024";            // "defaultSize"
  std::optional<std::string> default_aspect_ratio;   // "defaultAspectRatio": left out when unset
  std::optional<std::string> default_resolution;     // "defaultResolution": left out when unset
  friend bool operator==(const ImageGenDefaults&, const ImageGenDefaults&) = default;
};

struct AudioGenDefaults {
  bool enabled = true;                             // "enabled"
  std::uint64_t timeout_seconds = 300;             // "timeoutSeconds"
  std::optional<double> default_duration_secs;     // "defaultDurationSecs": left out when unset
  friend bool operator==(const AudioGenDefaults&, const AudioGenDefaults&) = default;
};

struct MediaGenConfig {
  std::vector<MediaProviderConfig> providers;  // "providers": user's order
  MediaDefaultChains chains;                   // "chains"
  ImageGenDefaults image_defaults;             // "imageDefaults"
  AudioGenDefaults audio_defaults;             // "audioDefaults"
  friend bool operator==(const MediaGenConfig&, const MediaGenConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// `stt`

enum class SttProviderKind {
  OpenaiTranscriptions, OpenaiCompatible, OpenaiChatCompletionsAsr, DeepgramWs, AssemblyaiWs, AzureWs, VolcengineWs,
  XunfeiWs, ElevenlabsStt, XaiStt,
};
std::span<const std::pair<SttProviderKind, std::string_view>> json_enum_names(SttProviderKind);
std::string_view to_string(SttProviderKind value);

struct SttModelConfig {
  std::string id;                     // "id", required
  std::string name;                   // "name", required
  bool supports_streaming = false;    // "supportsStreaming"
  std::vector<std::string> languages; // "languages"
  double cost_per_minute = 0.0;       // "costPerMinute"
  bool supports_timestamps = false;   // "supportsTimestamps"
  bool supports_diarization = false;  // "supportsDiarization"
  friend bool operator==(const SttModelConfig&, const SttModelConfig&) = default;
};

struct SttProviderConfig {
  std::string id;                                       // "id", required
  std::string name;                                     // "name", required
  SttProviderKind kind = SttProviderKind::OpenaiTranscriptions;  // "kind", required
  std::string base_url;                                 // "baseUrl", required
  std::string api_key;                                  // "apiKey": a secret
  std::vector<AuthProfile> auth_profiles;               // "authProfiles"
  std::vector<SttModelConfig> models;                   // "models"
  bool enabled = true;                                  // "enabled"
  bool allow_private_network = false;                   // "allowPrivateNetwork"
  std::map<std::string, OpaqueJson> extra;                 // "extra": may hold secrets
  friend bool operator==(const SttProviderConfig&, const SttProviderConfig&) = default;
};

struct ActiveSttModel {
  std::string provider_id;  // "providerId", required
  std::string model_id;     // "modelId", required
  friend bool operator==(const ActiveSttModel&, const ActiveSttModel&) = default;
};

// Every option always written, null when unset.
struct TranscriptOptions {
  std::optional<std::string> language;          // "language": BCP-47
  std::optional<std::string> prompt;            // "prompt"
  std::optional<bool> punctuation;              // "punctuation"
  std::optional<bool> diarization;              // "diarization"
  std::optional<bool> timestamps;               // "timestamps"
  std::optional<std::uint32_t> sample_rate_hz;  // "sampleRateHz"
  friend bool operator==(const TranscriptOptions&, const TranscriptOptions&) = default;
};

struct SttConfig {
  std::vector<SttProviderConfig> providers;        // "providers"
  std::optional<ActiveSttModel> active_model;      // "activeModel"
  std::vector<ActiveSttModel> fallback_models;     // "fallbackModels"
  std::optional<ActiveSttModel> im_fallback_model; // "imFallbackModel": none = `activeModel`
  TranscriptOptions default_options;               // "defaultOptions"
  friend bool operator==(const SttConfig&, const SttConfig&) = default;
};

// ---------------------------------------------------------------------------------------
// JSON

void to_json(nlohmann::ordered_json& out, const ImageEditCaps& value);
void from_json(const nlohmann::json& in, ImageEditCaps& value);
void to_json(nlohmann::ordered_json& out, const ImageModelCaps& value);
void from_json(const nlohmann::json& in, ImageModelCaps& value);
void to_json(nlohmann::ordered_json& out, const AudioModelCaps& value);
void from_json(const nlohmann::json& in, AudioModelCaps& value);
void to_json(nlohmann::ordered_json& out, const MediaModelConfig& value);
void from_json(const nlohmann::json& in, MediaModelConfig& value);
void to_json(nlohmann::ordered_json& out, const MediaProviderConfig& value);
void from_json(const nlohmann::json& in, MediaProviderConfig& value);
void to_json(nlohmann::ordered_json& out, const MediaModelRef& value);
void from_json(const nlohmann::json& in, MediaModelRef& value);
void to_json(nlohmann::ordered_json& out, const MediaModelChain& value);
void from_json(const nlohmann::json& in, MediaModelChain& value);
void to_json(nlohmann::ordered_json& out, const MediaDefaultChains& value);
void from_json(const nlohmann::json& in, MediaDefaultChains& value);
void to_json(nlohmann::ordered_json& out, const ImageGenDefaults& value);
void from_json(const nlohmann::json& in, ImageGenDefaults& value);
void to_json(nlohmann::ordered_json& out, const AudioGenDefaults& value);
void from_json(const nlohmann::json& in, AudioGenDefaults& value);
void to_json(nlohmann::ordered_json& out, const MediaGenConfig& value);
void from_json(const nlohmann::json& in, MediaGenConfig& value);
void to_json(nlohmann::ordered_json& out, const SttModelConfig& value);
void from_json(const nlohmann::json& in, SttModelConfig& value);
void to_json(nlohmann::ordered_json& out, const SttProviderConfig& value);
void from_json(const nlohmann::json& in, SttProviderConfig& value);
void to_json(nlohmann::ordered_json& out, const ActiveSttModel& value);
void from_json(const nlohmann::json& in, ActiveSttModel& value);
void to_json(nlohmann::ordered_json& out, const TranscriptOptions& value);
void from_json(const nlohmann::json& in, TranscriptOptions& value);
void to_json(nlohmann::ordered_json& out, const SttConfig& value);
void from_json(const nlohmann::json& in, SttConfig& value);

}  // namespace ov::core
