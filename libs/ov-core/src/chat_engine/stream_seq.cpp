// The stream registry, the live coordinator registry, stream observers and the delivery of
// a turn's events.

#include "ov/core/chat_engine/stream_seq.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/ids.hpp"
#include "ov/base/log.hpp"
#include "ov/base/redact.hpp"
#include "ov/core/chat_engine/stream_events.hpp"
#include "ov/core/events/event_bus.hpp"

namespace ov::core::chat_engine {
namespace detail_stream_seq {

struct Registration {
  std::string stream_id;
  // The last sequence number handed out; incremented under the registry lock.
  std::atomic<std::uint64_t> counter{0};
  ChatSource source = ChatSource::Desktop;
};

struct StreamRegistry {
  std::mutex m;
  std::map<std::string, std::unique_ptr<Registration>, std::less<>> streams;  // guarded by m
};

struct CoordinatorRegistry {
  std::mutex m;
  std::map<std::string, std::weak_ptr<CoordinatedStream>, std::less<>> live;  // guarded by m
};

struct ObserverTable {
  std::mutex m;
  std::map<std::string, std::vector<std::weak_ptr<StreamObserver>>, std::less<>> observers;  // guarded by m
  // Set by the first registration in the process; delivery skips the table until then.
  std::atomic<bool> any{false};
};

// The registries live for the whole process and are never destroyed, so that a turn ending
// during static destruction still finds them.
StreamRegistry& streams() {
  static auto* instance = new StreamRegistry();
  return *instance;
}

CoordinatorRegistry& coordinators() {
  static auto* instance = new CoordinatorRegistry();
  return *instance;
}

ObserverTable& observer_table() {
  static auto* instance = new ObserverTable();
  return *instance;
}

class FunctionTurnEventSink final : public TurnEventSink {
 public:
  explicit FunctionTurnEventSink(std::function<void(std::string_view)> receive) : receive_(std::move(receive)) {}
  void send(std::string_view event) override {
    if (receive_) receive_(event);
  }

