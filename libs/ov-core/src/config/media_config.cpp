// Media generation and speech-to-text sections of the configuration.

#include "ov/core/config/media_config.hpp"

#include <utility>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace detail_media_config {

using config_json::ConfigReader;
using config_json::RecordWriter;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::pair<MediaProviderKind, std::string_view> kMediaProviderKindNames[] = {
    {MediaProviderKind::Openai, "openai"},           {MediaProviderKind::Google, "google"},
    {MediaProviderKind::Fal, "fal"},                 {MediaProviderKind::Minimax, "minimax"},
    {MediaProviderKind::Siliconflow, "siliconflow"}, {MediaProviderKind::Zhipu, "zhipu"},
    {MediaProviderKind::Tongyi, "tongyi"},           {MediaProviderKind::Elevenlabs, "elevenlabs"},
    {MediaProviderKind::Stepfun, "stepfun"},         {MediaProviderKind::Volcengine, "volcengine"},
    {MediaProviderKind::Hunyuan, "hunyuan"},         {MediaProviderKind::Together, "together"},
    {MediaProviderKind::Xai, "xai"},                 {MediaProviderKind::Recraft, "recraft"},
    {MediaProviderKind::Qianfan, "qianfan"},         {MediaProviderKind::Sensenova, "sensenova"},
    {MediaProviderKind::Cartesia, "cartesia"},       {MediaProviderKind::Deepgram, "deepgram"},
    {MediaProviderKind::Fishaudio, "fishaudio"},     {MediaProviderKind::Hume, "hume"},
    {MediaProviderKind::Bfl, "bfl"},                 {MediaProviderKind::Stability, "stability"},
    {MediaProviderKind::Replicate, "replicate"},     {MediaProviderKind::Kling, "kling"},
    {MediaProviderKind::Iflytek, "iflytek"},         {MediaProviderKind::VolcengineTts, "volcengine-tts"},
    {MediaProviderKind::OpenaiCompatible, "openai-compatible"},
};
constexpr std::pair<SttProviderKind, std::string_view> kSttProviderKindNames[] = {
    {SttProviderKind::OpenaiTranscriptions, "openai-transcriptions"},
    {SttProviderKind::OpenaiCompatible, "openai-compatible"},
    {SttProviderKind::OpenaiChatCompletionsAsr, "openai-chat-completions-asr"},
    {SttProviderKind::DeepgramWs, "deepgram-ws"},
    {SttProviderKind::AssemblyaiWs, "assemblyai-ws"},
    {SttProviderKind::AzureWs, "azure-ws"},
    {SttProviderKind::VolcengineWs, "volcengine-ws"},
    {SttProviderKind::XunfeiWs, "xunfei-ws"},
    {SttProviderKind::ElevenlabsStt, "elevenlabs-stt"},
    {SttProviderKind::XaiStt, "xai-stt"},
};

constexpr std::string_view kEditCapsFields[] = {"maxN", "maxInputImages", "supportsSize", "supportsAspectRatio",
                                                "supportsResolution"};
constexpr std::string_view kImageCapsFields[] = {"maxN",        "supportsSize", "supportsAspectRatio",
                                                 "supportsResolution", "sizes", "aspectRatios",
                                                 "resolutions", "supportsMask", "edit"};
constexpr std::string_view kAudioCapsFields[] = {"kinds",           "supportsDuration", "needsVoice",
                                                 "defaultVoice",    "minDurationSecs",  "maxDurationSecs"};
constexpr std::string_view kMediaModelFields[] = {"id", "name", "modality", "image", "audio", "extra"};
constexpr std::string_view kMediaProviderFields[] = {"id",     "name",   "kind",         "baseUrl",
                                                     "apiKey", "enabled", "models",      "defaultVoice",
                                                     "allowPrivateNetwork", "extra"};
constexpr std::string_view kMediaRefFields[] = {"providerId", "modelId"};
constexpr std::string_view kMediaChainFields[] = {"primary", "fallbacks"};
constexpr std::string_view kMediaChainsFields[] = {"image", "speech", "music", "sfx"};
constexpr std::string_view kImageDefaultsFields[] = {"enabled", "timeoutSeconds", "defaultSize", "defaultAspectRatio",
                                                     "defaultResolution"};
constexpr std::string_view kAudioDefaultsFields[] = {"enabled", "timeoutSeconds", "defaultDurationSecs"};
constexpr std::string_view kMediaGenFields[] = {"providers", "chains", "imageDefaults", "audioDefaults"};
constexpr std::string_view kSttModelFields[] = {"id",          "name", "supportsStreaming", "languages",
                                                "costPerMinute", "supportsTimestamps", "supportsDiarization"};
