// config_bench: the cost of reading the configuration snapshot and of one read-modify-write,
// on a document of about 200 KB in a temporary data directory.
//
// Rounds:
//   read + write                 microseconds per parse, read into AppConfig and write back,
//                                for a providers-only document and for one of the same size
//                                with every section filled (the test fixture, its lists grown)
//   cached_config, 1 thread      calls per second and nanoseconds per call
//   cached_config, 4 threads     the same while a writer saves in a loop (readers never wait
//                                for the writer's file flushes)
//   mutate_config                milliseconds per write: lock, re-read, autosave, atomic write
//
//   config_bench [reads-per-thread=5000000] [writes=50]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/testing/build_paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A document of about `bytes` bytes: providers with many models, like a well-used install.
std::string big_document(std::size_t bytes) {
  nlohmann::ordered_json providers = nlohmann::ordered_json::array();
  std::size_t size = 0;
  for (int p = 0; size < bytes; ++p) {
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (int m = 0; m < 20; ++m) {
      models.push_back({{"id", fmt::format("model-{}-{}", p, m)},
                        {"name", fmt::format("Model {} of provider {}", m, p)},
                        {"inputTypes", {"text", "image"}},
                        {"contextWindow", 200000},
                        {"maxTokens", 8192},
                        {"reasoning", m % 2 == 0},
                        {"costInput", 3.0},
                        {"costOutput", 15.0}});
    }
    providers.push_back({{"id", fmt::format("provider-{}", p)},
                         {"name", fmt::format("Provider {}", p)},
                         {"apiType", "openai-chat"},
                         {"baseUrl", "https://api.example.test/v1"},
                         {"apiKey", "sk-bench"},
                         {"models", models}});
    size = providers.dump(2).size();
  }
  return nlohmann::ordered_json{{"providers", providers}}.dump(2);
}

// The test fixture with every section filled, its lists grown to about `bytes` bytes.
std::string full_document(std::size_t bytes) {
  std::ifstream in(fs::path(OV_TEST_DATA_DIR) / "config/full_config.json");
  const std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::ordered_json seed = nlohmann::ordered_json::parse(fixture);
  nlohmann::ordered_json doc = seed;
  // Lists whose elements can repeat, with the key that names each element.
  const std::pair<nlohmann::ordered_json::json_pointer, const char*> lists[] = {
      {nlohmann::ordered_json::json_pointer("/providers"), "id"},
      {nlohmann::ordered_json::json_pointer("/mcpServers"), "id"},
      {nlohmann::ordered_json::json_pointer("/channels/accounts"), "id"},
      {nlohmann::ordered_json::json_pointer("/mediaGen/providers"), "id"},
      {nlohmann::ordered_json::json_pointer("/stt/providers"), "id"},
      {nlohmann::ordered_json::json_pointer("/embeddingModels"), "id"},
      {nlohmann::ordered_json::json_pointer("/webSearch/providers"), nullptr},
      {nlohmann::ordered_json::json_pointer("/hooks/PreToolUse"), nullptr},
      {nlohmann::ordered_json::json_pointer("/quickPrompts/items"), "id"},
      {nlohmann::ordered_json::json_pointer("/acpControl/backends"), "id"},
  };
  for (int round = 0; doc.dump(2).size() < bytes; ++round) {
    for (const auto& [pointer, id_key] : lists) {
      for (nlohmann::ordered_json item : seed.at(pointer)) {
        if (id_key != nullptr) item[id_key] = fmt::format("{}-{}", item[id_key].get<std::string>(), round);
        doc[pointer].push_back(std::move(item));
      }
    }
  }
  return doc.dump(2);
}

// Microseconds per parse + read + write of `text`, the best of five batches of `rounds`.
double round_trip_us(const std::string& text, int rounds) {
  double best = 1e300;
  std::size_t sink = 0;
  for (int batch = 0; batch < 5; ++batch) {
    const auto begin = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      const ov::core::AppConfig config = ov::core::app_config_from_json(ov::json::parse_ordered(text));
      sink += ov::core::app_config_to_json_text(config).size();
    }
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / rounds);
  }
  if (sink == 42) std::puts("");
  return best;
}

double ns_per_call(Clock::duration elapsed, std::uint64_t calls) {
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t reads = argc > 1 ? std::stoull(argv[1]) : 5'000'000;
  const int writes = argc > 2 ? std::stoi(argv[2]) : 50;

  std::string pattern = (fs::temp_directory_path() / "ov-config-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  ::setenv("OV_DATA_DIR", dir.c_str(), 1);
  const std::string full = full_document(200 * 1024);
  const std::string document = big_document(full.size());
  const double providers_us = round_trip_us(document, 50);
  const double full_us = round_trip_us(full, 50);
  fmt::print("read + write, providers only ({} bytes): {:.0f} us\n", document.size(), providers_us);
  fmt::print("read + write, every section   ({} bytes): {:.0f} us ({:.2f}x)\n", full.size(), full_us,
             full_us / providers_us);

  std::ofstream(dir / "config.json") << full;

  auto start = Clock::now();
  const std::size_t providers = ov::core::cached_config()->providers.size();
  fmt::print("document: {} bytes, {} providers; first load {:.1f} ms\n", full.size(), providers,
             std::chrono::duration<double, std::milli>(Clock::now() - start).count());

  std::uint64_t sink = 0;
  start = Clock::now();
  for (std::uint64_t i = 0; i < reads; ++i) sink += ov::core::cached_config()->tool_timeout;
  fmt::print("cached_config, 1 thread:            {:.1f} ns/call\n", ns_per_call(Clock::now() - start, reads));

  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::thread writer([&] {
    while (!stop.load()) {
      ov::core::mutate_config("bench", "writer", [](ov::core::AppConfig& c) { ++c.tool_timeout; });
      saves.fetch_add(1);
    }
  });
  std::vector<std::thread> readers;
  std::vector<double> per_thread(4);
  std::vector<std::int64_t> worst(4);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::uint64_t local = 0;
      std::int64_t slowest = 0;
      const auto begin = Clock::now();
      for (std::uint64_t i = 0; i < reads; ++i) {
        const auto before = Clock::now();
        local += ov::core::cached_config()->tool_timeout;
        slowest = std::max<std::int64_t>(slowest, (Clock::now() - before).count());
      }
      per_thread[t] = ns_per_call(Clock::now() - begin, reads);
      worst[t] = slowest;
      if (local == 42) std::puts("");
    });
  }
  for (auto& r : readers) r.join();
  stop.store(true);
  writer.join();
  fmt::print("cached_config, 4 threads + writer:  {:.1f} ns/call (timed, clock included); slowest call {:.1f} us; "
             "{} saves meanwhile\n",
             *std::max_element(per_thread.begin(), per_thread.end()),
             static_cast<double>(*std::max_element(worst.begin(), worst.end())) / 1000.0, saves.load());

  std::vector<double> ms;
  for (int i = 0; i < writes; ++i) {
    const auto begin = Clock::now();
    ov::core::mutate_config("bench", "timed", [](ov::core::AppConfig& c) { ++c.tool_timeout; });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("mutate_config ({} writes):           p50 {:.2f} ms, max {:.2f} ms\n", writes, ms[ms.size() / 2],
             ms.back());

  std::error_code ec;
  fs::remove_all(dir, ec);
  return sink == 42 ? 1 : 0;
}
