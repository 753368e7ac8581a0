// The round loop's test bench: a data directory with an agents folder and a real sessions.db,
// an agent of the fake provider's Chat Completions binding bound to a stored session, and a
// scripted Chat Completions server for what the fake provider cannot say.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/http_client.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/loopback_server.hpp"
#include "ov/testing/scripted_chat_server.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::loop_test {

using json = nlohmann::json;

// One streamed Chat Completions answer: a text and/or tool calls, then the usage event.
struct ScriptedToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, sent as it is (may be malformed on purpose)
};
inline std::string chat_sse_answer(std::string_view text, const std::vector<ScriptedToolCall>& calls = {},
                                   std::uint64_t prompt_tokens = 10, std::uint64_t completion_tokens = 2) {
  json delta = {{"role", "assistant"}};
  if (!text.empty()) delta["content"] = std::string(text);
  if (!calls.empty()) {
    json list = json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      list.push_back({{"index", i},
                      {"id", calls[i].id},
                      {"type", "function"},
                      {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}});
    }
    delta["tool_calls"] = std::move(list);
  }
  const json answer = {{"id", "chatcmpl_loop"},
                       {"object", "chat.completion.chunk"},
                       {"model", "loop-model"},
                       {"choices", json::array({{{"index", 0},
                                                 {"delta", delta},
                                                 {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}})}};
  const json usage = {{"id", "chatcmpl_loop"},
                      {"object", "chat.completion.chunk"},
                      {"model", "loop-model"},
                      {"choices", json::array()},
                      {"usage",
                       {{"prompt_tokens", prompt_tokens},
                        {"completion_tokens", completion_tokens},
                        {"total_tokens", prompt_tokens + completion_tokens}}}};
  return "data: " + answer.dump() + "\n\ndata: " + usage.dump() + "\n\ndata: [DONE]\n\n";
}

// A Chat Completions server that answers the n-th request with the n-th scripted body (the
// last one again after the script ends) and keeps every request body: the scripted server of
// the test support, fed with whole SSE bodies.
class ScriptedChatServer {
 public:
  explicit ScriptedChatServer(const std::vector<std::string>& bodies) : server_(replies_of(bodies)) {}

  std::string base_url() const { return server_.base_url(); }
  std::vector<json> seen() const {
    std::vector<json> out;
    for (const ov::testing::ScriptedRequest& r : server_.requests()) out.push_back(r.json);
    return out;
  }

 private:
  static std::vector<ov::testing::ScriptedReply> replies_of(const std::vector<std::string>& bodies) {
    std::vector<ov::testing::ScriptedReply> replies;
    for (const std::string& body : bodies) replies.push_back({.chunks = {body}});
    return replies;
  }
  ov::testing::ScriptedChatServer server_;
};

// Another adapter, with `reshape` applied to every response it decoded: what a provider of
// another request shape may hand the loop (raw argument texts), or the user's stop arriving
// just after a response ended. `reshape` may throw, as an adapter failing after the response
// does. With forward_response_start false the response start is never proved to the caller,
// as an adapter that claims the dispatch and loses the response's first bytes.
class ReshapingAdapter final : public core::StreamingAdapter {
  // Passes the claim on and drops the response start when asked to.
  class ResponseStartFilter final : public core::DispatchClaim {
   public:
    ResponseStartFilter(core::DispatchClaim& inner, bool forward) : inner_(inner), forward_(forward) {}
    void record(const core::DispatchRecord& record) override {
      if (record.stage == core::DispatchRecord::Stage::Claim || forward_) inner_.record(record);
    }

   private:
    core::DispatchClaim& inner_;
    bool forward_;
  };

 public:
  bool forward_response_start = true;

