// ov/core/chat_engine/channel_reply_sink.hpp: the sink of a turn that a messaging channel
// started. It builds the reply the channel worker sends: the answer split into segments at
// tool calls, the media of tool results attached to the segment they belong to, reasoning
// quoted into the text when the chat shows it; retry, fallback, rotation, compaction and
// degraded-capability events become short notice lines instead of reply text.
//
//   auto reply = std::make_shared<ChannelReplyState>();
//   ChannelReplySink sink(sid, forward_to_worker, send_notice, reply, /*show_reasoning=*/false,
//                         /*mirror_to_clients=*/true);
//   sink.send(R"({"content":"A","type":"text_delta"})");
//   sink.send(R"({"call_id":"c","name":"read",...,"type":"tool_call"})");
//   // reply->lock()->finished == [{"A", {}}], current == {"", {}}
//
// Thread safety: send may be called from any thread; the reply state is shared with the
// channel worker behind its own mutex, which is never held while an event is forwarded or
// published.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/tools/media_item.hpp"

namespace ov::core::chat_engine {

inline constexpr std::string_view kChannelStreamDeltaEvent = "channel:stream_delta";

// One part of a channel reply: its text and the media attached to it.
struct ReplySegment {
  std::string text;
  std::vector<tools::MediaItem> media;
  friend bool operator==(const ReplySegment&, const ReplySegment&) = default;
};

// The reply being built, shared by the sink and the channel worker.
// Thread safety: read and change it only under `m`.
struct ChannelReplyState {
  std::mutex m;
  std::vector<ReplySegment> finished;  // guarded by m
  ReplySegment current;                // guarded by m
  bool tool_active = false;            // guarded by m; from a tool call to the next text
  bool reasoning_open = false;         // guarded by m; the reply ends inside quoted reasoning
};

// Where the sink sends: one text at a time. A sender whose receiver is gone must ignore the
// text; a sender must not throw.
using ChannelReplySender = std::function<void(std::string text)>;

class ChannelReplySink : public TurnEventSink {
 public:
  // `downstream` gets the events of the reply (forwarded and synthetic answer events),
  // `notices` the notice lines. `mirror_to_clients`: publish every event as
  // "channel:stream_delta" {event, sessionId}.
  ChannelReplySink(std::string session_id, ChannelReplySender downstream, ChannelReplySender notices,
                   std::shared_ptr<ChannelReplyState> reply, bool show_reasoning, bool mirror_to_clients);

  void send(std::string_view event) override;

  const std::shared_ptr<ChannelReplyState>& reply() const { return reply_; }

 private:
  void forward(std::string_view event) const;
  void send_synthetic_text(std::string text) const;

  const std::string session_id_;
  const ChannelReplySender downstream_;
  const ChannelReplySender notices_;
  const std::shared_ptr<ChannelReplyState> reply_;
  const bool show_reasoning_;
  const bool mirror_to_clients_;
};

// The notice line of a notice event ("model_retry", "model_chain_retry", "model_fallback",
// "profile_rotation", "context_compacted", "thinking_auto_disabled",
// "vision_auto_disabled", "vision_bridge") parsed into `event`; nothing for other kinds and
// for a compaction that is not worth telling the chat about.
std::optional<std::string> channel_notice_line(const nlohmann::json& event);

}  // namespace ov::core::chat_engine
