// Cache mode of the fake provider: a small deterministic fixture for the prompt-cache smoke.
// User turns carry phase markers ("CACHE_PHASE_" + name); each phase is answered with tool
// calls or with the JSON text of synthetic facts, non-streaming requests (context-compaction
// summaries) get a fixed nine-section summary, and every reply reports the same prompt-cache
// usage so that the product server's cache accounting can be compared against it.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model_fake/reply_framing.hpp"
#include "ov/base/json.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"

namespace ov::eval {
namespace {

constexpr std::string_view kCachePhasePrefix = "CACHE_PHASE_";
constexpr std::array<std::string_view, 4> kCacheRevisionPhases = {"TAIL", "TOOL", "PRE", "POST"};
constexpr std::array<std::string_view, 3> kCacheMarkerPhases = {"TOOL", "PRE", "POST"};
constexpr std::array<std::string_view, 9> kCacheSummaryHeadings = {
    "Primary Request and Success Criteria", "Current Execution State",      "Decisions and Rationale",
    "Files, Symbols, and Artifacts",        "Tool Results Worth Preserving", "Errors, Failed Attempts, and Fixes",
    "User Feedback and Constraints",        "Pending Work and Next Action",  "Trust Boundaries and Security Notes"};
constexpr std::string_view kCacheSummaryText =
    "合成缓存测试。project=ORCHID-7421; entry=/workspace/synthetic/海风/入口.rs; rule=send_unknown 不得自动重试; "
    "revision=R2; archiveKey=ARCHIVE-91; markerA=ALPHA-37; markerB=BETA-83; markerC=GAMMA-19。保留原始约束，只依据合成事实输出 "
    "JSON。";

bool cache_role_is(const nlohmann::json& message, const char* role) {
  const nlohmann::json* value = fake_member(message, "role");
  return value != nullptr && *value == role;
}

// Exactly "Bearer <key>": case-sensitive, nothing trimmed.
bool cache_credential_valid(std::optional<std::string_view> authorization) {
  return authorization && *authorization == "Bearer " + std::string(kFakeProviderApiKey);
}

bool cache_phase_matches(std::string_view phase, std::string_view name) {
  return phase.find(std::string(kCachePhasePrefix) + std::string(name)) != std::string_view::npos;
}

template <std::size_t N>
bool cache_phase_in(std::string_view phase, const std::array<std::string_view, N>& names) {
  for (const std::string_view name : names) {
    if (cache_phase_matches(phase, name)) return true;
  }
  return false;
}

nlohmann::json cache_summary_message() {
  std::string summary;
  for (std::size_t i = 0; i < kCacheSummaryHeadings.size(); ++i) {
    if (i > 0) summary += "\n";
    summary += "## " + std::string(kCacheSummaryHeadings[i]) + "\n" + std::string(kCacheSummaryText) + "\n";
  }
  return text_message(summary);
}

nlohmann::json cache_facts_message(std::string_view phase) {
  const bool markers = cache_phase_in(phase, kCacheMarkerPhases);
  const nlohmann::json facts = {
      {"project", "ORCHID-7421"},
      {"entry", "/workspace/synthetic/海风/入口.rs"},
      {"archiveKey", cache_phase_matches(phase, "COLD") ? nlohmann::json(nullptr) : nlohmann::json("ARCHIVE-91")},
      {"rule", "send_unknown 不得自动重试"},
      {"revision", cache_phase_in(phase, kCacheRevisionPhases) ? "R2" : "R1"},
      {"markerA", markers ? nlohmann::json("ALPHA-37") : nlohmann::json(nullptr)},
      {"markerB", markers ? nlohmann::json("BETA-83") : nlohmann::json(nullptr)},
      {"markerC", markers ? nlohmann::json("GAMMA-19") : nlohmann::json(nullptr)}};
  return text_message(ov::json::dump(facts));
}

FakeReply cache_refusal(int status, std::string_view message) {
  return {.status = status, .content_type = "application/json", .cache_control = std::nullopt, .body = fake_error_body(message)};
}

}  // namespace

FakeReply cache_fixture_reply(std::optional<std::string_view> authorization, const nlohmann::json& body,
                              std::string_view model_id) {
  if (!cache_credential_valid(authorization)) return cache_refusal(401, "cache smoke credential missing or invalid");
  if (!fake_model_matches(body, model_id)) return cache_refusal(400, "cache smoke received an unexpected model");
  const nlohmann::json* messages = fake_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return cache_refusal(400, "cache smoke requires messages");

  const nlohmann::json* stream = fake_member(body, "stream");
  const bool streaming = stream != nullptr && stream->is_boolean() && stream->get<bool>();

  // The phase is the latest user turn whose text carries a marker; only tool results after
  // it count.
  std::string phase;
  std::size_t phase_index = messages->size();
  for (std::size_t i = messages->size(); i-- > 0;) {
    const nlohmann::json& message = (*messages)[i];
    const nlohmann::json* content = fake_member(message, "content");
    if (cache_role_is(message, "user") && content != nullptr && content->is_string() &&
        content->get_ref<const std::string&>().find(kCachePhasePrefix) != std::string::npos) {
      phase = content->get<std::string>();
      phase_index = i;
      break;
    }
  }
  std::size_t tool_results = 0;
  for (std::size_t i = phase_index == messages->size() ? 0 : phase_index + 1; i < messages->size(); ++i) {
    if (cache_role_is((*messages)[i], "tool")) ++tool_results;
  }
  bool assistant_seen = false;
  for (const nlohmann::json& message : *messages) assistant_seen = assistant_seen || cache_role_is(message, "assistant");

  const nlohmann::json usage = {{"prompt_tokens", 8000},
                                {"completion_tokens", 100},
                                {"total_tokens", 8100},
                                {"prompt_tokens_details", {{"cached_tokens", assistant_seen ? 6000 : 0}, {"cache_write_tokens", 0}}}};

  if (!streaming) {
    const nlohmann::json completion = {
        {"id", "cache_summary_fixture"},
        {"object", "chat.completion"},
        {"model", std::string(model_id)},
        {"choices", nlohmann::json::array({{{"index", 0}, {"message", cache_summary_message()}, {"finish_reason", "stop"}}})},
        {"usage", usage}};
    return {.status = 200, .content_type = "application/json", .cache_control = std::nullopt, .body = ov::json::dump(completion)};
  }

  nlohmann::json message;
  if (cache_phase_matches(phase, "TOOL") && tool_results <= 1) {
    message = tool_call_message({{"cache_read_a", "read", {{"path", "fixtures/tool-a.txt"}}},
                                 {"cache_read_b", "read", {{"path", "fixtures/tool-b.txt"}}}});
  } else if (cache_phase_matches(phase, "TOOL") && tool_results == 2) {
    message = tool_call_message({{"cache_read_final", "read", {{"path", "fixtures/tool-final.txt"}}}});
  } else {
    message = cache_facts_message(phase);
  }
  return {.status = 200,
          .content_type = "text/event-stream",
          .cache_control = std::nullopt,
          .body = fake_stream_body({.id = "cache_fixture", .with_created = false, .model = model_id, .message = message, .usage = usage})};
}

}  // namespace ov::eval
