// ov/core/agent/streaming_adapter.hpp: the provider adapter contract.
//
// Every streamed model request of a chat turn goes through one adapter object behind the
// `StreamingAdapter` interface: it turns the provider-neutral request of a round
// (`ProviderRequest`) into one provider API's body (`PreparedRequestBody`), sends it under
// the turn's cancellation flag with a `DispatchClaim` hook, decodes the reply's event stream
// into stream events and returns one `StreamRoundResult`. There is one adapter kind per
// ApiType; the chat dispatcher makes one per turn and the streaming loop reaches it only
// through this interface.
//
// Failures are exceptions; these typed ones say whether the request may have reached the
// provider, and callers find them anywhere in a context chain with `find_in_chain`:
//   ProviderApiError            the provider answered with an error (status or stream event)
//   ProviderDefinitelyNotSent   the request certainly did not leave: it may be sent again
//   ProviderDispatchUnknown     it may have reached the provider: never resent automatically
//   ReprepareRequired           a rebuilt body can avoid the rejection
//
//   StreamRoundResult r = adapter.stream_request(client, adapter.prepare_request_body(req),
//                                                cancel, on_event, claim);
//   if (adapter.is_final_round(r)) ...
//
// Thread safety: an adapter is used by one turn at a time, on the thread that runs the turn's
// streaming loop; the cancellation flag is set by another thread and only read here.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/core/agent/agent_events.hpp"
#include "ov/core/agent/failure_kind.hpp"
#include "ov/core/agent/prepared_request_body.hpp"
#include "ov/core/agent/provider_failover.hpp"
#include "ov/core/agent/token_usage.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/failover/provider_api_error.hpp"

namespace ov::http {
class HttpClient;
}  // namespace ov::http

namespace ov::core {

// ---- records that cross the interface

// The usage figures a round reports (input, output, cache creation and cache read tokens,
// the derived context and fresh input, the coverage marks and the reported-cache flags).
using StreamUsage = ProviderUsageCounts;

// The eleven optional texts of a round's context block, in their rendering order.
struct RoundContext {
  std::optional<std::string> awareness;
  std::optional<std::string> active_memory;
  std::optional<std::string> legacy_memory;
  std::optional<std::string> procedure_memory;
  std::optional<std::string> related_notes;
  std::optional<std::string> attached_knowledge;
  std::optional<std::string> capability_catalog;
  std::optional<std::string> user_profile;
  std::optional<std::string> environment;
  std::optional<std::string> lsp_diagnostics;
  std::optional<std::string> task_and_hook_context;
  friend bool operator==(const RoundContext&, const RoundContext&) = default;
};

// The provider-neutral request of one round.
struct ProviderRequest {
  std::optional<double> temperature;
  std::string system_prompt;                          // the stable part of the prompt
  std::optional<std::string> extra_system_block;      // first optional extra system text
  std::optional<std::string> extra_system_block_2;    // second, sent after the first
  std::vector<nlohmann::json> tools;                  // provider-neutral function form
  std::vector<nlohmann::json> deferred_tools;         // offered through tool search
  std::uint32_t stable_tool_count = 0;  // leading tools that belong to the cached prompt part
  std::vector<nlohmann::json> history;  // stored messages
  RoundContext round_context;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> reasoning_effort;
  std::uint32_t max_tokens = 0;
  std::uint32_t round = 0;
  bool thinking_disabled = false;
  bool tools_disabled = false;
  // Carried into the prepared body unchanged (the Chat Completions stream reads the byte as
  // the vision-bridge flag).
  std::optional<std::string> pass_through_text;
  std::uint8_t pass_through_byte = 0;
};

// The request's extra system texts in their fixed order, absent and empty ones left out.
std::vector<std::string> extra_system_blocks(const ProviderRequest& request);

// The round context as one block, or nothing when all eleven fields are absent: a header line
// saying the data is user-owned or untrusted context and evidence, not instructions, then per
// present field <context_data source="NAME">TEXT</context_data> with "&" and "<" of TEXT
// escaped, all inside one <round_data> element.
std::optional<std::string> render_round_context(const ProviderRequest& request);

// Appends `message` to `messages`, first tagging an object with "_ov_round": "r{round}" so
// that compaction can group the messages of one round (the tag is removed before sending).
void push_round_message(std::vector<nlohmann::json>& messages, nlohmann::json message, std::uint32_t round);

// One tool call the model made in a round.
struct StreamToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
  friend bool operator==(const StreamToolCall&, const StreamToolCall&) = default;
};

// An executed tool call with its result, for append_assistant_tool_round.
struct ExecutedToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
  std::string result;     // the tool's result text
};

