// loop_round_bench: the round loop's own work per round (preparation, projection and its token
// estimate, usage accounting, tool settlement and the round's close), beside the time the
// provider's reply takes.
//
// Whole turns of the smoke conversation (nine rounds, nine tool calls) run through chat
// dispatch against the evaluation program's fake provider on loopback, in a scratch data
// directory with a real sessions.db. The provider's part of each round (the request upload,
// the fake's answer and the stream decoding, as the adapter's exchange measures it) is timed
// apart; the rest of the turn's wall time, divided by its rounds, is the loop's own work.
// Two histories: an empty one (the smoke turn) and one of about `tokens` tokens, where the
// second turn of each runs with the estimator's and the prompt's caches warm.
//
// The smoke turn also runs whole through the turn kernel and the turn engine (desktop
// admission, durable stream and journal, model chain, commit): its wall time less the
// provider's share measured in the loop's own runs, divided by its rounds, is the engine's and
// the loop's work per round, the journal's fsyncs included (run it with TMPDIR on a tmpfs,
// where fsync costs next to nothing, to see the figure without them).
//
//   loop_round_bench [tokens=200000] [repeats=3]
#include <stdlib.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/agent_runtime/engine/turn_engine.hpp"
#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/agent_runtime/turn_executor.hpp"
#include "ov/agent_runtime/streaming_loop/run_streaming_chat.hpp"
#include "ov/base/http_client.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/context_ops.hpp"
#include "ov/core/chat_engine/turn_kernel.hpp"
#include "ov/core/chat_engine/turn_model_chain.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/eval/model_fake/fake_provider.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace loop = ov::agent_runtime::streaming_loop;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The Chat Completions adapter with its provider exchanges timed.
class TimedAdapter final : public ov::core::StreamingAdapter {
 public:
  explicit TimedAdapter(ov::core::StreamingAdapter& inner) : inner_(inner) {}
  ov::core::ApiType api_type() const override { return inner_.api_type(); }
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
  ov::core::RequestPrefix request_prefix(const ov::core::ProviderRequest& request) override {
    return inner_.request_prefix(request);
  }
  std::optional<std::uint64_t> count_tokens(const ov::http::HttpClient& client, const ov::core::ProviderRequest& request,
                                            const std::atomic<bool>& cancel) override {
    return inner_.count_tokens(client, request, cancel);
  }
  ov::core::PreparedRequestBody prepare_request_body(const ov::core::ProviderRequest& request) override {
    return inner_.prepare_request_body(request);
  }
  ov::core::PreparedRequestBody reprepare_request_body(const ov::core::ProviderRequest& request,
                                                       const ov::core::PreparedRequestBody& previous,
                                                       ov::core::ReprepareReason reason) override {
    return inner_.reprepare_request_body(request, previous, reason);
  }
  ov::core::StreamRoundResult stream_request(const ov::http::HttpClient& client, const ov::core::PreparedRequestBody& body,
                                             const std::atomic<bool>& cancel, const ov::core::AgentEventCallback& on_event,
                                             ov::core::DispatchClaim& claim) override {
    const Clock::time_point start = Clock::now();
    ov::core::StreamRoundResult r = inner_.stream_request(client, body, cancel, on_event, claim);
    provider_ms += ms_between(start, Clock::now());
    return r;
  }
  void append_assistant_tool_round(std::vector<json>& history, std::uint32_t round, const ov::core::StreamRoundResult& r,
                                   const std::vector<ov::core::ExecutedToolCall>& calls) override {
    inner_.append_assistant_tool_round(history, round, r, calls);
  }
  void append_assistant_text(std::vector<json>& history, std::string_view text) override {
    inner_.append_assistant_text(history, text);
  }

  double provider_ms = 0;

 private:
  ov::core::StreamingAdapter& inner_;
};

struct TurnFigures {
  double wall_ms = 0;
  double provider_ms = 0;
  std::uint32_t rounds = 0;
  double own_per_round() const { return rounds == 0 ? 0 : (wall_ms - provider_ms) / rounds; }
};