constexpr std::string_view kSttProviderFields[] = {"id",     "name",    "kind",    "baseUrl",             "apiKey",
                                                   "authProfiles", "models", "enabled", "allowPrivateNetwork", "extra"};
constexpr std::string_view kActiveSttFields[] = {"providerId", "modelId"};
constexpr std::string_view kTranscriptFields[] = {"language",   "prompt",      "punctuation",
                                                  "diarization", "timestamps", "sampleRateHz"};
constexpr std::string_view kSttFields[] = {"providers", "activeModel", "fallbackModels", "imFallbackModel",
                                           "defaultOptions"};

}  // namespace detail_media_config
using namespace detail_media_config;

std::span<const std::pair<MediaProviderKind, std::string_view>> json_enum_names(MediaProviderKind) {
  return kMediaProviderKindNames;
}
std::string_view to_string(MediaProviderKind value) { return ov::json::enum_name(value); }
std::span<const std::pair<SttProviderKind, std::string_view>> json_enum_names(SttProviderKind) {
  return kSttProviderKindNames;
}
std::string_view to_string(SttProviderKind value) { return ov::json::enum_name(value); }

// ---------------------------------------------------------------------------------------
// `mediaGen`

void to_json(Ordered& out, const ImageEditCaps& value) {
  RecordWriter(out)
      .put("maxN", value.max_n)
      .put("maxInputImages", value.max_input_images)
      .put("supportsSize", value.supports_size)
      .put("supportsAspectRatio", value.supports_aspect_ratio)
      .put("supportsResolution", value.supports_resolution);
}

void from_json(const Value& in, ImageEditCaps& value) {
  const ImageEditCaps d;
  ImageEditCaps v;
  ConfigReader r(in, "ImageEditCaps", kEditCapsFields);
  r.optional("maxN", v.max_n, d.max_n);
  r.optional("maxInputImages", v.max_input_images, d.max_input_images);
  r.optional("supportsSize", v.supports_size, false);
  r.optional("supportsAspectRatio", v.supports_aspect_ratio, false);
  r.optional("supportsResolution", v.supports_resolution, false);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const ImageModelCaps& value) {
  RecordWriter(out)
      .put("maxN", value.max_n)
      .put("supportsSize", value.supports_size)
      .put("supportsAspectRatio", value.supports_aspect_ratio)
      .put("supportsResolution", value.supports_resolution)
      .put("sizes", value.sizes)
      .put("aspectRatios", value.aspect_ratios)
      .put("resolutions", value.resolutions)
      .put("supportsMask", value.supports_mask)
      .put_set("edit", value.edit);
}

void from_json(const Value& in, ImageModelCaps& value) {
  ImageModelCaps v;
  ConfigReader r(in, "ImageModelCaps", kImageCapsFields);
  r.optional("maxN", v.max_n, 1);
  r.optional("supportsSize", v.supports_size, false);
  r.optional("supportsAspectRatio", v.supports_aspect_ratio, false);
  r.optional("supportsResolution", v.supports_resolution, false);
  r.optional("sizes", v.sizes, {});
  r.optional("aspectRatios", v.aspect_ratios, {});
  r.optional("resolutions", v.resolutions, {});
  r.optional("supportsMask", v.supports_mask, false);
  r.optional("edit", v.edit);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const AudioModelCaps& value) {
  RecordWriter(out)
      .put("kinds", value.kinds)
      .put("supportsDuration", value.supports_duration)
      .put("needsVoice", value.needs_voice)
      .put_set("defaultVoice", value.default_voice)
      .put_set("minDurationSecs", value.min_duration_secs)
      .put_set("maxDurationSecs", value.max_duration_secs);
}

void from_json(const Value& in, AudioModelCaps& value) {
  AudioModelCaps v;
  ConfigReader r(in, "AudioModelCaps", kAudioCapsFields);
  r.optional("kinds", v.kinds, {});
  r.optional("supportsDuration", v.supports_duration, false);
  r.optional("needsVoice", v.needs_voice, false);
  r.optional("defaultVoice", v.default_voice);
  r.optional("minDurationSecs", v.min_duration_secs);
  r.optional("maxDurationSecs", v.max_duration_secs);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MediaModelConfig& value) {
  RecordWriter(out)
      .put("id", value.id)
      .put("name", value.name)
      .put("modality", value.modality)
      .put_set("image", value.image)
      .put_set("audio", value.audio)
      .put("extra", value.extra);
}