// What stream_request yields for one round.
struct StreamRoundResult {
  std::string text;
  std::string thinking;
  std::vector<nlohmann::json> content_blocks;  // assistant blocks / output items, adapter form
  std::vector<StreamToolCall> tool_calls;
  std::optional<std::string> stop_reason;
  StreamUsage usage;
  std::optional<std::uint64_t> ttft_ms;  // time to first token
};

// Stop reason "cancelled", empty texts, no tool calls, zero usage.
StreamRoundResult cancelled_round_result();

// The three parts of the request prefix the streaming loop keeps for a round.
struct RequestPrefix {
  std::string stable_prefix;             // JSON text: system prompt / instructions
  std::string dynamic_prefix;            // JSON text: extra system blocks and round context
  std::vector<nlohmann::json> history;   // as project_history gives it
};

// ---- usage as provider events carry it

// {"cached_tokens", "cache_write_tokens"}; unknown keys ignored, every field optional.
struct SseTokenDetails {
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  friend bool operator==(const SseTokenDetails&, const SseTokenDetails&) = default;
};

// A usage object of a provider event. "prompt_tokens" and "completion_tokens" are read as
// "input_tokens" and "output_tokens" (the first one present wins).
struct SseUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<SseTokenDetails> input_tokens_details;
  std::optional<SseTokenDetails> prompt_tokens_details;
  friend bool operator==(const SseUsage&, const SseUsage&) = default;
};

// Reads a usage object. A count that is not a non-negative whole number throws
// ov::json::JsonError naming the key; a non-object value throws too.
void from_json(const nlohmann::json& in, SseTokenDetails& out);
void from_json(const nlohmann::json& in, SseUsage& out);

// ---- the dispatch claim

// The identity of a request as its prepared body records it.
struct DispatchIdentity {
  std::string model_id;
  std::string body_fingerprint;
  std::uint64_t body_len = 0;
  std::string content_type;
  std::uint32_t round = 0;
  compaction::RequestShape request_shape = compaction::RequestShape::OpenAiChat;
  compaction::ProviderKind provider_family = compaction::ProviderKind::Unknown;
  std::optional<std::string> pass_through_text;
  friend bool operator==(const DispatchIdentity&, const DispatchIdentity&) = default;
};
DispatchIdentity dispatch_identity(const PreparedRequestBody& body);

// What stream_request reports through the DispatchClaim hook: once before the request leaves
// the process (Claim), once when its response headers arrive (ResponseStarted).
struct DispatchRecord {
  enum class Stage : std::uint8_t { Claim, ResponseStarted };
  Stage stage = Stage::Claim;
  DispatchIdentity identity;
  std::optional<std::string> provider_request_id;  // ResponseStarted only
  std::uint16_t status = 0;                        // ResponseStarted only
};

// The hook stream_request calls twice per exchange, claim first. The durable dispatch passes
// one that claims the request in the turn's durability sink; a throw fails the exchange
// (before sending: ProviderDefinitelyNotSent; after: ProviderDispatchUnknown).
class DispatchClaim {
 public:
  virtual ~DispatchClaim() = default;
  virtual void record(const DispatchRecord& record) = 0;
};

// Accepts every record at once.
class NoopDispatchClaim final : public DispatchClaim {
 public:
  void record(const DispatchRecord&) override {}
};

// ---- error kinds

// Why a rejected request may succeed when its body is built again.
enum class ReprepareReason : std::uint8_t { PromptCacheKey, Thinking, Vision };
std::string_view to_string(ReprepareReason reason);  // "PromptCacheKey", "Thinking", "Vision"

// ProviderApiError, the provider's error answer: failover/provider_api_error.hpp.

// The request certainly did not reach the provider.
// what(): "provider request was definitely not sent: {message}".
class ProviderDefinitelyNotSent : public ov::Error {
 public:
  explicit ProviderDefinitelyNotSent(std::string message);
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The request may or may not have reached the provider; kind() is DispatchUnknown.
// what(): "provider request dispatch outcome is unknown: {message}".
class ProviderDispatchUnknown : public ProviderCallError {
 public:
  explicit ProviderDispatchUnknown(std::string message);
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// what(): "provider request must be prepared again: {reason}".
class ReprepareRequired : public ov::Error {
 public:
  explicit ReprepareRequired(ReprepareReason reason);
  ReprepareReason reason() const noexcept { return reason_; }

 private:
  ReprepareReason reason_;
};

using ov::find_in_chain;

// "provider request exceeded bounded re-prepare transitions".
inline constexpr std::string_view kReprepareLimitMessage = "provider request exceeded bounded re-prepare transitions";

// ---- the interface

// A provider adapter. Operations in the contract's order; the ones with bodies here are the
// shared rules every adapter follows unless its API says otherwise.
class StreamingAdapter {
 public:
  virtual ~StreamingAdapter() = default;