// About `tokens` tokens of earlier conversation: user and assistant turns of plain prose.
json long_history(std::uint64_t tokens) {
  json history = json::array();
  const std::string sentence = "The quarterly inventory review lists each warehouse, its stock and the open orders. ";
  std::uint64_t chars = 0;
  for (int i = 0; chars / 4 < tokens; ++i) {
    std::string text;
    while (text.size() < 4000) text += sentence;
    chars += text.size();
    history.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text}});
  }
  if (history.back()["role"] == "user") history.push_back({{"role", "assistant"}, {"content", "Noted."}});
  return history;
}

TurnFigures run_turn(std::shared_ptr<ov::core::AssistantAgent> agent, const std::string& base_url,
                     const ov::http::HttpClient& client) {
  ov::agent_runtime::ChatCompletionsSettings settings;
  settings.base_url = base_url;
  settings.model_id = std::string(ov::eval::kFakeProviderModelId);
  settings.thinking_style = ov::core::ThinkingStyle::None;
  settings.allow_private_network = true;
  ov::agent_runtime::ChatCompletionsAdapter inner(settings);
  TimedAdapter adapter(inner);
  const Clock::time_point start = Clock::now();
  const loop::StreamingChatResult r = loop::run_streaming_chat({.agent = *agent,
                                                                .adapter = adapter,
                                                                .model_id = settings.model_id,
                                                                .message = "Run the OV-GL-001 smoke.",
                                                                .user_content = "Run the OV-GL-001 smoke.",
                                                                .client = &client});
  return {ms_between(start, Clock::now()), adapter.provider_ms, r.summary.total_rounds};
}