  ReshapingAdapter(core::StreamingAdapter& inner, std::function<void(core::StreamRoundResult&)> reshape)
      : inner_(inner), reshape_(std::move(reshape)) {}
  core::ApiType api_type() const override { return inner_.api_type(); }
  bool uses_function_tool_format() const override { return inner_.uses_function_tool_format(); }
  bool supports_native_tool_search() const override { return inner_.supports_native_tool_search(); }
  bool vision_auto_disabled() const override { return inner_.vision_auto_disabled(); }
  void normalize_history(std::vector<json>& history) override { inner_.normalize_history(history); }
  std::vector<json> tool_definitions(const std::vector<json>& tools, const std::vector<json>& deferred,
                                     std::uint32_t stable, bool disabled) override {
    return inner_.tool_definitions(tools, deferred, stable, disabled);
  }
  std::vector<json> convert_history(const std::vector<json>& history) override { return inner_.convert_history(history); }
  std::vector<json> project_history(const std::vector<json>& history) const override {
    return inner_.project_history(history);
  }
  core::RequestPrefix request_prefix(const core::ProviderRequest& request) override {
    return inner_.request_prefix(request);
  }
  std::optional<std::uint64_t> count_tokens(const http::HttpClient& client, const core::ProviderRequest& request,
                                            const std::atomic<bool>& cancel) override {
    return inner_.count_tokens(client, request, cancel);
  }
  core::PreparedRequestBody prepare_request_body(const core::ProviderRequest& request) override {
    return inner_.prepare_request_body(request);
  }
  core::PreparedRequestBody reprepare_request_body(const core::ProviderRequest& request,
                                                   const core::PreparedRequestBody& previous,
                                                   core::ReprepareReason reason) override {
    return inner_.reprepare_request_body(request, previous, reason);
  }
  core::StreamRoundResult stream_request(const http::HttpClient& client, const core::PreparedRequestBody& body,
                                         const std::atomic<bool>& cancel, const core::AgentEventCallback& on_event,
                                         core::DispatchClaim& claim) override {
    ResponseStartFilter filter(claim, forward_response_start);
    core::StreamRoundResult r = inner_.stream_request(client, body, cancel, on_event, filter);
    reshape_(r);
    return r;
  }
  void append_assistant_tool_round(std::vector<json>& history, std::uint32_t round, const core::StreamRoundResult& r,
                                   const std::vector<core::ExecutedToolCall>& calls) override {
    inner_.append_assistant_tool_round(history, round, r, calls);
  }
  void append_assistant_text(std::vector<json>& history, std::string_view text) override {
    inner_.append_assistant_text(history, text);
  }

 private:
  core::StreamingAdapter& inner_;
  std::function<void(core::StreamRoundResult&)> reshape_;
};

// A data directory (OV_DATA_DIR while it lives) with sessions.db and one stored session.
class LoopBench {
 public:
  LoopBench() {
    db_ = core::session::SessionDB::open(data_.path() / "sessions.db");
    session_id_ = core::session::create_session(*db_, "eval-anchor").id;
  }

  // Writes agents/{id}/agent.json.
  void write_agent(std::string_view agent_id, std::string_view agent_json) {
    data_.write("agents/" + std::string(agent_id) + "/agent.json", std::string(agent_json));
  }

  // An agent of `model_id` on a Chat Completions provider at `base_url` that may reach
  // private addresses, bound to the stored session under `agent_id`.
  std::shared_ptr<core::AssistantAgent> agent(const std::string& base_url, std::string_view model_id,
                                              std::string agent_id = "eval-anchor") {
    core::ProviderConfig provider;
    provider.id = "fake";
    provider.name = "Fake";
    provider.api_type = core::ApiType::OpenaiChat;
    provider.base_url = base_url;
    provider.thinking_style = core::ThinkingStyle::None;
    provider.allow_private_network = true;
    std::shared_ptr<core::AssistantAgent> a = core::AssistantAgent::new_from_provider(provider, model_id);
    a->bind_session(db_, std::move(agent_id), session_id_);
    return a;
  }

  const ov::testing::TempDataDir& data() const { return data_; }
  core::session::SessionDB& db() { return *db_; }
  const std::string& session_id() const { return session_id_; }
  const http::HttpClient& client() const { return client_; }

 private:
  ov::testing::TempDataDir data_;
  std::shared_ptr<core::session::SessionDB> db_;
  std::string session_id_;
  http::HttpClient client_{ov::testing::loopback_options()};
};

// The events a turn emitted, parsed; filled from any thread.
class LoopEventLog {
 public:
  core::AgentEventCallback callback() {
    return [this](std::string_view e) {
      std::lock_guard lock(m_);
      events_.push_back(json::parse(e));
    };
  }
  std::vector<json> of_type(std::string_view type) const {
    std::lock_guard lock(m_);
    std::vector<json> out;
    for (const json& e : events_) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<json> events_;  // guarded by m_
};

}  // namespace ov::agent_runtime::loop_test
