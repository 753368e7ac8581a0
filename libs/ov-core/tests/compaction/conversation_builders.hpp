// Builders of the chat messages and the fixed estimator that the compaction tests share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/token_estimate.hpp"

namespace ov::core::compaction::test {

using nlohmann::json;

inline json user(const std::string& text) { return json{{"role", "user"}, {"content", text}}; }

inline json assistant(const std::string& text) { return json{{"role", "assistant"}, {"content", text}}; }

// An assistant message with one call of `tool`, without arguments.
inline json call(const std::string& id, const std::string& tool = "grep") {
  return json{{"role", "assistant"},
              {"tool_calls", json::array({{{"id", id}, {"type", "function"}, {"function", {{"name", tool}}}}})}};
}

inline json result(const std::string& id, const std::string& text = "out") {
  return json{{"role", "tool"}, {"tool_call_id", id}, {"content", text}};
}

// Estimates every request at the same count.
class FixedEstimator : public RequestTokenEstimator {
 public:
  explicit FixedEstimator(std::uint64_t tokens) : tokens_(tokens) {}
  std::uint64_t estimate_request(std::string_view, const json&, std::uint64_t) const override { return tokens_; }

 private:
  std::uint64_t tokens_;
};

}  // namespace ov::core::compaction::test
