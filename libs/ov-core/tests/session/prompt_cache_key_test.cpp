#include "ov/core/session/prompt_cache_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "ov/base/atomic_file.hpp"
#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/core/agent/model_rules.hpp"
#include "ov/testing/temp_dir.hpp"

#include <nlohmann/json.hpp>

namespace ov::core {
namespace {

using ::testing::HasSubstr;

std::string as_bytes(const RoutingKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class RoutingKeyFile : public ::testing::Test {
 protected:
  ov::testing::TempDir dir_;
  std::filesystem::path credentials_ = dir_.path() / "nested" / "credentials";
  std::filesystem::path key_path_ = credentials_ / "prompt-cache-routing-v1.key";
};

TEST_F(RoutingKeyFile, FirstLoadCreatesAnOwnerOnlyKeyThatLaterLoadsReturn) {
  EXPECT_EQ(read_routing_key(key_path_), std::nullopt);
  const RoutingKey first = load_or_create_routing_key(credentials_);
  EXPECT_EQ(ov::testing::TempDir::read(key_path_), as_bytes(first));
  EXPECT_EQ(file_mode(key_path_), 0600u);
  EXPECT_EQ(load_or_create_routing_key(credentials_), first);
  EXPECT_EQ(read_routing_key(key_path_), first);
  EXPECT_NE(first, RoutingKey{});
}

TEST_F(RoutingKeyFile, ConcurrentFirstLoadsAgreeOnOneKey) {
  // Each thread opens its own lock descriptor, so the threads race as processes would.
  constexpr int kThreads = 8;
  std::vector<RoutingKey> keys(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { keys[i] = load_or_create_routing_key(credentials_); });
    }
  }
  for (const RoutingKey& key : keys) {
    EXPECT_EQ(key, keys[0]);
  }
  EXPECT_EQ(read_routing_key(key_path_), keys[0]);
}

TEST_F(RoutingKeyFile, AKeyFileOfAnotherLengthIsReportedAndLeftAlone) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const std::string damaged(size, 'k');
    dir_.write(key_path_.lexically_relative(dir_.path()), damaged);
    EXPECT_THAT([&] { read_routing_key(key_path_); },
                ::testing::ThrowsMessage<ov::Error>("prompt-cache routing key has an invalid length"));
    EXPECT_THAT([&] { load_or_create_routing_key(credentials_); },
                ::testing::ThrowsMessage<ov::Error>("prompt-cache routing key has an invalid length"));
    EXPECT_EQ(ov::testing::TempDir::read(key_path_), damaged);
  }
}

TEST_F(RoutingKeyFile, AHolderThatNeverPublishesEndsInATimeout) {
  std::filesystem::create_directories(credentials_);
  std::optional<LockFile> held = try_lock_file(credentials_ / "prompt-cache-routing-v1.lock");
  ASSERT_TRUE(held.has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { load_or_create_routing_key(credentials_, std::chrono::milliseconds(120)); },
              ::testing::ThrowsMessage<ov::Error>("timed out waiting for prompt-cache routing key publication"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
  EXPECT_FALSE(std::filesystem::exists(key_path_));
}

TEST_F(RoutingKeyFile, AKeyPublishedWhileWaitingIsTaken) {
  std::filesystem::create_directories(credentials_);
  std::optional<LockFile> held = try_lock_file(credentials_ / "prompt-cache-routing-v1.lock");
  ASSERT_TRUE(held.has_value());
  const std::string published(32, '\x5a');
  // The holder publishes (atomically, as a creator does) while the waiter polls; the
  // result does not depend on the timing, the pause only makes the polling path likely.
  std::jthread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ov::write_secure_file_or_throw(key_path_, published);
  });
  EXPECT_EQ(as_bytes(load_or_create_routing_key(credentials_, std::chrono::seconds(5))), published);
}

TEST_F(RoutingKeyFile, AnUnreadableCredentialsPathIsAnErrorWithItsContext) {
  dir_.write("nested", "a file where the directory should be");
  try {
    load_or_create_routing_key(credentials_);
    FAIL() << "expected an error";
  } catch (const ov::Error& e) {
    EXPECT_THAT(ov::error_text(e), HasSubstr("create credentials directory " + credentials_.string()));
  }
}

