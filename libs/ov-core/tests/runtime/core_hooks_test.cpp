#include "ov/core/runtime/core_hooks.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/paths.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

// The slots are filled once per process, so each case runs in a child process of its own and
// reports the first check that failed as its exit code.
int run_in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(CoreHookSlots, KeepAnEarlierPlansSourceAndAnnounceSavesOnce) {
  ov::testing::TempDataDir data;
  ov::testing::ScopedEnv eval_off("OV_MODEL_EVAL_MODE", std::nullopt);
  const std::filesystem::path err_file = data.path() / "stderr.txt";
  const int code = run_in_child([&] {
    detail::reset_config_state_for_testing();
    init_event_bus();
    auto events = event_bus()->subscribe();
    if (!ov::register_plans_dir_source([] { return std::optional<std::string>("/elsewhere/plans"); })) return 1;

    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    register_core_hook_slots();
    register_core_hook_slots();  // a second start-up fills nothing and reports nothing
    if (ov::plans_dir() != "/elsewhere/plans") return 2;

    mutate_config("channels", std::nullopt, [](AppConfig&) {});
    auto changed = events->receive_for(std::chrono::seconds(2));
    if (!changed || changed->topic != "config:changed") return 3;
    if (*changed->payload != nlohmann::json{{"category", "channels"}}) return 4;
    (void)reload_config();
    auto reloaded = events->receive_for(std::chrono::seconds(2));
    if (!reloaded || *reloaded->payload != nlohmann::json{{"category", "app"}, {"source", "reload"}}) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ov::testing::TempDir::read(err_file),
            "[app_init] plans_dir_source (custom plansDirectory will be ignored): plans dir source already "
            "registered; keeping first registration\n");
}

TEST(CoreHookSlots, PlansDirectoryFollowsTheConfiguredValue) {
  ov::testing::TempDataDir data;
  ov::testing::ScopedEnv eval_off("OV_MODEL_EVAL_MODE", std::nullopt);
  const int code = run_in_child([&] {
    detail::reset_config_state_for_testing();
    register_core_hook_slots();
    if (ov::plans_dir() != data.path() / "plans") return 1;
    mutate_config("plans", "test", [&](AppConfig& c) { c.plans_directory = (data.path() / "my-plans").string(); });
    if (ov::plans_dir() != data.path() / "my-plans") return 2;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace ov::core
