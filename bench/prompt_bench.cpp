// prompt_bench: the cost of preparing one turn's prompt (refresh_turn_prompt_cache) on a real
// sessions.db in a temporary data directory.
//
// Rounds:
//   empty sources   no search, workflow or graph service registered, no prompt builder:
//                   every branch ends at once (p50 and p95 over the runs)
//   slow source     a knowledge search that takes 2.5 s: the turn costs the 2 s bound of its
//                   retrieval, no more (each run)
//
//   prompt_bench [empty-runs=200] [slow-runs=3]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ov/base/runtime.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/prompt_preparation.hpp"
#include "ov/core/agent/recall_slots.hpp"
#include "ov/core/config/provider_config.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class SlowKnowledge : public ov::core::KnowledgeSearchService {
 public:
  std::vector<ov::core::KnowledgeGrant> effective_kb_access(ov::core::session::SessionDB*, std::string_view,
                                                            const ov::core::ExecutionFacts&) override {
    return {{"kb1", "read"}};
  }
  std::vector<ov::core::KnowledgeHit> search_related_notes(const std::vector<ov::core::KnowledgeGrant>&,
                                                           std::string_view, std::size_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return {};
  }
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int empty_runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int slow_runs = argc > 2 ? std::atoi(argv[2]) : 3;

  std::string dir_pattern = (std::filesystem::temp_directory_path() / "prompt-bench-XXXXXX").string();
  if (::mkdtemp(dir_pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = dir_pattern;
  ::setenv("OV_DATA_DIR", dir.c_str(), 1);
  int status = 0;
  {
    auto db = ov::core::session::SessionDB::open(dir / "sessions.db");
    const std::string session_id = ov::core::session::create_session(*db, "ov-main").id;
    ov::core::ProviderConfig provider;
    provider.id = "bench";
    provider.api_type = ov::core::ApiType::OpenaiChat;
    provider.api_key = "key";
    provider.base_url = "http://127.0.0.1:9/v1";
    auto agent = ov::core::AssistantAgent::new_from_provider(provider, "model");
    agent->bind_session(db, "ov-main", session_id);

    ov::core::TurnPromptEnvironment env;
    env.process_db = db;
    // Warm-up: the first run creates the runtime's threads and reads the configuration.
    (void)ov::core::refresh_turn_prompt_cache(*agent, "warm up", "k1", "OpenAIChat", env);

    std::vector<double> empty;
    for (int i = 0; i < empty_runs; ++i) {
      ov::core::reset_turn_recall(*agent);
      const auto start = Clock::now();
      (void)ov::core::refresh_turn_prompt_cache(*agent, fmt::format("question {}", i), "k1", "OpenAIChat", env);
      empty.push_back(ms_since(start));
    }
    fmt::print("empty sources   runs={} p50={:.2f} ms p95={:.2f} ms max={:.2f} ms\n", empty_runs,
               percentile(empty, 0.5), percentile(empty, 0.95), percentile(empty, 1.0));

    ov::core::set_knowledge_search_service(std::make_shared<SlowKnowledge>());
    for (int i = 0; i < slow_runs; ++i) {
      ov::core::reset_turn_recall(*agent);
      const auto start = Clock::now();
      (void)ov::core::refresh_turn_prompt_cache(*agent, fmt::format("slow {}", i), "k1", "OpenAIChat", env);
      const double took = ms_since(start);
      std::string reason = "?";
      for (const auto& trace : ov::core::context_source_traces(*agent)) {
        if (trace.source == "knowledge") reason = trace.reason.value_or("");
      }
      fmt::print("slow source     run={} took={:.1f} ms (bound 2000 ms) knowledge={}\n", i, took, reason);
      if (took > 2300) status = 2;
    }
    ov::core::set_knowledge_search_service(nullptr);
    // Let the abandoned searches end before the runtime is shut down.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  ov::rt::shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