TEST(RoutingDigest, MatchesIndependentKeyedBlake3Vectors) {
  // Vectors from b3sum --keyed over the tag, a zero byte and each part's 64-bit
  // little-endian length and bytes, with the key 01 02 ... 20.
  RoutingKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i + 1);
  }
  struct Case {
    std::vector<std::string_view> parts;
    const char* hex;
  };
  const Case cases[] = {
      {{"session-1"}, "0ef3af6c7dad1401859c450c80a655e5a58ac27089433750b6bde334ff6ea2d5"},
      {{"ab", "c"}, "b877daf4dea79d8edffed4fd7674ca22c839462f4014c8fa07dfb63fd89a72a9"},
      {{}, "c5c908ac56495f9c515bacdda95bc5bfd073cc68d1aeb6c674aab92d83646796"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(ov::crypto::hex_encode(prompt_cache_routing_digest(key, c.parts)), c.hex);
  }
  // The same bytes split differently give a different digest.
  const std::vector<std::string_view> other_split = {"a", "bc"};
  EXPECT_NE(prompt_cache_routing_digest(key, other_split), prompt_cache_routing_digest(key, cases[1].parts));
}

// The process-wide state is created once per process, so these run in a fresh child
// process of their own (gtest re-executes the test binary for the threadsafe style).
class RoutingKeyState : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RoutingKeyState, UsesAndKeepsTheDataDirectoryKey) {
  EXPECT_EXIT(
      {
        ov::testing::TempDataDir data;
        const PromptCacheRoutingKeyState& state = prompt_cache_routing_key_state();
        const auto stored = read_routing_key(data.path() / "credentials" / "prompt-cache-routing-v1.key");
        const bool ok = !state.load_error && stored == state.key && &prompt_cache_routing_key_state() == &state &&
                        prompt_cache_routing_digest({"x"}) == prompt_cache_routing_digest(state.key, std::vector<std::string_view>{"x"});
        std::fprintf(stderr, ok ? "state ok\n" : "state wrong\n");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "state ok");
}

TEST_F(RoutingKeyState, FallsBackToAProcessKeyAndKeepsTheDamagedFile) {
  EXPECT_EXIT(
      {
        ov::testing::TempDataDir data;
        const auto key_file = data.write("credentials/prompt-cache-routing-v1.key", std::string(31, 'x'));
        const PromptCacheRoutingKeyState& state = prompt_cache_routing_key_state();
        std::fprintf(stderr, "load_error=[%s]\n", state.load_error.value_or("none").c_str());
        const bool ok = ov::testing::TempDir::read(key_file) == std::string(31, 'x') && state.key != RoutingKey{};
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "load_error=\\[prompt-cache routing key has an invalid length\\]");
}

// The routing key of a request, under an explicit key so that "another installation" is
// another key.
class PromptCacheRoutingKeyTest : public ::testing::Test {
 protected:
  static RoutingKey key_of(std::uint8_t seed) {
    RoutingKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
    return key;
  }
  PromptCacheRoutingInput input() const {
    return {.request_shape = "OpenAIChat",
            .model_id = "model-a",
            .provider_id = "prov",
            .base_url = "https://api.example.test/v1",
            .account = "openai-chat-key:https://api.example.test/v1:0011223344556677",
            .system_prompt = "You are helpful.",
            .tools = &tools_,
            .deferred_tools = &deferred_,
            .incognito = false,
            .session_id = "session-1",
            .agent_id = "ov-main"};
  }
  std::vector<nlohmann::json> tools_ = {nlohmann::json{{"name", "read"}}, nlohmann::json{{"name", "write"}}};
  std::vector<nlohmann::json> deferred_ = {nlohmann::json{{"name", "web_fetch"}}};
};

TEST_F(PromptCacheRoutingKeyTest, KeyIsTheScopeAndMainDigestsOfTheStablePrefix) {
  const RoutingKey key = key_of(1);
  const std::string routed = prompt_cache_routing_key(key, input());
  const std::string catalog = R"([{"name":"read"},{"name":"write"},{"name":"web_fetch"}])";
  const std::string instance = std::string("prov") + '\0' + "https://api.example.test/v1";
  const std::vector<std::string_view> main = {"OpenAIChat", "model-a", "v3", instance,
                                              "openai-chat-key:https://api.example.test/v1:0011223344556677",
                                              "You are helpful.", catalog};
  const std::vector<std::string_view> scope = {"ov-main"};
  EXPECT_EQ(routed, "ov:v3:OpenAIChat:" + ov::crypto::hex_encode(prompt_cache_routing_digest(key, scope)).substr(0, 12) +
                        ":" + ov::crypto::hex_encode(prompt_cache_routing_digest(key, main)).substr(0, 24));
}

TEST_F(PromptCacheRoutingKeyTest, WhatSharesAKeyAndWhatNeverDoes) {
  const RoutingKey key = key_of(1);
  const std::string base = prompt_cache_routing_key(key, input());
  const auto with = [&](const std::function<void(PromptCacheRoutingInput&)>& change) {
    PromptCacheRoutingInput in = input();
    change(in);
    return prompt_cache_routing_key(key, in);
  };
  std::vector<nlohmann::json> reordered = {tools_[1], tools_[0]};
  struct Case {
    const char* name;
    std::string key;
    bool same;
  };
  const Case cases[] = {
      {"another session of the same agent", with([](auto& in) { in.session_id = "session-2"; }), true},
      {"trailing slashes on the base URL", with([](auto& in) { in.base_url = "https://api.example.test/v1//"; }), true},
      {"another agent", with([](auto& in) { in.agent_id = "other"; }), false},
      {"another installation", prompt_cache_routing_key(key_of(7), input()), false},
      {"another model", with([](auto& in) { in.model_id = "model-b"; }), false},
      {"another account", with([](auto& in) { in.account = "openai-chat-key:x:ffff"; }), false},
      {"another system prompt", with([](auto& in) { in.system_prompt = "Be brief."; }), false},
      {"tools in another order", with([&](auto& in) { in.tools = &reordered; }), false},
      {"a tool moved to the deferred list",
       with([&](auto& in) {
         in.tools = nullptr;
         in.deferred_tools = &tools_;
       }),
       false},
      {"no provider endpoint", with([](auto& in) { in.provider_id.reset(); }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key == base, c.same) << c.key;
    EXPECT_THAT(c.key, ::testing::MatchesRegex("ov:v3:OpenAIChat:[0-9a-f]{12}:[0-9a-f]{24}"));
  }
}

TEST_F(PromptCacheRoutingKeyTest, IncognitoKeysDifferPerSessionAndBadCatalogsShareTheirStandIn) {
  const RoutingKey key = key_of(1);
  PromptCacheRoutingInput in = input();
  in.incognito = true;
  const std::string first = prompt_cache_routing_key(key, in);
  in.session_id = "session-2";
  EXPECT_NE(prompt_cache_routing_key(key, in), first);
  in.session_id.reset();
  const std::string sessionless = prompt_cache_routing_key(key, in);
  in.agent_id = "incognito";
  in.incognito = false;
  EXPECT_EQ(prompt_cache_routing_key(key, in), sessionless) << "the sessionless incognito scope is the text incognito";

  // Two catalogues that cannot be written give one key; it is the key of the stand-in text.
  std::vector<nlohmann::json> bad_a = {nlohmann::json{{"name", std::string("\xFF")}}};
  std::vector<nlohmann::json> bad_b = {nlohmann::json{{"name", "ok"}}, nlohmann::json{{"d", std::string("\xC3")}}};
  PromptCacheRoutingInput a = input();
  a.tools = &bad_a;
  PromptCacheRoutingInput b = input();
  b.tools = &bad_b;
  b.deferred_tools = nullptr;
  EXPECT_EQ(prompt_cache_routing_key(key, a), prompt_cache_routing_key(key, b));
  EXPECT_NE(prompt_cache_routing_key(key, a), prompt_cache_routing_key(key, input()));
}

TEST(PromptCacheAccountKind, NamesTheAccountWithoutItsSecret) {
  ProviderBinding chat{.api_type = ApiType::OpenaiChat, .base_url = "https://h.test/v1/", .model_id = "m",
                       .api_key = "sk-secret-1"};
  const std::string text = prompt_cache_account_kind(chat);
  EXPECT_THAT(text, ::testing::MatchesRegex("openai-chat-key:https://h.test/v1:[0-9a-f]{16}"));
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  ProviderBinding other_key = chat;
  other_key.api_key = "sk-secret-2";
  EXPECT_NE(prompt_cache_account_kind(other_key), text);
  ProviderBinding workspace{.api_type = ApiType::Anthropic, .base_url = "https://a.test", .model_id = "m",
                            .api_key = "k", .anthropic_workspace_id = "wrkspc_1"};
  EXPECT_TRUE(prompt_cache_account_kind(workspace).starts_with("anthropic-workspace:https://a.test:"));
  ProviderBinding codex{.api_type = ApiType::Codex, .model_id = "m", .access_token = "t", .account_id = "acct"};
  EXPECT_TRUE(prompt_cache_account_kind(codex).starts_with("codex-account::"));
}

}  // namespace
}  // namespace ov::core
