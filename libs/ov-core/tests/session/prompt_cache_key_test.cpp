#include "ov/core/session/prompt_cache_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ov/base/atomic_file.hpp"
#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/testing/temp_dir.hpp"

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

}  // namespace
}  // namespace ov::core
