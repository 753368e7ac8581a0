#include "ov/agent_runtime/provider_adapters/chat_completions_sse.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/text.hpp"

namespace ov::agent_runtime {
namespace {

constexpr std::string_view kChatSseKnownFinishReasons[] = {"stop", "length", "tool_calls", "content_filter",
                                                           "function_call"};

// An unsigned integer member, or nothing (absent, null, negative, fractional, text).
std::optional<std::uint64_t> chat_sse_u64(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::uint64_t> chat_sse_nested_u64(const nlohmann::json& object, std::string_view outer,
                                                 std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(outer);
  if (it == object.end()) return std::nullopt;
  return chat_sse_u64(*it, key);
}

const std::string* chat_sse_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

template <class... Sources>
std::optional<std::uint64_t> chat_sse_first_present(Sources... sources) {
  std::optional<std::uint64_t> found;
  ((found = found ? found : sources), ...);
  return found;
}

}  // namespace

ChatSseDecoder::ChatSseDecoder(Options options) : options_(std::move(options)) {}

void ChatSseDecoder::accept_event_data(std::string_view data) {
  if (!ov::is_valid_utf8(data)) throw ov::Error("OpenAI Chat SSE event contained invalid UTF-8");
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    accept_data_line(ov::trim_ascii_space(data.substr(start, end - start)));
    start = end + 1;
  }
}

void ChatSseDecoder::accept_data_line(std::string_view data) {
  if (data.empty()) return;
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  if (done_) throw ov::Error("OpenAI Chat SSE emitted data after [DONE]");
  nlohmann::json chunk;
  try {
    chunk = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    throw ov::Error(fmt::format("OpenAI Chat SSE event could not be decoded: {}", e.what()));
  }
  accept_chunk(chunk);
}

void ChatSseDecoder::accept_chunk(const nlohmann::json& chunk) {
  if (!chunk.is_object()) return;
  if (const auto error = chunk.find("error"); error != chunk.end()) {
    const std::string* message = chat_sse_text(*error, "message");
    const std::string* code = chat_sse_text(*error, "code");
    const std::string* type = chat_sse_text(*error, "type");
    // The record keeps the provider's message as sent (absent when it sent none); only the
    // display text falls back to a fixed wording.
    std::string display = message ? *message : std::string("OpenAI Chat streaming error");
    throw core::ProviderApiError(core::provider_stream_error(
        "OpenAI Chat", code ? std::optional<std::string>(*code) : std::nullopt,
        type ? std::optional<std::string>(*type) : std::nullopt,
        message ? std::optional<std::string>(*message) : std::nullopt, std::move(display)));
  }
  if (const auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) accept_usage(*usage);
  if (const auto choices = chunk.find("choices"); choices != chunk.end() && choices->is_array()) {
    for (const nlohmann::json& choice : *choices) accept_choice(choice);
  }
}

void ChatSseDecoder::accept_usage(const nlohmann::json& usage) {
  const auto details_cached = chat_sse_nested_u64(usage, "prompt_tokens_details", "cached_tokens");
  const auto details_write = chat_sse_nested_u64(usage, "prompt_tokens_details", "cache_write_tokens");
  const auto cache_read = chat_sse_u64(usage, "cache_read_input_tokens");
  const auto cache_write = chat_sse_u64(usage, "cache_creation_input_tokens");
  const auto top_cached = chat_sse_u64(usage, "cached_tokens");

  if (auto figure = chat_sse_first_present(cache_read, details_cached, top_cached,
                                           chat_sse_u64(usage, "prompt_cache_hit_tokens"))) {
    usage_.observed_cache_read = figure;
  }
  if (auto figure = chat_sse_first_present(cache_write, details_write)) usage_.observed_cache_write = figure;

  if (auto prompt = chat_sse_u64(usage, "prompt_tokens")) {
    usage_.input_tokens = *prompt;
    usage_.input_reported = true;
  }
  if (auto completion = chat_sse_u64(usage, "completion_tokens")) {
    usage_.output_tokens = *completion;
    usage_.output_reported = true;
  }
  if (cache_read) usage_.cache_read_input_tokens = *cache_read;
  if (cache_write) usage_.cache_creation_input_tokens = *cache_write;
  if (usage_.cache_read_input_tokens == 0) {
    usage_.cache_read_input_tokens = details_cached.value_or(top_cached.value_or(0));
  }
  if (usage_.cache_creation_input_tokens == 0) usage_.cache_creation_input_tokens = details_write.value_or(0);
  if (usage_.observed_cache_read) usage_.cache_read_input_tokens = *usage_.observed_cache_read;
}

void ChatSseDecoder::mark_first_token() {
  if (ttft_ms_) return;
  const auto elapsed = std::chrono::steady_clock::now() - options_.started;
  ttft_ms_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void ChatSseDecoder::emit_reasoning(std::string_view text, bool counts_for_first_token) {
  if (text.empty() || options_.drop_reasoning) return;
  if (counts_for_first_token) mark_first_token();
  core::emit_thinking_delta(options_.callback, text);
  reasoning_.append(text);
}

void ChatSseDecoder::accept_choice(const nlohmann::json& choice) {
  if (!choice.is_object()) return;
  if (const auto reason = choice.find("finish_reason"); reason != choice.end() && !reason->is_null()) {
    if (!reason->is_string() || reason->get_ref<const std::string&>().empty()) {
      throw ov::Error("OpenAI Chat SSE emitted an invalid finish_reason");
    }
    const std::string& text = reason->get_ref<const std::string&>();
    if (finish_reason_ && *finish_reason_ != text) {
      throw ov::Error("OpenAI Chat SSE emitted conflicting finish_reason values");
    }
    finish_reason_ = text;
  }
  const auto delta_it = choice.find("delta");
  if (delta_it == choice.end() || !delta_it->is_object()) return;
  const nlohmann::json& delta = *delta_it;

  // An empty "reasoning_content" does not fall back to "reasoning".
  const std::string* reasoning = chat_sse_text(delta, "reasoning_content");
  if (reasoning == nullptr) reasoning = chat_sse_text(delta, "reasoning");
  if (reasoning != nullptr) emit_reasoning(*reasoning, true);

  if (const std::string* content = chat_sse_text(delta, "content")) {
    ThinkTagPieces pieces = think_tags_.split(*content);
    emit_reasoning(pieces.thinking, false);
    if (!pieces.visible.empty()) {
      mark_first_token();
      core::emit_text_delta(options_.callback, pieces.visible);
      text_.append(pieces.visible);
    }
  }

  const auto calls = delta.find("tool_calls");
  if (calls == delta.end() || !calls->is_array()) return;
  for (const nlohmann::json& element : *calls) {
    if (!element.is_object()) continue;
    const auto function = element.find("function");
    if (function == element.end()) continue;
    const std::uint64_t index = chat_sse_u64(element, "index").value_or(0);
    const std::string* id = chat_sse_text(element, "id");
    auto [it, created] = pending_.try_emplace(index);
    PendingCall& call = it->second;
    if (created && id != nullptr) call.id = *id;
    if (id != nullptr && !id->empty()) call.id = *id;
    if (const std::string* name = chat_sse_text(*function, "name")) call.name.append(*name);
    if (const std::string* arguments = chat_sse_text(*function, "arguments")) call.arguments.append(*arguments);
  }
}

std::vector<core::StreamToolCall> finish_chat_completions_tool_calls(
    bool done, const std::optional<std::string>& finish_reason,
    const std::map<std::uint64_t, core::StreamToolCall>& pending) {
  if (!done) throw ov::Error("OpenAI Chat SSE ended before [DONE]");
  if (!finish_reason) throw ov::Error("OpenAI Chat SSE ended without a finish_reason");
  const std::string& reason = *finish_reason;
  if (std::find(std::begin(kChatSseKnownFinishReasons), std::end(kChatSseKnownFinishReasons), reason) ==
      std::end(kChatSseKnownFinishReasons)) {
    throw ov::Error(fmt::format("OpenAI Chat SSE ended with an unknown finish_reason={}", reason));
  }
  const bool completes_tools = reason == "tool_calls" || reason == "function_call";
  if (!pending.empty() && !completes_tools) {
    throw ov::Error(fmt::format("OpenAI Chat SSE ended with pending tool calls but finish_reason={}", reason));
  }
  if (completes_tools && pending.empty()) {
    throw ov::Error("OpenAI Chat SSE declared tool completion without a tool call");
  }
  std::vector<core::StreamToolCall> calls;
  calls.reserve(pending.size());
  for (const auto& [index, call] : pending) {
    if (call.id.empty() || call.name.empty()) throw ov::Error("OpenAI Chat SSE completed with an invalid tool call");
    try {
      [[maybe_unused]] const nlohmann::json arguments = nlohmann::json::parse(call.arguments);
    } catch (const nlohmann::json::exception& e) {
      throw ov::Error(
          fmt::format("OpenAI Chat SSE completed with invalid tool arguments for {}: {}", call.name, e.what()));
    }
    calls.push_back(call);
  }
  return calls;
}

core::StreamUsage chat_stream_usage(const ChatStreamUsage& usage) {
  core::StreamUsage out;
  out.input_tokens = usage.input_tokens;
  out.output_tokens = usage.output_tokens;
  out.cache_creation_input_tokens = usage.cache_creation_input_tokens;
  out.cache_read_input_tokens = usage.cache_read_input_tokens;
  out.cache_read_reported = usage.observed_cache_read.has_value();
  out.cache_creation_reported = usage.observed_cache_write.has_value();
  out.input_coverage = usage.input_reported ? core::UsageCoverage::Complete : core::UsageCoverage::Missing;
  out.output_coverage = usage.output_reported ? core::UsageCoverage::Complete : core::UsageCoverage::Missing;
  core::normalize_openai_usage(out);
  return out;
}

core::StreamRoundResult ChatSseDecoder::finish(bool cancelled) {
  if (cancelled) return core::cancelled_round_result();
  // Text held back as a possible tag when the stream ended is text after all.
  ThinkTagPieces held = think_tags_.flush();
  emit_reasoning(held.thinking, false);
  if (!held.visible.empty()) {
    core::emit_text_delta(options_.callback, held.visible);
    text_.append(held.visible);
  }

  std::map<std::uint64_t, core::StreamToolCall> pending;
  for (auto& [index, call] : pending_) pending.emplace(index, core::StreamToolCall{call.id, call.name, call.arguments});
  core::StreamRoundResult out;
  out.tool_calls = finish_chat_completions_tool_calls(done_, finish_reason_, pending);
  out.text = std::move(text_);
  out.thinking = std::move(reasoning_);
  out.stop_reason = finish_reason_;
  out.usage = chat_stream_usage(usage_);
  out.ttft_ms = ttft_ms_;

  ov::logging::AppLogger* logger = ov::logging::app_logger();
  if (logger != nullptr && logger->would_log("debug")) {
    nlohmann::json names = nlohmann::json::array();
    for (const core::StreamToolCall& call : out.tool_calls) names.push_back(call.name);
    const nlohmann::json details = {{"text_length", out.text.size()},
                                    {"tool_call_count", out.tool_calls.size()},
                                    {"tool_calls", names},
                                    {"usage",
                                     {{"cache_creation", out.usage.cache_creation_input_tokens},
                                      {"cache_read", out.usage.cache_read_input_tokens},
                                      {"input_tokens", out.usage.input_tokens},
                                      {"output_tokens", out.usage.output_tokens}}}};
    OV_LOG_DEBUG(ov::logging::LogExtras{.details = details.dump()}, "agent", "agent::parse_chat_completions_sse::done",
                 "OpenAI Chat SSE done: {}chars text, {} tool_calls", out.text.size(), out.tool_calls.size());
  }
  return out;
}

}  // namespace ov::agent_runtime
