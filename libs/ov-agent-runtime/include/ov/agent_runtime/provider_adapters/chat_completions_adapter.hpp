// ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp: the adapter of
// OpenAI-compatible Chat Completions providers, behind the core's StreamingAdapter contract.
//
// One adapter per turn. It builds each round's body (chat_completions_body.hpp), sends it to
// "{base}/v1/chat/completions" under the outbound address policy of its provider (AllowPrivate
// when the provider sets allowPrivateNetwork, else Strict; the configured trusted hosts pass)
// and decodes the event stream (chat_completions_sse.hpp). The endpoint is judged before the
// dispatch is claimed: a refusal is the request's error (the policy's own text, such as
// "SSRF policy Strict blocked 127.0.0.1 (Loopback)") and nothing is claimed or sent.
//
//   ChatCompletionsAdapter adapter(ChatCompletionsSettings::for_provider(provider, "gpt-4o", key));
//   core::StreamRoundResult r = adapter.stream_with_reprepare(client, request, cancel, on_event);
//
// A 400 that names a feature of the body is not the turn's failure: a refused
// "prompt_cache_key" is remembered for the endpoint (for the life of the process), a refused
// reasoning parameter turns the model's thinking style to "none" in the saved configuration,
// and a refused image input switches images off for the turn; each ends the attempt with
// core::ReprepareRequired so that the body is built again. Error bodies are logged only by
// length and fingerprint.
//
// Thread safety: an adapter serves one turn, on one thread at a time; its shared flags are
// atomics that the turn's other adapter objects may share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/compaction/summarization.hpp"
#include "ov/core/config/provider_config.hpp"

namespace ov::agent_runtime {

// "provider rejected image input; retry through vision bridge": the request's vision-bridge
// flag was set, so the caller retries through the vision bridge rather than without images.
class VisionInputRejected : public ov::Error {
 public:
  VisionInputRejected();
};

inline constexpr std::string_view kIncompatiblePreparedBody = "OpenAI Chat received an incompatible prepared request";

// The per-turn flags shared by the turn's adapter objects.
struct ChatTurnFlags {
  std::shared_ptr<std::atomic<bool>> vision_off = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> vision_notice_sent = std::make_shared<std::atomic<bool>>(false);
};

struct ChatCompletionsSettings {
  std::string api_key;  // secret; may be empty (no Authorization header then)
  std::string base_url;
  std::string model_id;
  core::ThinkingStyle thinking_style = core::ThinkingStyle::Openai;
  std::shared_ptr<const core::ProviderConfig> provider;  // null when not configured
  bool allow_private_network = false;
  std::vector<std::string> trusted_hosts;
  std::string user_agent;  // empty: the client's
  ChatTurnFlags flags;

  // The settings of `model_id` of a configured provider: its base URL, the model's thinking
  // style (the provider's when the model has none), allowPrivateNetwork, and the trusted
  // hosts of the current configuration.
  static ChatCompletionsSettings for_provider(std::shared_ptr<const core::ProviderConfig> provider,
                                              std::string model_id, std::string api_key);
};

// The configured trusted hosts ("ssrf"."trustedHosts" of the current configuration); an
// unreadable section gives none.
std::vector<std::string> configured_trusted_hosts();

class ChatCompletionsAdapter final : public core::StreamingAdapter {
 public:
  explicit ChatCompletionsAdapter(ChatCompletionsSettings settings);

  core::ApiType api_type() const override { return core::ApiType::OpenaiChat; }
  bool uses_function_tool_format() const override { return true; }
  bool supports_native_tool_search() const override { return false; }
  bool vision_auto_disabled() const override;
  void normalize_history(std::vector<nlohmann::json>& history) override;
  std::vector<nlohmann::json> tool_definitions(const std::vector<nlohmann::json>& tools,
                                               const std::vector<nlohmann::json>& deferred_tools,
                                               std::uint32_t stable_tool_count, bool tools_disabled) override;
  std::vector<nlohmann::json> convert_history(const std::vector<nlohmann::json>& history) override;
  std::vector<nlohmann::json> project_history(const std::vector<nlohmann::json>& history) const override;
  core::RequestPrefix request_prefix(const core::ProviderRequest& request) override;
  // Chat Completions endpoints offer no input count: always nothing.
  std::optional<std::uint64_t> count_tokens(const http::HttpClient& client, const core::ProviderRequest& request,
                                            const std::atomic<bool>& cancel) override;
  core::PreparedRequestBody prepare_request_body(const core::ProviderRequest& request) override;
  core::PreparedRequestBody reprepare_request_body(const core::ProviderRequest& request,
                                                   const core::PreparedRequestBody& previous,
                                                   core::ReprepareReason reason) override;
  // The guarded exchange. `client` lends its proxy and time-out options; the address policy
  // is the provider's (see the file comment).
  core::StreamRoundResult stream_request(const http::HttpClient& client, const core::PreparedRequestBody& body,
                                         const std::atomic<bool>& cancel, const core::AgentEventCallback& on_event,
                                         core::DispatchClaim& claim) override;
  void append_assistant_tool_round(std::vector<nlohmann::json>& history, std::uint32_t round,
                                   const core::StreamRoundResult& result,
                                   const std::vector<core::ExecutedToolCall>& tool_calls) override;
  void append_assistant_text(std::vector<nlohmann::json>& history, std::string_view text) override;

  // The body for explicit flags (prepare and reprepare decide them).
  core::PreparedRequestBody build_chat_completions_body(const core::ProviderRequest& request, bool thinking_off,
                                                        bool drop_reasoning, bool vision_allowed);

  const ChatCompletionsSettings& settings() const { return settings_; }

 private:
  ChatCompletionsSettings settings_;
  bool history_has_images_ = false;  // set by convert_history
};

// The one-shot streaming call of a Chat Completions provider (summaries, titles, judges):
// the request's messages (its prefix when it was built for this shape, then the user text or
// content) with "stream" and "stream_options" added, "Authorization: Bearer {key}" even for
// an empty key, no dispatch claim and no feature fixes. The stream is decoded as a round's.
// Errors: the address policy's refusal, "OpenAI chat stream request failed: {error}", the
// provider's error for a status outside 200..299 (display label "LLM"), or a decoding error.
core::compaction::OneShotResult one_shot_chat_completions_stream(const ChatCompletionsSettings& settings,
                                                           const core::compaction::OneShotRequest& request,
                                                           std::stop_token stop = {});

// The process's one-shot runtime for Chat Completions bindings: one_shot_on sends through
// one_shot_chat_completions_stream (the provider's network policy looked up in the current
// configuration by base URL); one_shot uses the configured active model. Other request shapes
// fail with "one-shot calls over {api type} are not available".
std::shared_ptr<core::compaction::OneShotAdapter> make_chat_completions_one_shot_runtime();

}  // namespace ov::agent_runtime