void from_json(const Value& in, MediaModelConfig& value) {
  MediaModelConfig v;
  ConfigReader r(in, "MediaModelConfig", kMediaModelFields);
  r.required("id", v.id);
  r.required("name", v.name);
  r.required("modality", v.modality);
  r.optional("image", v.image);
  r.optional("audio", v.audio);
  r.optional("extra", v.extra, {});
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MediaProviderConfig& value) {
  RecordWriter(out)
      .put("id", value.id)
      .put("name", value.name)
      .put("kind", value.kind)
      .put("baseUrl", value.base_url)
      .put("apiKey", value.api_key)
      .put("enabled", value.enabled)
      .put("models", value.models)
      .put_set("defaultVoice", value.default_voice)
      .put("allowPrivateNetwork", value.allow_private_network)
      .put("extra", value.extra);
}

void from_json(const Value& in, MediaProviderConfig& value) {
  MediaProviderConfig v;
  ConfigReader r(in, "MediaProviderConfig", kMediaProviderFields);
  r.required("id", v.id);
  r.required("name", v.name);
  r.required("kind", v.kind);
  r.optional("baseUrl", v.base_url);
  r.optional("apiKey", v.api_key, "");
  r.optional("enabled", v.enabled, true);
  r.optional("models", v.models, {});
  r.optional("defaultVoice", v.default_voice);
  r.optional("allowPrivateNetwork", v.allow_private_network, false);
  r.optional("extra", v.extra, {});
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MediaModelRef& value) {
  RecordWriter(out).put("providerId", value.provider_id).put("modelId", value.model_id);
}

void from_json(const Value& in, MediaModelRef& value) {
  MediaModelRef v;
  ConfigReader r(in, "MediaModelRef", kMediaRefFields);
  r.required("providerId", v.provider_id);
  r.required("modelId", v.model_id);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MediaModelChain& value) {
  RecordWriter(out).put("primary", value.primary).put("fallbacks", value.fallbacks);
}

void from_json(const Value& in, MediaModelChain& value) {
  MediaModelChain v;
  ConfigReader r(in, "MediaModelChain", kMediaChainFields);
  r.required("primary", v.primary);
  r.optional("fallbacks", v.fallbacks, {});
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const MediaDefaultChains& value) {
  RecordWriter(out)
      .put_set("image", value.image)
      .put_set("speech", value.speech)
      .put_set("music", value.music)
      .put_set("sfx", value.sfx);
}

void from_json(const Value& in, MediaDefaultChains& value) {
  MediaDefaultChains v;
  ConfigReader r(in, "MediaDefaultChains", kMediaChainsFields);
  r.optional("image", v.image);
  r.optional("speech", v.speech);
  r.optional("music", v.music);
  r.optional("sfx", v.sfx);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const ImageGenDefaults& value) {
  RecordWriter(out)
      .put("enabled", value.enabled)
      .put("timeoutSeconds", value.timeout_seconds)
      .put("defaultSize", value.default_size)
      .put_set("defaultAspectRatio", value.default_aspect_ratio)
      .put_set("defaultResolution", value.default_resolution);
}