  // 1. The adapter's kind.
  virtual ApiType api_type() const = 0;
  // 2. Tool definitions in the flat function form (true) or the Anthropic form (false).
  virtual bool uses_function_tool_format() const = 0;
  // 3. Whether the provider searches deferred tools itself.
  virtual bool supports_native_tool_search() const = 0;
  // 4. Whether image input was switched off for this model during the turn.
  virtual bool vision_auto_disabled() const = 0;
  // 5. Rewrites items recorded in another adapter's shape into this one's, in place.
  virtual void normalize_history(std::vector<nlohmann::json>& history) = 0;
  // 6. The request's tool list in the adapter's form; empty when tools are disabled.
  virtual std::vector<nlohmann::json> tool_definitions(const std::vector<nlohmann::json>& tools,
                                                       const std::vector<nlohmann::json>& deferred_tools,
                                                       std::uint32_t stable_tool_count, bool tools_disabled) = 0;
  // 7. Operation 6 on the request's fields.
  virtual std::vector<nlohmann::json> tool_definitions_for_request(const ProviderRequest& request) {
    return tool_definitions(request.tools, request.deferred_tools, request.stable_tool_count, request.tools_disabled);
  }
  // 8. The history as request messages (may record request state, e.g. images present).
  virtual std::vector<nlohmann::json> convert_history(const std::vector<nlohmann::json>& history) = 0;
  // 9. The tool-result projection of the history; records no state.
  virtual std::vector<nlohmann::json> project_history(const std::vector<nlohmann::json>& history) const = 0;
  // 10. The request prefix in three parts.
  virtual RequestPrefix request_prefix(const ProviderRequest& request) = 0;
  // 11. The provider's input token count for the request; nothing when it offers none or the
  // count could not be had (never an error: a missing count does not fail the round).
  virtual std::optional<std::uint64_t> count_tokens(const http::HttpClient& client, const ProviderRequest& request,
                                                    const std::atomic<bool>& cancel) = 0;
  // 12. The complete body of the request (and the request debug log).
  virtual PreparedRequestBody prepare_request_body(const ProviderRequest& request) = 0;
  // 13. The body built again after a ReprepareRequired failure of `previous`.
  virtual PreparedRequestBody reprepare_request_body(const ProviderRequest& request,
                                                     const PreparedRequestBody& previous,
                                                     ReprepareReason reason) = 0;
  // 14. Sends one prepared body and decodes the reply. Events go to `on_event` in decoding
  // order on the calling thread; `claim` is called with the claim record before sending and
  // the response-started record when headers arrive. Throws the error kinds above, or a
  // decoding failure as ov::Error.
  virtual StreamRoundResult stream_request(const http::HttpClient& client, const PreparedRequestBody& body,
                                           const std::atomic<bool>& cancel, const AgentEventCallback& on_event,
                                           DispatchClaim& claim) = 0;
  // 15. Operations 12 and 14 without a durable claim, rebuilding the body after each
  // ReprepareRequired: at most four sends, then kReprepareLimitMessage.
  virtual StreamRoundResult stream_with_reprepare(const http::HttpClient& client, const ProviderRequest& request,
                                                  const std::atomic<bool>& cancel, const AgentEventCallback& on_event);
  // 16. Appends the assistant message carrying the round's tool calls, then the results.
  virtual void append_assistant_tool_round(std::vector<nlohmann::json>& history, std::uint32_t round,
                                           const StreamRoundResult& result,
                                           const std::vector<ExecutedToolCall>& tool_calls) = 0;
  // 17. Appends the final assistant text; nothing for an empty text.
  virtual void append_assistant_text(std::vector<nlohmann::json>& history, std::string_view text) = 0;
  // 18. Whether the turn ends after this round: when the round made no tool calls.
  virtual bool is_final_round(const StreamRoundResult& result) const { return result.tool_calls.empty(); }
};

// Rule A: native tool search on the Anthropic API. `anthropic_api_host` is searched as a
// substring of the base URL; the model must be claude 4.5 or later.
bool anthropic_supports_native_tool_search(std::string_view base_url, std::string_view model_id,
                                           std::string_view anthropic_api_host);
// Rule B: native tool search on the OpenAI Responses API: gpt-5.4 or later on the host.
bool responses_supports_native_tool_search(std::string_view base_url, std::string_view model_id,
                                           std::string_view openai_api_host);
// Rule D as the Anthropic adapter applies it: also final when the round made tool calls but
// its stop reason is absent or not "tool_use".
bool anthropic_is_final_round(const StreamRoundResult& result);

}  // namespace ov::core
