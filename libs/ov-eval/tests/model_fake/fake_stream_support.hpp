// Helpers of the fake provider's tests: reading a streamed reply back into its two chunks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"

namespace ov::eval::fake_test {

// The JSON of the two data events of a streamed reply. Fails the test when the body is not
// exactly two data events followed by "data: [DONE]" and a blank line.
inline std::vector<nlohmann::json> stream_chunks(std::string_view body) {
  std::vector<nlohmann::json> chunks;
  constexpr std::string_view kDone = "data: [DONE]\n\n";
  EXPECT_TRUE(body.ends_with(kDone)) << body;
  std::string_view rest = body.substr(0, body.size() >= kDone.size() ? body.size() - kDone.size() : 0);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\n\n");
    if (end == std::string_view::npos || !rest.starts_with("data: ")) {
      ADD_FAILURE() << "not a data event: " << rest;
      break;
    }
    chunks.push_back(ov::json::parse(rest.substr(6, end - 6)));
    rest.remove_prefix(end + 2);
  }
  EXPECT_EQ(chunks.size(), 2U) << body;
  return chunks;
}

// The assistant message ("delta") of a streamed reply's first chunk.
inline nlohmann::json stream_message(std::string_view body) {
  const std::vector<nlohmann::json> chunks = stream_chunks(body);
  return chunks.empty() ? nlohmann::json() : chunks[0]["choices"][0]["delta"];
}

}  // namespace ov::eval::fake_test