// One smoke turn of a new session through the desktop surface's admission, the turn kernel
// and the turn engine; its wall time and rounds.
TurnFigures run_engine_turn(const std::shared_ptr<ov::core::session::SessionDB>& db,
                            const std::shared_ptr<ov::core::AppConfig>& config, int n) {
  namespace chat = ov::core::chat_engine;
  static chat::AgentTurnExecutorSlot executors;
  static const bool registered = executors.set(ov::agent_runtime::make_agent_turn_executor());
  (void)registered;
  const std::string sid = ov::core::session::create_session(*db, "ov-main").id;
  const std::string turn_id = fmt::format("bench-turn-{}", n);
  ov::core::session::NewQueuedTurnUserMessage queued;
  queued.request_id = "req-" + turn_id;
  queued.session_id = sid;
  queued.message = "Run the OV-GL-001 smoke.";
  const Clock::time_point start = Clock::now();
  auto admitted = ov::core::session::admit_turn_user_message(*db, queued, turn_id);
  ov::core::session::ActiveTurnGuard running = ov::core::session::claim_active_turn(
      sid, {.source = ov::core::ChatSource::Desktop, .owner_id = "bench", .turn_id = turn_id});
  chat::ProviderCredentialLease lease;
  lease.snapshot = config;
  lease.providers = config->providers;
  lease.config_revision = ov::core::providers_config_digest(lease.providers);
  chat::ChatSubmission submission;
  submission.session_id = sid;
  submission.agent_id = "ov-main";
  submission.turn_id = turn_id;
  submission.message = queued.message;
  submission.model_selection = chat::ConfiguredModelSelection{};
  chat::TurnRequest request = chat::build_turn_request(std::move(submission), std::move(lease), ov::core::ChatSource::Desktop);
  request.db = db;
  request.interactive_lease = running.claim_id();
  chat::InteractiveAdmission proof;
  proof.session_id = sid;
  proof.turn_id = turn_id;
  proof.message.role = ov::core::session::MessageRole::User;
  proof.message.content = queued.message;
  request.interactive_admission = std::move(proof);
  chat::TurnKernel kernel(executors);
  const std::string reply = kernel.run_admitted(kernel.admit(std::move(request))).response;
  const double wall = ms_between(start, Clock::now());
  const std::string rounds = db->acquire_reader().db().execAndGet(
      "SELECT count(*) FROM request_projection_plans WHERE session_id = '" + sid + "'").getString();
  if (reply.empty()) throw std::runtime_error("the engine's smoke turn gave no reply");
  return {wall, 0, static_cast<std::uint32_t>(std::stoul(rounds))};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t tokens = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;

  std::string dir_pattern = (std::filesystem::temp_directory_path() / "loop-bench-XXXXXX").string();
  if (::mkdtemp(dir_pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir(dir_pattern);
  ::setenv("OV_DATA_DIR", dir.c_str(), 1);
  int status = 0;
  try {
    auto db = ov::core::session::SessionDB::open(dir / "sessions.db");
    ov::eval::FakeProvider fake = ov::eval::run_smoke_fake_provider(R"({"status":"done"})");
    ov::http::ClientOptions options;
    options.no_proxy = true;
    ov::http::HttpClient client(options);

    ov::core::ProviderConfig provider;
    provider.id = "fake";
    provider.name = "Fake";
    provider.base_url = fake.base_url();
    provider.thinking_style = ov::core::ThinkingStyle::None;
    provider.allow_private_network = true;
    provider.models.push_back({.id = std::string(ov::eval::kFakeProviderModelId),
                               .name = "anchor",
                               .context_window = 400000});

    const auto fresh_agent = [&](const json& history) {
      auto agent = ov::core::AssistantAgent::new_from_provider(provider, ov::eval::kFakeProviderModelId);
      agent->bind_session(db, "eval-anchor", ov::core::session::create_session(*db, "eval-anchor").id);
      ov::core::replace_committed_context(*agent, history);
      return agent;
    };

    std::printf("%-26s %8s %12s %12s %18s\n", "case", "rounds", "wall ms", "provider ms", "loop ms / round");
    double provider_per_round = 0;
    for (int i = 0; i < repeats; ++i) {
      const TurnFigures f = run_turn(fresh_agent(json::array()), fake.base_url(), client);
      std::printf("%-26s %8u %12.1f %12.1f %18.2f\n", "smoke, empty history", f.rounds, f.wall_ms, f.provider_ms,
                  f.own_per_round());
      provider_per_round += f.rounds == 0 ? 0 : f.provider_ms / f.rounds / repeats;
    }
    ov::core::init_event_bus();
    auto config = std::make_shared<ov::core::AppConfig>();
    ov::core::ProviderConfig engine_provider = provider;
    engine_provider.api_key = std::string(ov::eval::kFakeProviderApiKey);
    config->providers = {engine_provider};
    config->active_model = ov::core::ActiveModel{"fake", std::string(ov::eval::kFakeProviderModelId)};
    for (int i = 0; i < repeats; ++i) {
      TurnFigures f = run_engine_turn(db, config, i);
      f.provider_ms = provider_per_round * f.rounds;
      std::printf("%-26s %8u %12.1f %12.1f %18.2f\n", "engine smoke turn", f.rounds, f.wall_ms, f.provider_ms,
                  f.own_per_round());
    }
    const json history = long_history(tokens);
    for (int i = 0; i < repeats; ++i) {
      // The same conversation twice: the second turn finds the caches warm.
      auto agent = fresh_agent(history);
      const TurnFigures cold = run_turn(agent, fake.base_url(), client);
      ov::core::replace_committed_context(*agent, history);
      const TurnFigures warm = run_turn(agent, fake.base_url(), client);
      const std::string label = fmt::format("{}k-token history", tokens / 1000);
      std::printf("%-26s %8u %12.1f %12.1f %18.2f\n", (label + ", cold").c_str(), cold.rounds, cold.wall_ms,
                  cold.provider_ms, cold.own_per_round());
      std::printf("%-26s %8u %12.1f %12.1f %18.2f\n", (label + ", warm").c_str(), warm.rounds, warm.wall_ms,
                  warm.provider_ms, warm.own_per_round());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loop_round_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