 private:
  std::function<void(std::string_view)> receive_;
};

void send_to_sink(const std::shared_ptr<TurnEventSink>& sink, std::string_view event) {
  if (!sink) return;
  try {
    sink->send(event);
  } catch (const std::exception& e) {
    // A sink must not throw; one that does costs its owner this event, not the turn.
    OV_LOG_WARN("chat", "stream_delivery", "stream sink failed: {}", e.what());
  }
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends `text` as a JSON string. Ids are nearly always plain ASCII (UUIDs), which is copied
// as it is; anything else goes through the JSON writer, with bytes that are not UTF-8
// replaced rather than thrown at the producer.
void append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  out.append(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace detail_stream_seq


// ---- sinks and observers

std::shared_ptr<TurnEventSink> make_turn_event_sink(std::function<void(std::string_view event)> receive) {
  return std::make_shared<detail_stream_seq::FunctionTurnEventSink>(std::move(receive));
}

void add_stream_observer(std::string_view session_id, const std::shared_ptr<StreamObserver>& observer) {
  if (!observer) return;
  auto& table = detail_stream_seq::observer_table();
  std::lock_guard lock(table.m);
  table.observers[std::string(session_id)].push_back(observer);
  table.any.store(true);
}

void notify_stream_observers(std::string_view session_id, std::string_view event) {
  auto& table = detail_stream_seq::observer_table();
  if (!table.any.load(std::memory_order_relaxed)) return;
  std::vector<std::shared_ptr<StreamObserver>> live;
  {
    std::lock_guard lock(table.m);
    auto it = table.observers.find(session_id);
    if (it == table.observers.end()) return;
    auto& list = it->second;
    std::erase_if(list, [&](const std::weak_ptr<StreamObserver>& weak) {
      auto strong = weak.lock();
      if (!strong) return true;
      live.push_back(std::move(strong));
      return false;
    });
    if (list.empty()) table.observers.erase(it);
  }
  for (const auto& observer : live) {
    try {
      observer->observe(event);
    } catch (const std::exception& e) {
      OV_LOG_WARN("chat", "stream_delivery", "stream observer failed: {}", e.what());
    }
  }
}

// ---- stream registry

BeginStreamResult begin_stream(std::string_view session_id, ChatSource source) {
  std::string fresh = ov::new_uuid_v4();
  auto& registry = detail_stream_seq::streams();
  std::lock_guard lock(registry.m);
  if (auto it = registry.streams.find(session_id); it != registry.streams.end()) {
    return {false, std::string(session_id), it->second->stream_id, it->second->source};
  }
  auto registration = std::make_unique<detail_stream_seq::Registration>();
  registration->stream_id = fresh;
  registration->source = source;
  registry.streams.emplace(std::string(session_id), std::move(registration));
  return {true, std::string(session_id), std::move(fresh), source};
}

std::optional<std::string> current_stream_id(std::string_view session_id) {
  auto& registry = detail_stream_seq::streams();
  std::lock_guard lock(registry.m);
  auto it = registry.streams.find(session_id);
  if (it == registry.streams.end()) return std::nullopt;
  return it->second->stream_id;
}

std::optional<StreamRegistration> stream_registration_of(std::string_view session_id) {
  auto& registry = detail_stream_seq::streams();
  std::lock_guard lock(registry.m);
  auto it = registry.streams.find(session_id);
  if (it == registry.streams.end()) return std::nullopt;
  return StreamRegistration{it->second->source, it->second->stream_id};
}

bool end_stream(std::string_view session_id, std::string_view stream_id) {
  auto& registry = detail_stream_seq::streams();
  std::lock_guard lock(registry.m);
  auto it = registry.streams.find(session_id);
  if (it == registry.streams.end() || it->second->stream_id != stream_id) return false;
  registry.streams.erase(it);
  return true;
}

std::optional<StreamSeq> next_stream_seq(std::string_view session_id) {
  auto& registry = detail_stream_seq::streams();
  std::lock_guard lock(registry.m);
  auto it = registry.streams.find(session_id);
  if (it == registry.streams.end()) return std::nullopt;
  return StreamSeq{it->second->counter.fetch_add(1) + 1, it->second->stream_id};
}

// ---- coordinators

CoordinatedStream::CoordinatedStream(std::string session_id, std::string run_id, ChatSource source,
                                     std::optional<std::string> stream_id, std::optional<std::string> turn_id,
                                     std::shared_ptr<TurnEventSink> event_sink)
    : session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      source_(source),
      stream_id_(std::move(stream_id)),
      turn_id_(std::move(turn_id)),
      event_sink_(std::move(event_sink)) {}

CoordinatedStream::~CoordinatedStream() = default;

std::string CoordinatedStream::stream_status() const {
  std::lock_guard lock(state_m_);
  return stream_status_;
}

void CoordinatedStream::set_stream_status(std::string status) {
  std::lock_guard lock(state_m_);
  stream_status_ = std::move(status);
}

bool register_coordinator(const std::shared_ptr<CoordinatedStream>& coordinator) {
  if (!coordinator) return false;
  auto& registry = detail_stream_seq::coordinators();
  std::lock_guard lock(registry.m);
  auto [it, inserted] = registry.live.try_emplace(coordinator->session_id(), coordinator);
  if (inserted) return true;
  if (auto existing = it->second.lock(); existing && !existing->closed()) return false;
  it->second = coordinator;
  return true;
}

std::shared_ptr<CoordinatedStream> coordinator_for_session(std::string_view session_id) {
  auto& registry = detail_stream_seq::coordinators();
  std::lock_guard lock(registry.m);
  auto it = registry.live.find(session_id);
  if (it == registry.live.end()) return nullptr;
  if (auto coordinator = it->second.lock()) return coordinator;
  registry.live.erase(it);
  return nullptr;
}

void unregister_coordinator(std::string_view session_id, std::string_view run_id) {
  auto& registry = detail_stream_seq::coordinators();
  std::lock_guard lock(registry.m);
  auto it = registry.live.find(session_id);
  if (it == registry.live.end()) return;
  if (auto coordinator = it->second.lock(); coordinator && coordinator->run_id() != run_id) return;
  registry.live.erase(it);
}

void close_coordinator(CoordinatedStream& coordinator, std::string stream_status) {
  coordinator.set_stream_status(std::move(stream_status));
  coordinator.mark_closed();
  coordinator.wake_durability_writer();
  unregister_coordinator(coordinator.session_id(), coordinator.run_id());
}

bool cancel_coordinated_run(std::string_view run_id, std::string_view session_id) {
  auto& registry = detail_stream_seq::coordinators();
  std::lock_guard lock(registry.m);
  for (const auto& [sid, weak] : registry.live) {
    auto coordinator = weak.lock();
    if (!coordinator || coordinator->run_id() != run_id || coordinator->session_id() != session_id) continue;
    if (coordinator->closed()) continue;
    coordinator->run_cancelled()->store(true);
    return true;
  }
  return false;
}

void deliver_coordinated_event(const CoordinatedStream& coordinator, std::string_view decorated, std::uint64_t seq) {
  detail_stream_seq::send_to_sink(coordinator.event_sink(), decorated);
  if (chat_source_flags(coordinator.source()).client_sequenced) {
    const auto& stream_id = coordinator.stream_id();
    emit_stream_delta(coordinator.session_id(), decorated, seq,
                      stream_id ? std::optional<std::string_view>(*stream_id) : std::nullopt);
  }
  notify_stream_observers(coordinator.session_id(), decorated);
}

// ---- event text and delivery

std::string decorate_stream_event(std::string_view event, std::uint64_t seq, std::optional<std::string_view> stream_id,
                                  std::optional<std::string_view> turn_id) {
  std::size_t end = event.size();
  while (end > 0 && detail_stream_seq::is_json_space(event[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && detail_stream_seq::is_json_space(event[begin])) ++begin;
  // One JSON object in text form: it starts with '{' and its last character is '}'.
  if (end == 0 || begin == end || event[begin] != '{' || event[end - 1] != '}') return std::string(event);
  const std::size_t brace = end - 1;
  std::size_t before = brace;
  while (before > 0 && detail_stream_seq::is_json_space(event[before - 1])) --before;
  const bool empty_object = before > 0 && event[before - 1] == '{';

  std::string out;
  out.reserve(event.size() + 96);
  out.append(event.substr(0, brace));
  if (!empty_object) out.push_back(',');
  out.append("\"_ov_seq\":");
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, seq);
  out.append(digits, written.ptr);
  if (stream_id) {
    out.append(",\"_ov_stream_id\":");
    detail_stream_seq::append_json_string(out, *stream_id);
  }
  if (turn_id) {
    out.append(",\"_ov_turn_id\":");
    detail_stream_seq::append_json_string(out, *turn_id);
  }
  out.append(event.substr(brace));
  return out;
}

void emit_stream_delta(std::string_view session_id, std::string_view decorated, std::uint64_t seq,
                       std::optional<std::string_view> stream_id) {
  if (!event_bus()) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["event"] = std::string(decorated);
  payload["seq"] = seq;
  payload["sessionId"] = std::string(session_id);
  payload["streamId"] = stream_id ? nlohmann::json(std::string(*stream_id)) : nlohmann::json();
  emit_event("chat:stream_delta", payload);
}

void emit_turn_status(std::string_view session_id, std::string_view turn_id) {
  if (!event_bus()) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["interruptReason"] = "user_stop";
  payload["sessionId"] = std::string(session_id);
  payload["status"] = "cancelling";
  payload["turnId"] = std::string(turn_id);
  emit_event("chat:turn_status", payload);
}

void accept_stream_event(const std::shared_ptr<TurnEventSink>& sink, std::string_view session_id, ChatSource source,
                         std::optional<std::string_view> turn_id, std::string_view event) {
  if (auto coordinator = coordinator_for_session(session_id)) {
    try {
      coordinator->record_stream_event(event);
    } catch (const std::exception& e) {
      OV_LOG_ERROR("chat", "stream_durability", "failed to accept stream event for {}: {}", session_id,
                   ov::redact_sensitive(e.what()));
    }
    return;
  }
  try {
    if (!chat_source_flags(source).client_sequenced) {
      detail_stream_seq::send_to_sink(sink, event);
      notify_stream_observers(session_id, event);
      return;
    }
    std::optional<StreamSeq> next = next_stream_seq(session_id);
    const std::uint64_t seq = next ? next->seq : 0;
    const std::optional<std::string_view> stream_id =
        next ? std::optional<std::string_view>(next->stream_id) : std::nullopt;
    const std::string decorated = decorate_stream_event(event, seq, stream_id, turn_id);
    detail_stream_seq::send_to_sink(sink, decorated);
    emit_stream_delta(session_id, decorated, seq, stream_id);
    notify_stream_observers(session_id, decorated);
  } catch (const std::exception& e) {
    // Delivery never fails towards the producer; an event lost here is logged.
    OV_LOG_ERROR("chat", "stream_delivery", "failed to deliver stream event for {}: {}", session_id,
                 ov::redact_sensitive(e.what()));
  }
}

ov::core::StreamEventSink bind_accept_stream_event(std::shared_ptr<TurnEventSink> sink, ChatSource source) {
  return [sink = std::move(sink), source](std::string_view session_id, std::optional<std::string_view> turn_id,
                                          std::string_view event) {
    accept_stream_event(sink, session_id, source, turn_id, event);
    return true;
  };
}

}  // namespace ov::core::chat_engine
