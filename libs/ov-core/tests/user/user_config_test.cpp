#include "ov/core/user/user_config.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/scoped_umask.hpp"

extern char** environ;

namespace ov::core {
namespace {

using ov::testing::ScopedUmask;
using ov::testing::error_of;

namespace fs = std::filesystem;

// Set in the environment of the child process that the cross-process test starts.
constexpr const char* kChildEnv = "OV_TEST_USER_PROFILE_CHILD_ROUNDS";

// One read-modify-write that counts in customInfo: a lost update shows as a missing count.
void increment_counter() {
  mutate_user_config("user", "test", [](UserConfig& u) {
    const int n = u.custom_info ? std::stoi(*u.custom_info) : 0;
    u.custom_info = std::to_string(n + 1);
  });
}

class UserProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_weather_refresh_hook_for_testing(); }
  void TearDown() override { detail::reset_weather_refresh_hook_for_testing(); }

  fs::path file() const { return data_.path() / "user.json"; }
  std::vector<std::string> autosave_names() const {
    std::vector<std::string> names;
    const fs::path dir = data_.path() / "backups" / "autosave";
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
  }

  ScopedUmask umask_{0};
  ov::testing::TempDataDir data_;
};

TEST_F(UserProfileTest, FilesReadByKeyOrPosition) {
  UserConfig named;
  named.name = "Ada";
  UserConfig positional;
  positional.name = "Ada";
  positional.avatar = "a.png";
  positional.auto_send_pending = true;
  struct Case {
    const char* text;
    UserConfig expected;
  };
  const Case cases[] = {
      {"{}", UserConfig{}},
      {R"({"name": null, "futureKey": {"x": 1}})", UserConfig{}},
      {R"({"name": "Ada"})", named},
      {R"(["Ada", "a.png", null, null, null, null, null, null, null, null, true])", positional},
      {"[]", UserConfig{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    data_.write("user.json", c.text);
    EXPECT_EQ(load_user_config(), c.expected);
  }
  fs::remove(file());
  const UserConfig fresh = load_user_config();
  EXPECT_EQ(fresh, UserConfig{});
  EXPECT_TRUE(fresh.weather_enabled);
  EXPECT_TRUE(fresh.enter_to_send);
  EXPECT_FALSE(fresh.auto_send_pending);
}

TEST_F(UserProfileTest, BadFilesFailAndStayUntouched) {
  struct Case {
    std::string text;
    const char* problem;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "line 1 column 1"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
      {R"({"enterToSend": null})", "invalid type: null, expected a boolean"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"weatherLatitude": "north"})", "expected f64"},
      {R"("Ada")", "expected struct UserConfig"},
      {R"({} {})", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    data_.write("user.json", c.text);
    const std::string message = error_of([] { (void)load_user_config(); });
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    EXPECT_NE(message.find("user.json"), std::string::npos) << message;
    EXPECT_EQ(ov::testing::TempDir::read(file()), c.text);
  }
}

TEST_F(UserProfileTest, SaveWritesEveryKeyOwnerOnlyAndRoundTrips) {
  UserConfig profile;
  profile.name = "Ada";
  profile.remote_api_key = "owner-token";
  profile.weather_latitude = 59.9139;
  profile.weather_longitude = std::nan("");
  profile.enter_to_send = false;
  save_user_config(profile);

  const std::string text = ov::testing::TempDir::read(file());
  EXPECT_FALSE(text.ends_with("\n"));
  const auto written = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 22U);
  EXPECT_EQ(keys.front(), "name");
  EXPECT_EQ(keys.back(), "weatherLongitude");
  EXPECT_TRUE(written["avatar"].is_null());
  EXPECT_TRUE(written["weatherLongitude"].is_null());
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  UserConfig expected = profile;
  expected.weather_longitude.reset();  // a non-finite number cannot be stored
  EXPECT_EQ(load_user_config(), expected);
  EXPECT_EQ(serialize_user_config(load_user_config()), text);
}

TEST_F(UserProfileTest, UpdateChangesOnlyThePatchedFieldsAndAnnouncesIt) {
  init_event_bus();
  const auto events = event_bus()->subscribe();
  int refreshes = 0;
  ASSERT_TRUE(register_weather_refresh_hook([&] { ++refreshes; }));
  EXPECT_FALSE(register_weather_refresh_hook([] {}));
  UserConfig before;
  before.name = "Ada";
  before.remote_api_key = "owner-token";
  data_.write("user.json", serialize_user_config(before));

  const std::string answer =
      update_user_profile(nlohmann::json::parse(R"({"weatherCity": "Oslo", "weatherLatitude": 59.9139,
                                                     "weatherLongitude": 10.7522, "unknownKey": 1})"));
  UserConfig after = before;
  after.weather_city = "Oslo";
  after.weather_latitude = 59.9139;
  after.weather_longitude = 10.7522;
  EXPECT_EQ(load_user_config(), after);
  EXPECT_EQ(refreshes, 1);

  const auto shown = nlohmann::json::parse(answer);
  EXPECT_EQ(shown["category"], "user");
  EXPECT_EQ(shown["updated"], true);
  EXPECT_EQ(shown["settings"]["weatherCity"], "Oslo");
  EXPECT_FALSE(shown["settings"].contains("remoteApiKey"));
  EXPECT_EQ(answer.find("owner-token"), std::string::npos);

  const std::optional<Event> event = events->receive_for(std::chrono::seconds(5));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->topic, "config:changed");
  EXPECT_EQ(*event->payload, nlohmann::json({{"category", "user"}}));

  const std::vector<std::string> copies = autosave_names();
  ASSERT_EQ(copies.size(), 1U);
  EXPECT_TRUE(copies[0].ends_with("__user__user__skill.json")) << copies[0];
  // The copy holds the owner token as well.
  EXPECT_EQ(fs::status(data_.path() / "backups" / "autosave" / copies[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A patch without weather keys does not refresh the weather; null clears a field.
  update_user_profile(nlohmann::json::parse(R"({"name": null})"));
  EXPECT_FALSE(load_user_config().name.has_value());
  EXPECT_EQ(refreshes, 1);
}

TEST_F(UserProfileTest, RefusedUpdatesWriteNothing) {
  init_event_bus();
  const auto events = event_bus()->subscribe();
  const std::string original = serialize_user_config(UserConfig{.name = "Ada", .remote_api_key = "owner-token"});
  data_.write("user.json", original);
  struct Case {
    const char* patch;
    std::string failure;
  };
  const Case cases[] = {
      {R"({"remoteApiKey": null})",
       "user.remoteApiKey cannot be modified through this tool because it contains an Owner Token. Change it in "
       "Settings → Server."},
      {R"({"remoteApiKey": "stolen", "name": "x"})",
       "user.remoteApiKey cannot be modified through this tool because it contains an Owner Token. Change it in "
       "Settings → Server."},
      {R"({"autoSendPending": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      // Any other shape would replace the whole profile (an array even by position).
      {R"([null, null, null, null, null, null, null, null, null, null, false, true, true, true, null, null, null,
          "stolen"])",
       "user settings must be a JSON object"},
      {"null", "user settings must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    EXPECT_EQ(error_of([&] { (void)update_user_profile(nlohmann::json::parse(c.patch)); }), c.failure);
    EXPECT_EQ(ov::testing::TempDir::read(file()), original);
  }
  EXPECT_TRUE(autosave_names().empty());
  EXPECT_FALSE(events->try_receive().has_value());
}

TEST_F(UserProfileTest, ConcurrentUpdatesFromTwoProcessesAllLand) {
  constexpr int kRounds = 10;
  const std::string rounds = std::to_string(kRounds);
  ov::testing::ScopedEnv child_env(kChildEnv, rounds);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=UserProfileChildProcess.DISABLED_IncrementCounter";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  // Two threads here and the child process all count at the same time.
  std::thread second([] {
    for (int i = 0; i < kRounds; ++i) increment_counter();
  });
  for (int i = 0; i < kRounds; ++i) increment_counter();
  second.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(load_user_config().custom_info, std::to_string(3 * kRounds));
}

// Run only as the child of ConcurrentUpdatesFromTwoProcessesAllLand (hence disabled).
TEST(UserProfileChildProcess, DISABLED_IncrementCounter) {
  const char* rounds = std::getenv(kChildEnv);
  ASSERT_NE(rounds, nullptr) << "runs as a child process only";
  for (int i = 0, n = std::atoi(rounds); i < n; ++i) increment_counter();
}

TEST(UserProfilePromptTest, LinesOnlyForValuesThatSaySomething) {
  std::vector<std::string> lines;
  profile_prompt_line(lines, "Name", "Ada");
  profile_prompt_line(lines, "Role", std::nullopt);
  profile_prompt_line(lines, "Language", "");
  profile_prompt_line(lines, "Timezone", "Europe/Oslo");
  EXPECT_EQ(lines, (std::vector<std::string>{"- Name: Ada", "- Timezone: Europe/Oslo"}));
}

}  // namespace
}  // namespace ov::core