void from_json(const Value& in, ImageGenDefaults& value) {
  const ImageGenDefaults d;
  ImageGenDefaults v;
  ConfigReader r(in, "ImageGenDefaults", kImageDefaultsFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("timeoutSeconds", v.timeout_seconds, d.timeout_seconds);
  r.optional("defaultSize", v.default_size, d.default_size);
  r.optional("defaultAspectRatio", v.default_aspect_ratio);
  r.optional("defaultResolution", v.default_resolution);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const AudioGenDefaults& value) {
  RecordWriter(out)
      .put("enabled", value.enabled)
      .put("timeoutSeconds", value.timeout_seconds)
      .put_set("defaultDurationSecs", value.default_duration_secs);
}

void from_json(const Value& in, AudioGenDefaults& value) {
  const AudioGenDefaults d;
  AudioGenDefaults v;
  ConfigReader r(in, "AudioGenDefaults", kAudioDefaultsFields);
  r.optional("enabled", v.enabled, d.enabled);
  r.optional("timeoutSeconds", v.timeout_seconds, d.timeout_seconds);
  r.optional("defaultDurationSecs", v.default_duration_secs);
  r.finish();
  value = v;
}

void to_json(Ordered& out, const MediaGenConfig& value) {
  RecordWriter(out)
      .put("providers", value.providers)
      .put("chains", value.chains)
      .put("imageDefaults", value.image_defaults)
      .put("audioDefaults", value.audio_defaults);
}

void from_json(const Value& in, MediaGenConfig& value) {
  MediaGenConfig v;
  ConfigReader r(in, "MediaGenConfig", kMediaGenFields);
  r.optional("providers", v.providers, {});
  r.optional("chains", v.chains, {});
  r.optional("imageDefaults", v.image_defaults, {});
  r.optional("audioDefaults", v.audio_defaults, {});
  r.finish();
  value = std::move(v);
}

// ---------------------------------------------------------------------------------------
// `stt`

void to_json(Ordered& out, const SttModelConfig& value) {
  RecordWriter(out)
      .put("id", value.id)
      .put("name", value.name)
      .put("supportsStreaming", value.supports_streaming)
      .put("languages", value.languages)
      .put("costPerMinute", value.cost_per_minute)
      .put("supportsTimestamps", value.supports_timestamps)
      .put("supportsDiarization", value.supports_diarization);
}

void from_json(const Value& in, SttModelConfig& value) {
  SttModelConfig v;
  ConfigReader r(in, "SttModelConfig", kSttModelFields);
  r.required("id", v.id);
  r.required("name", v.name);
  r.optional("supportsStreaming", v.supports_streaming, false);
  r.optional("languages", v.languages, {});
  r.optional("costPerMinute", v.cost_per_minute, 0.0);
  r.optional("supportsTimestamps", v.supports_timestamps, false);
  r.optional("supportsDiarization", v.supports_diarization, false);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const SttProviderConfig& value) {
  RecordWriter(out)
      .put("id", value.id)
      .put("name", value.name)
      .put("kind", value.kind)
      .put("baseUrl", value.base_url)
      .put("apiKey", value.api_key)
      .put("authProfiles", value.auth_profiles)
      .put("models", value.models)
      .put("enabled", value.enabled)
      .put("allowPrivateNetwork", value.allow_private_network)
      .put("extra", value.extra);
}

void from_json(const Value& in, SttProviderConfig& value) {
  SttProviderConfig v;
  ConfigReader r(in, "SttProviderConfig", kSttProviderFields);
  r.required("id", v.id);
  r.required("name", v.name);
  r.required("kind", v.kind);
  r.required("baseUrl", v.base_url);
  r.optional("apiKey", v.api_key, "");
  r.optional("authProfiles", v.auth_profiles, {});
  r.optional("models", v.models, {});
  r.optional("enabled", v.enabled, true);
  r.optional("allowPrivateNetwork", v.allow_private_network, false);
  r.optional("extra", v.extra, {});
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const ActiveSttModel& value) {
  RecordWriter(out).put("providerId", value.provider_id).put("modelId", value.model_id);
}

void from_json(const Value& in, ActiveSttModel& value) {
  ActiveSttModel v;
  ConfigReader r(in, "ActiveSttModel", kActiveSttFields);
  r.required("providerId", v.provider_id);
  r.required("modelId", v.model_id);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const TranscriptOptions& value) {
  RecordWriter(out)
      .put("language", value.language)
      .put("prompt", value.prompt)
      .put("punctuation", value.punctuation)
      .put("diarization", value.diarization)
      .put("timestamps", value.timestamps)
      .put("sampleRateHz", value.sample_rate_hz);
}

void from_json(const Value& in, TranscriptOptions& value) {
  TranscriptOptions v;
  ConfigReader r(in, "TranscriptOptions", kTranscriptFields);
  r.optional("language", v.language);
  r.optional("prompt", v.prompt);
  r.optional("punctuation", v.punctuation);
  r.optional("diarization", v.diarization);
  r.optional("timestamps", v.timestamps);
  r.optional("sampleRateHz", v.sample_rate_hz);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const SttConfig& value) {
  RecordWriter(out)
      .put("providers", value.providers)
      .put("activeModel", value.active_model)
      .put("fallbackModels", value.fallback_models)
      .put("imFallbackModel", value.im_fallback_model)
      .put("defaultOptions", value.default_options);
}

void from_json(const Value& in, SttConfig& value) {
  SttConfig v;
  ConfigReader r(in, "SttConfig", kSttFields);
  r.optional("providers", v.providers, {});
  r.optional("activeModel", v.active_model);
  r.optional("fallbackModels", v.fallback_models, {});
  r.optional("imFallbackModel", v.im_fallback_model);
  r.optional("defaultOptions", v.default_options, {});
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
