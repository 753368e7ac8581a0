#include "stream_registry_pending.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ov/base/ids.hpp"
#include "ov/core/events/event_bus.hpp"

namespace ov::core::chat_engine {
namespace {
struct PendingRegistry {
  std::mutex m;
  std::map<std::string, std::pair<std::string, ChatSource>, std::less<>> streams;
};
PendingRegistry& pending_registry() {
  static PendingRegistry r;
  return r;
}
}  // namespace

PendingBeginStream begin_stream(std::string_view session_id, ChatSource source) {
  std::string fresh = ov::new_uuid_v4();
  auto& r = pending_registry();
  std::lock_guard lock(r.m);
  if (auto it = r.streams.find(session_id); it != r.streams.end()) return {false, it->second.first, it->second.second};
  r.streams.emplace(std::string(session_id), std::make_pair(fresh, source));
  return {true, fresh, source};
}

bool end_stream(std::string_view session_id, std::string_view stream_id) {
  auto& r = pending_registry();
  std::lock_guard lock(r.m);
  auto it = r.streams.find(session_id);
  if (it == r.streams.end() || it->second.first != stream_id) return false;
  r.streams.erase(it);
  return true;
}

std::optional<std::string> current_stream_id(std::string_view session_id) {
  auto& r = pending_registry();
  std::lock_guard lock(r.m);
  auto it = r.streams.find(session_id);
  if (it == r.streams.end()) return std::nullopt;
  return it->second.first;
}

void finalize_chat_stream(std::string_view session_id, std::optional<std::string> stream_id,
                          std::optional<std::string> turn_id, std::optional<session::ChatTurnStatus> status,
                          std::optional<session::TurnInterruptReason> reason, std::optional<std::string> error) {
  nlohmann::json p;
  p["sessionId"] = session_id;
  p["streamId"] = stream_id ? nlohmann::json(*stream_id) : nlohmann::json();
  p["turnId"] = turn_id ? nlohmann::json(*turn_id) : nlohmann::json();
  p["status"] = status ? nlohmann::json(session::stream_status_name(*status)) : nlohmann::json();
  p["interruptReason"] = reason ? nlohmann::json(session::to_string(*reason)) : nlohmann::json();
  p["error"] = error ? nlohmann::json(*error) : nlohmann::json();
  emit_event("chat:stream_end", p);
}

}  // namespace ov::core::chat_engine
