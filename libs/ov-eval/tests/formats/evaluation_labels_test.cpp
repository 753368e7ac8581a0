#include "ov/eval/evaluation_labels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"

namespace ov::eval {
namespace {

TEST(SnakeLabel, AllowsOnlyLowerCaseDigitsAndUnderscore) {
  struct Case {
    const char* text;
    bool snake;
  };
  const Case cases[] = {
      {"warm_cache_2", true}, {"", true},          {"_", true},
      {"Warm", false},        {"warm-cache", false}, {"warm cache", false},
      {"caf\xc3\xa9", false}, {"tab\t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_snake_label(c.text), c.snake);
  }
}

TEST(StringSet, ReadsASortedSetOfTheMembersStrings) {
  const nlohmann::json args = nlohmann::json::parse(
      R"({"signals": ["b", "a", "b"], "empty": [], "mixed": ["a", 1], "scalar": "a"})");
  EXPECT_EQ(read_string_set(args, "signals"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(read_string_set(args, "empty").empty());

  struct Case {
    const char* key;
    const char* message;
  };
  const Case refused[] = {
      {"mixed", "mixed values must be strings"},
      {"scalar", "verifier requires scalar[]"},
      {"required", "verifier requires required[]"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.key);
    EXPECT_THAT([&] { read_string_set(args, c.key); },
                ::testing::ThrowsMessage<ov::Error>(c.message));
  }
}

}  // namespace
}  // namespace ov::eval
