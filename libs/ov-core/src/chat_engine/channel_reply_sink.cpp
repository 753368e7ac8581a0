// The sink of a messaging-channel turn: reply segments, quoted reasoning and notice lines.

#include "ov/core/chat_engine/channel_reply_sink.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/core/chat_engine/stream_events.hpp"
#include "ov/core/events/event_bus.hpp"

namespace ov::core::chat_engine {
namespace {

constexpr std::string_view kReplyThinkingHeader = "> 💭 **Thinking**\n> ";

std::optional<nlohmann::json> reply_parse(std::string_view event) {
  try {
    return ov::json::parse(event);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `content`, else `text`, when it is a string.
std::optional<std::string> reply_piece_text(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  for (const char* key : {"content", "text"}) {
    auto it = event.find(key);
    if (it != event.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> notice_text_field(const nlohmann::json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> notice_unsigned_field(const nlohmann::json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string notice_reason_text(const nlohmann::json& event) {
  const std::optional<std::string> reason = notice_text_field(event, "reason");
  if (!reason) return "error";
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"auth", "auth issue"},
      {"rate_limit", "rate limit"},
      {"overloaded", "overloaded"},
      {"timeout", "network"},
      {"billing", "quota"},
      {"model_not_found", "model unavailable"},
      {"context_overflow", "context overflow"},
      {"current_tool_group_overflow", "current tool-result group too large"},
      {"dispatch_unknown", "dispatch outcome unknown"},
      {"unknown", "error"},
  };
  for (const auto& [code, text] : kNames) {
    if (*reason == code) return std::string(text);
  }
  return *reason;
}

std::string notice_attempt_part(const nlohmann::json& event, std::string_view word) {
  const auto attempt = notice_unsigned_field(event, "attempt");
  const auto total = notice_unsigned_field(event, "total");
  if (!attempt || !total) return {};
  return fmt::format(", {} {}/{}", word, *attempt, *total);
}

std::string notice_delay_part(const nlohmann::json& event) {
  const auto delay_ms = notice_unsigned_field(event, "delay_ms");
  if (!delay_ms) return {};
  return fmt::format(" in {}s", *delay_ms / 1000 + (*delay_ms % 1000 != 0 ? 1 : 0));
}

std::optional<std::string> compaction_notice(const nlohmann::json& event) {
  auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return std::nullopt;
  const auto tier = notice_unsigned_field(*data, "tier_applied");
  if (!tier || *tier < 2) return std::nullopt;
  const auto description = notice_text_field(*data, "description");
  if (description && (*description == "summarizing" || *description == "emergency_compacting")) return std::nullopt;
  if (*tier == 4) return "📚 _Context was too long, so earlier context was compressed and the request will continue._";
  const auto affected = notice_unsigned_field(*data, "messages_affected");
  if (!affected || *affected == 0) return "📚 _Earlier context was compressed so the conversation can continue._";
  if (*affected == 1) return "📚 _Compressed 1 older message so the conversation can continue._";
  return fmt::format("📚 _Compressed {} older messages so the conversation can continue._", *affected);
}

bool is_notice_kind(std::string_view event) {
  for (std::string_view kind : {"model_retry", "model_chain_retry", "model_fallback", "profile_rotation",
                                "context_compacted", "thinking_auto_disabled", "vision_auto_disabled",
                                "vision_bridge"}) {
    if (stream_event_is(event, kind)) return true;
  }
  return false;
}

// Media items in order, stopping at the first element that does not read as one.
std::vector<tools::MediaItem> reply_media_items(const nlohmann::json& event) {
  std::vector<tools::MediaItem> items;
  if (!event.is_object()) return items;
  auto it = event.find("media_items");
  if (it == event.end() || !it->is_array()) return items;
  for (const auto& element : *it) {
    try {
      items.push_back(tools::media_item_from_json(element));
    } catch (const std::exception&) {
      break;
    }
  }
  return items;
}

}  // namespace

std::optional<std::string> channel_notice_line(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto type = notice_text_field(event, "type");
  if (!type) return std::nullopt;
  if (*type == "model_retry") {
    return fmt::format("🔁 _Retrying **{}** — {}{}{}_", notice_text_field(event, "model").value_or("current model"),
                       notice_reason_text(event), notice_attempt_part(event, "retry"), notice_delay_part(event));
  }
  if (*type == "model_chain_retry") {
    return fmt::format("🔄 _Starting another model recovery round — {}{}{}_", notice_reason_text(event),
                       notice_attempt_part(event, "round"), notice_delay_part(event));
  }
  if (*type == "model_fallback") {
    return fmt::format("⤵️ _Switching to **{}** — {}{}_", notice_text_field(event, "model").value_or("unknown model"),
                       notice_reason_text(event), notice_attempt_part(event, "attempt"));
  }
  if (*type == "profile_rotation") {
    return fmt::format("🔄 _Rotating auth profile to **{}** ({})_",
                       notice_text_field(event, "to_profile").value_or("next profile"), notice_reason_text(event));
  }
  if (*type == "context_compacted") return compaction_notice(event);
  if (*type == "thinking_auto_disabled") {
    return "🧠 _Reasoning unavailable on this model — continuing without thinking._";
  }
  if (*type == "vision_auto_disabled") {
    return "🖼️ _This model can't read images — continuing with the image(s) ignored. Configure a Vision Bridge in "
           "Settings → Models to preserve image context._";
  }
  if (*type == "vision_bridge") {
    if (notice_text_field(event, "status") == std::optional<std::string>("unavailable")) {
      return "🖼️ _Couldn't read the image(s) with the vision model — continuing with them ignored._";
    }
    return fmt::format("🖼️ _This model can't read images, so **{}** described them for it._",
                       notice_text_field(event, "model_id").value_or("a vision model"));
  }
  return std::nullopt;
}

ChannelReplySink::ChannelReplySink(std::string session_id, ChannelReplySender downstream, ChannelReplySender notices,
                                   std::shared_ptr<ChannelReplyState> reply, bool show_reasoning,
                                   bool mirror_to_clients)
    : session_id_(std::move(session_id)),
      downstream_(std::move(downstream)),
      notices_(std::move(notices)),
      reply_(reply ? std::move(reply) : std::make_shared<ChannelReplyState>()),
      show_reasoning_(show_reasoning),
      mirror_to_clients_(mirror_to_clients) {}

void ChannelReplySink::forward(std::string_view event) const {
  if (downstream_) downstream_(std::string(event));
}

void ChannelReplySink::send_synthetic_text(std::string text) const {
  nlohmann::json event = nlohmann::json::object();
  event["content"] = std::move(text);
  event["type"] = "text_delta";
  forward(ov::json::dump(event));
}

void ChannelReplySink::send(std::string_view event) {
  if (mirror_to_clients_ && event_bus()) {
    nlohmann::json payload = nlohmann::json::object();
    payload["event"] = std::string(event);
    payload["sessionId"] = session_id_;
    emit_event(kChannelStreamDeltaEvent, payload);
  }

  // A tool result with media: attach the items to the segment the tool call closed.
  if (event.find("\"media_items\"") != std::string_view::npos && stream_event_is(event, "tool_result")) {
    if (auto parsed = reply_parse(event)) {
      std::vector<tools::MediaItem> items = reply_media_items(*parsed);
      if (!items.empty()) {
        std::lock_guard lock(reply_->m);
        auto& target = reply_->tool_active && !reply_->finished.empty() ? reply_->finished.back().media
                                                                         : reply_->current.media;
        for (auto& item : items) target.push_back(std::move(item));
      }
    }
    forward(event);
    return;
  }

  if (stream_event_is(event, "text_delta")) {
    std::optional<std::string> piece;
    if (auto parsed = reply_parse(event)) piece = reply_piece_text(*parsed);
    if (!piece) {
      forward(event);
      return;
    }
    bool closed_reasoning = false;
    {
      std::lock_guard lock(reply_->m);
      reply_->tool_active = false;
      if (reply_->reasoning_open) {
        reply_->current.text += "\n\n";
        reply_->reasoning_open = false;
        closed_reasoning = true;
      }
      reply_->current.text += *piece;
    }
    if (closed_reasoning) send_synthetic_text("\n\n");
    forward(event);
    return;
  }

  if (is_notice_kind(event)) {
    if (auto parsed = reply_parse(event); parsed && parsed->is_object()) {
      if (auto line = channel_notice_line(*parsed); line && notices_) notices_(std::move(*line));
    }
    return;  // notices never enter the reply text and are not forwarded
  }

  if (stream_event_is(event, "tool_call")) {
    bool closed_reasoning = false;
    {
      std::lock_guard lock(reply_->m);
      if (!reply_->tool_active) {
        if (reply_->reasoning_open) {
          reply_->current.text += "\n\n";
          reply_->reasoning_open = false;
          closed_reasoning = true;
        }
        reply_->finished.push_back(std::move(reply_->current));
        reply_->current = ReplySegment{};
        reply_->tool_active = true;
      }
    }
    if (closed_reasoning) send_synthetic_text("\n\n");
    forward(event);
    return;
  }

  if (stream_event_is(event, "thinking_delta")) {
    if (!show_reasoning_) return;
    std::optional<std::string> piece;
    if (auto parsed = reply_parse(event)) piece = reply_piece_text(*parsed);
    if (!piece) return;
    std::string quoted;
    {
      std::lock_guard lock(reply_->m);
      reply_->tool_active = false;
      if (!reply_->reasoning_open) {
        quoted.append(kReplyThinkingHeader);
        reply_->reasoning_open = true;
      }
      for (char c : *piece) {
        if (c == '\n') {
          quoted.append("\n> ");
        } else {
          quoted.push_back(c);
        }
      }
      reply_->current.text += quoted;
    }
    if (!quoted.empty()) send_synthetic_text(std::move(quoted));
    return;
  }

  forward(event);
}

}  // namespace ov::core::chat_engine
