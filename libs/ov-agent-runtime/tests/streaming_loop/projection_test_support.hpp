// A turn in the middle of a tool loop, for the request projection and capacity recovery
// tests: the user's request, an older round with an "ls" (eager) and a "web_fetch" (protect)
// result, an old assistant note, and the current round's "read" call whose result has a
// minimal C0 rendering and the exact full rendering. Windows are computed from the real
// token prediction of the Chat Completions adapter, so each test puts the boundary where it
// wants it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/agent_runtime/streaming_loop/request_projection.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/model_rules.hpp"

namespace ov::agent_runtime::streaming_loop::testing {

using json = nlohmann::json;

inline std::string words(std::size_t count, std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

class ProjectionFixture : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kReserve = 1000;

  ChatCompletionsAdapter adapter{[] {
    ChatCompletionsSettings s;
    s.base_url = "http://127.0.0.1:9";
    s.model_id = "test-model";
    s.thinking_style = core::ThinkingStyle::None;
    return s;
  }()};
  std::atomic<bool> cancel{false};
  // The agent whose conversation a Tier 3 summary runs on.
  std::shared_ptr<core::AssistantAgent> agent = core::AssistantAgent::from_binding(
      core::key_provider_binding(core::ApiType::OpenaiChat, "", "http://127.0.0.1:9", "test-model", std::nullopt),
      "test", 200000, core::ThinkingStyle::None);
  const std::string ls_text = words(3000, "entry.txt");
  const std::string fetch_text = words(6000, "page");
  const std::string full_text = words(1200, "line");
  const std::string c0_text = "[read result r1 stored: " + std::to_string(words(1200, "line").size()) + " bytes]";

  static json call(const std::string& id, const std::string& name) {
    return {{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls", json::array({{{"id", id},
                                         {"type", "function"},
                                         {"function", {{"name", name}, {"arguments", "{}"}}}}})}};
  }
  static json result(const std::string& id, const std::string& name, const std::string& text) {
    return {{"role", "tool"}, {"tool_call_id", id}, {"name", name}, {"content", text}};
  }

  // user 0, ls call 1, ls result 2, web_fetch call 3, its result 4, note 5, read call 6, read result 7
  std::vector<json> make_context(const std::string& note = "noted") const {
    return {json{{"role", "user"}, {"content", "Summarise the folder."}, {"_ov_round", "r0"}},
            call("old_ls", "ls"),
            result("old_ls", "ls", ls_text),
            call("old_fetch", "web_fetch"),
            result("old_fetch", "web_fetch", fetch_text),
            json{{"role", "assistant"}, {"content", note}},
            call("c1", "read"),
            result("c1", "read", c0_text)};
  }

  PendingToolGroup pending() const {
    ExpectedToolResult e;
    e.result_key = "r1";
    e.call_id = "c1";
    e.tool_name = "read";
    e.call_ordinal = 0;
    e.source_bytes = full_text.size();
    e.kind = 2;
    e.candidates = {ToolResultCandidate{.stable_id = "c0", .tier = 0, .text = c0_text, .source_bytes = full_text.size()},
                    ToolResultCandidate{.stable_id = "full_exact", .tier = 2, .text = full_text, .source_bytes = full_text.size()}};
    return PendingToolGroup{.expected = {e}, .group_start = 6, .owning_user_index = 0};
  }

  core::ProviderRequest params() const {
    core::ProviderRequest r;
    r.system_prompt = "You are a test agent.";
    r.max_tokens = kReserve;
    return r;
  }

  // The predicted input upper bound of `history` (internal keys are stripped as the phase does).
  std::uint64_t upper_of(const std::vector<json>& history) {
    core::ProviderRequest r = params();
    r.history = history;
    return predict_request_tokens(adapter, "test-model", r, 1u << 30).upper;
  }
  // The history with the read result replaced by `text`.
  static std::vector<json> with_read(std::vector<json> history, const std::string& text) {
    history[7]["content"] = text;
    return history;
  }
  // The smallest window whose capacity holds `upper`.
  static std::uint32_t window_for(std::uint64_t upper) {
    std::uint32_t w = static_cast<std::uint32_t>(upper + kReserve);
    while (plan_round_capacity(w, kReserve).capacity < upper) ++w;
    return w;
  }

  RoundProjectionInput input(std::uint32_t window) {
    return RoundProjectionInput{.adapter = adapter,
                                .cancel = cancel,
                                .model = "test-model",
                                .params = params(),
                                .window = window,
                                .output_reserve = kReserve,
                                .round = 3,
                                .pending = pending(),
                                .checkpoint_context = [this](const std::vector<json>& c) { checkpoints.push_back(c); },
                                .agent = agent.get()};
  }

  std::vector<std::vector<json>> checkpoints;
};

}  // namespace ov::agent_runtime::streaming_loop::testing
