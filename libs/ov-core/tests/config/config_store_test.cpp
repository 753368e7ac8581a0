#include "ov/core/config/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "ov/base/atomic_file.hpp"
#include "ov/base/lock_file.hpp"
#include "ov/core/config/autosave.hpp"
#include "ov/core/runtime/core_hooks.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/scoped_umask.hpp"
#include "ov/testing/build_paths.hpp"
#include "ov/testing/log_capture.hpp"

namespace ov::core {
namespace {

using ov::testing::ScopedUmask;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kRefusalStart =
    "Refusing to use the default in-memory config because an existing config.json failed to load at ";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string what_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Collects what is written to the standard error stream (fd 2) while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and returns what was written.
  std::string text() {
    restore();
    return ov::testing::TempDir::read(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_config_state_for_testing();
    init_event_bus();
    register_config_side_effects(ConfigSideEffects{
        .emit_config_changed = emit_config_changed,
        .emit_config_reloaded = emit_config_reloaded,
        .fire_config_change_hook = [this](std::string_view category, std::optional<std::string_view>) {
          hook_categories_.emplace_back(category);
        },
    });
    events_ = event_bus()->subscribe();
  }
  void TearDown() override { detail::reset_config_state_for_testing(); }

  fs::path config_path() const { return data_.path() / "config.json"; }
  std::string config_text() const { return ov::testing::TempDir::read(config_path()); }
  fs::path autosave() const { return data_.path() / "backups" / "autosave"; }

  // The next "config:changed" payload, or null when none came within the deadline.
  nlohmann::json next_change(std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    while (auto event = events_->receive_for(wait)) {
      if (event->topic == "config:changed") return *event->payload;
    }
    return nullptr;
  }

  ScopedUmask umask_{0};
  ov::testing::TempDataDir data_;
  ov::testing::ScopedEnv eval_off_{"OV_MODEL_EVAL_MODE", std::nullopt};
  EventBus::Subscription events_;
  std::vector<std::string> hook_categories_;
};

TEST_F(ConfigStoreTest, FirstMutateInAnEmptyDirectoryWritesTheWholeDocument) {
  EXPECT_EQ(*cached_config(), default_app_config());
  EXPECT_FALSE(fs::exists(config_path()));

  mutate_config("pet", "slash-cmd", [](AppConfig& c) { c.theme = "dark"; });

  const std::string text = config_text();
  EXPECT_EQ(mode_of(config_path()), 0600u);
  EXPECT_THAT(text, StartsWith("{\n  \"providers\": [],\n  \"assistantPolicy\": {\n    \"revision\": 0,\n"));
  EXPECT_NE(text.back(), '\n');
  const ov::json::Ordered written = ov::json::parse_ordered(text);
  EXPECT_EQ(written.at("defaultAgentId"), "ov-main");
  EXPECT_EQ(written.at("theme"), "dark");
  EXPECT_EQ(written.size(), 94u);
  EXPECT_TRUE(fs::exists(data_.path() / "config.write.lock"));
  EXPECT_EQ(mode_of(data_.path() / "config.write.lock"), 0600u);
  EXPECT_TRUE(entries(autosave()).empty()) << "there was no file to copy";

  EXPECT_EQ(cached_config()->theme, "dark");
  EXPECT_EQ(next_change(), (nlohmann::json{{"category", "pet"}, {"source", "slash-cmd"}}));
  EXPECT_EQ(hook_categories_, std::vector<std::string>{"pet"});
}

TEST_F(ConfigStoreTest, EveryLaterWriteLeavesAnOwnerOnlyAutosaveCopyOfTheOldFile) {
  mutate_config("first", "test", [](AppConfig& c) { c.language = "en"; });
  const std::string before = config_text();
  // A change that changes nothing is still written, copied and announced.
  mutate_config("awareness.v2", std::nullopt, [](AppConfig&) {});
  EXPECT_EQ(config_text(), before);

  const std::vector<fs::path> copies = entries(autosave());
  ASSERT_EQ(copies.size(), 1u);
  const std::string name = copies[0].filename().string();
  EXPECT_THAT(name, ::testing::MatchesRegex(
                        R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{3}__config__awareness-v2__\.json)"));
  EXPECT_EQ(ov::testing::TempDir::read(copies[0]), before);
  EXPECT_EQ(mode_of(copies[0]), 0600u);

  EXPECT_EQ(next_change(), (nlohmann::json{{"category", "first"}, {"source", "test"}}));
  EXPECT_EQ(next_change(), (nlohmann::json{{"category", "awareness.v2"}})) << "no source member without a source";
  EXPECT_FALSE(take_autosave_context().has_value()) << "mutate_config clears the autosave reason";
}

TEST_F(ConfigStoreTest, ReadModifyWriteKeepsEverySettingOfAFullDocument) {
  const std::string full = ov::testing::TempDir::read(fs::path(OV_TEST_DATA_DIR) / "config/full_config.json");
  data_.write("config.json", full);
  mutate_config("noop", "test", [](AppConfig&) {});
  EXPECT_EQ(config_text(), full);

  mutate_config("ui", "test", [](AppConfig& c) { c.theme = "light"; });
  ov::json::Ordered expected = ov::json::parse_ordered(full);
  expected["theme"] = "light";
  EXPECT_EQ(config_text(), ov::json::dump_pretty(expected));
}

TEST_F(ConfigStoreTest, ProvidersOnlyDocumentIsWrittenWholeAndThenStaysTheSame) {
  data_.write("config.json", R"({"providers": []})");
  mutate_config("seed", "test", [](AppConfig&) {});
  const std::string first = config_text();
  mutate_config("again", "test", [](AppConfig&) {});
  EXPECT_EQ(config_text(), first);

  const ov::json::Ordered written = ov::json::parse_ordered(first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  std::vector<std::string> expected(kAppConfigKeys.begin(), kAppConfigKeys.end());
  std::erase(expected, "temperature");
  EXPECT_EQ(keys, expected);
  ASSERT_EQ(keys.size(), 94u);

  const ov::json::Ordered& policy = written.at("assistantPolicy");
  EXPECT_EQ(policy.at("revision"), 0);
  EXPECT_EQ(policy.at("settings").size(), 7u);
  EXPECT_EQ(policy.at("settings").at("noticeRoute"), "none");
  const ov::json::Ordered& backends = written.at("acpControl").at("backends");
  ASSERT_EQ(backends.size(), 3u);
  EXPECT_EQ(backends[0].at("id"), "claude-code");
  EXPECT_EQ(backends[1].at("id"), "codex-cli");
  EXPECT_EQ(backends[2].at("id"), "gemini-cli");
  const ov::json::Ordered& search = written.at("webSearch").at("providers");
  ASSERT_EQ(search.size(), 10u);
  EXPECT_EQ(search[0].at("id"), "keyless");
  EXPECT_EQ(search[9].at("id"), "kimi");
  EXPECT_EQ(ov::json::dump(written.at("knowledgeCompile")), R"({"agentId":null})");
  EXPECT_EQ(ov::json::dump(written.at("noteTools")), "{}");
  EXPECT_TRUE(written.at("browser").is_null());
  EXPECT_EQ(ov::json::dump(written.at("server")), R"({"bindAddr":"127.0.0.1:8420"})");
}

TEST_F(ConfigStoreTest, DocumentWrittenBeforeTheSectionsWereTypedLoadsAndSaves) {
  // Earlier builds wrote `"assistantPolicy": {}`; such a file must not be set aside.
  const std::string earlier =
      ov::testing::TempDir::read(fs::path(OV_TEST_DATA_DIR) / "config/earlier_build_config.json");
  ASSERT_THAT(earlier, HasSubstr("\"assistantPolicy\": {},"));
  data_.write("config.json", earlier);

  EXPECT_EQ(cached_config()->theme, "dark");
  EXPECT_EQ(cached_config()->assistant_policy, AssistantPolicyConfig{});
  for (const fs::path& p : entries(data_.path())) {
    EXPECT_FALSE(p.filename().string().starts_with("config.json.corrupt-")) << p;
  }
  mutate_config("ui", "test", [](AppConfig& c) { c.language = "en"; });
  const ov::json::Ordered written = ov::json::parse_ordered(config_text());
  EXPECT_EQ(written.at("assistantPolicy").at("revision"), 0);
  EXPECT_EQ(written.at("language"), "en");
  EXPECT_EQ(written.at("theme"), "dark");
}

TEST_F(ConfigStoreTest, ABadValueDeepInASectionRefusesTheFileAndChangesNothingOnDisk) {
  std::string text = ov::testing::TempDir::read(fs::path(OV_TEST_DATA_DIR) / "config/full_config.json");
  const std::string port = "\"port\": 9222,";
  ASSERT_NE(text.find(port), std::string::npos);
  text.replace(text.find(port), port.size(), "\"port\": 70000,");
  data_.write("config.json", text);

  EXPECT_EQ(*cached_config(), default_app_config());
  std::vector<fs::path> corrupt;
  for (const fs::path& p : entries(data_.path())) {
    if (p.filename().string().starts_with("config.json.corrupt-")) corrupt.push_back(p);
  }
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_EQ(ov::testing::TempDir::read(corrupt[0]), text);
  EXPECT_THAT(what_of([] { mutate_config("x", "y", [](AppConfig& c) { c.theme = "light"; }); }),
              HasSubstr("invalid value: integer `70000`, expected u16"));
  EXPECT_THAT(what_of([] { save_config(*cached_config(), "x", "y"); }), StartsWith(std::string(kRefusalStart)));
  EXPECT_EQ(config_text(), text);
  EXPECT_FALSE(fs::exists(autosave()) && !entries(autosave()).empty()) << "nothing was replaced, so nothing copied";
}

TEST_F(ConfigStoreTest, ASaveNamesTheChannelAccountsItWritesButNotTheirCredentials) {
  ov::testing::LogCapture logs(data_.path());
  mutate_config("channels", "test", [](AppConfig& c) {
    ChannelAccountConfig telegram;
    telegram.id = "tg-1";
    telegram.credentials = OpaqueJson::from(nlohmann::json{{"token", "123:secret-token"}});
    ChannelAccountConfig bridge;
    bridge.id = "bridge";
    bridge.channel_id = ChannelId::from_text("matrix-bridge");
    c.channels.accounts = {telegram, bridge};
  });
  std::vector<std::string> lines;
  for (const ov::testing::LogRow& row : logs.rows("save_config")) lines.push_back(row.message + row.details);
  EXPECT_THAT(lines, ::testing::Contains("Saving config with 2 channel account(s): [\"tg-1\", \"bridge\"]"));
  for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-token")));
}

TEST_F(ConfigStoreTest, AutosaveKeepsTheNewestFifty) {
  mutate_config("seed", "test", [](AppConfig&) {});
  fs::create_directories(autosave());
  for (int i = 0; i < 60; ++i) {
    data_.write(fmt::format("backups/autosave/2000-01-01T00-00-{:02}-000__config__old__x.json", i), "{}");
  }
  mutate_config("new", "test", [](AppConfig&) {});
  const std::vector<fs::path> left = entries(autosave());
  ASSERT_EQ(left.size(), kAutosaveKeep);
  EXPECT_EQ(left.front().filename(), "2000-01-01T00-00-11-000__config__old__x.json");
  EXPECT_THAT(left.back().filename().string(), HasSubstr("__config__new__test.json"));
}

TEST_F(ConfigStoreTest, UnreadableFileIsKeptAsideAndNeverOverwritten) {
  const std::string bad = "{\"providers\": [], \"theme\": 5, \"apiKey\": \"sk-secret\"}";
  data_.write("config.json", bad);

  EXPECT_EQ(*cached_config(), default_app_config());
  std::vector<fs::path> corrupt;
  for (const fs::path& p : entries(data_.path())) {
    if (p.filename().string().starts_with("config.json.corrupt-")) corrupt.push_back(p);
  }
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_EQ(ov::testing::TempDir::read(corrupt[0]), bad);
  EXPECT_EQ(mode_of(corrupt[0]), 0600u);

  // mutate_config re-reads the file itself and fails with the read error.
  EXPECT_THAT(what_of([] { mutate_config("x", "y", [](AppConfig&) {}); }),
              HasSubstr("invalid type: integer `5`, expected a string"));
  const std::string refusal = what_of([] { save_config(*cached_config(), "x", "y"); });
  EXPECT_THAT(refusal, StartsWith(std::string(kRefusalStart) + config_path().string() + ": "));
  EXPECT_THAT(refusal, HasSubstr("will not overwrite the existing file with defaults."));
  EXPECT_THAT(what_of([] { load_config_guarded(); }), StartsWith(std::string(kRefusalStart)));
  EXPECT_EQ(config_text(), bad);
  EXPECT_TRUE(next_change(std::chrono::milliseconds(0)).is_null());

  // Repaired: a reload clears the guard and writes work again.
  data_.write("config.json", R"({"providers": [], "theme": "light"})");
  EXPECT_EQ(reload_config()->theme, "light");
  EXPECT_EQ(next_change(), (nlohmann::json{{"category", "app"}, {"source", "reload"}}));
  save_config(*cached_config(), "repair", "test");
  EXPECT_EQ(ov::json::parse_ordered(config_text()).at("theme"), "light");
}

TEST_F(ConfigStoreTest, GuardedLoadAsTheProcessesFirstReadRefusesAnUnreadableFile) {
  // Nothing has read the configuration yet: the guarded load is the first load.
  data_.write("config.json", R"({"providers": [ {"id": )");
  EXPECT_THAT(what_of([] { load_config_guarded(); }), StartsWith(std::string(kRefusalStart)));

  detail::reset_config_state_for_testing();
  data_.write("config.json", R"({"providers": [], "theme": "light"})");
  EXPECT_EQ(load_config_guarded().theme, "light");
}

TEST_F(ConfigStoreTest, ALoadFailureIsReportedWithoutTheValuesItQuotes) {
  // A credential pasted into a field of another type; the reader's message quotes it.
  const std::string provider_head = R"({"providers": [{"id": "p", "name": "P", "baseUrl": "https://x.test", )";
  struct Case {
    const char* name;
    std::string text;
    const char* secret;
    const char* shown;  // what the report keeps of the reader's message
  };
  const Case cases[] = {
      {"string for a boolean", R"({"providers": [], "skillEnvCheck": "sk-ant-api03-FIRSTSECRET"})",
       "FIRSTSECRET", R"(invalid type: string "[REDACTED]", expected a boolean)"},
      {"escaped quotes inside the value", R"({"providers": [], "skillEnvCheck": "sk-\"x\", expected-SECONDSECRET"})",
       "SECONDSECRET", R"(invalid type: string "[REDACTED]", expected a boolean)"},
      {"key as the provider's API type", provider_head + R"("apiType": "sk-ant-THIRDSECRET"}]})", "THIRDSECRET",
       "unknown variant `[REDACTED]`, expected one of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::reset_config_state_for_testing();
    data_.write("config.json", c.text);
    StderrCapture capture(data_.path() / "stderr.txt");
    EXPECT_EQ(*cached_config(), default_app_config());
    const std::string refusal = what_of([] { save_config(*cached_config(), "x", "y"); });
    const std::string guarded = what_of([] { load_config_guarded(); });
    // What a caller of a write or a reload would log.
    const std::string written = what_of([] { mutate_config("x", "y", [](AppConfig&) {}); });
    const std::string reloaded = what_of([] { (void)reload_config(); });
    const std::string printed = capture.text();

    EXPECT_THAT(printed, HasSubstr("[config] FAILED to load existing " + config_path().string() + ": "));
    for (const std::string* text : {&printed, &refusal, &guarded, &written, &reloaded}) {
      EXPECT_THAT(*text, HasSubstr(c.shown));
      EXPECT_THAT(*text, Not(HasSubstr(c.secret)));
    }

    // Broken while running: the save finds it when it reads the file before writing.
    detail::reset_config_state_for_testing();
    data_.write("config.json", R"({"providers": []})");
    const AppConfig loaded = *cached_config();
    data_.write("config.json", c.text);
    StderrCapture save_capture(data_.path() / "stderr.txt");
    const std::string save_refusal = what_of([&] { save_config(loaded, "x", "y"); });
    const std::string save_printed = save_capture.text();
    EXPECT_THAT(save_printed, HasSubstr("[config] refusing to overwrite unreadable"));
    for (const std::string* text : {&save_printed, &save_refusal}) {
      EXPECT_THAT(*text, HasSubstr(c.shown));
      EXPECT_THAT(*text, Not(HasSubstr(c.secret)));
    }
  }
}

TEST_F(ConfigStoreTest, FileBrokenWhileRunningIsNotOverwrittenBySave) {
  mutate_config("seed", "test", [](AppConfig& c) { c.language = "fr"; });
  data_.write("config.json", "{ broken");
  const AppConfig in_memory = *cached_config();
  EXPECT_THAT(what_of([&] { save_config(in_memory, "x", std::nullopt); }), StartsWith(std::string(kRefusalStart)));
  EXPECT_EQ(config_text(), "{ broken");
  // The guard stays until the file reads again: a second save is refused outright.
  EXPECT_THAT(what_of([&] { save_config(in_memory, "x", std::nullopt); }), StartsWith(std::string(kRefusalStart)));
}

TEST_F(ConfigStoreTest, ByteOrderMarkIsReadAndNotWrittenBack) {
  data_.write("config.json", "\xEF\xBB\xBF{\"providers\": [], \"language\": \"de\"}");
  EXPECT_EQ(cached_config()->language, "de");
  mutate_config("x", "y", [](AppConfig&) {});
  EXPECT_EQ(config_text().front(), '{');
}

TEST_F(ConfigStoreTest, FailingChangeWritesNothingAndReleasesTheLocks) {
  mutate_config("seed", "test", [](AppConfig&) {});
  (void)next_change();
  const std::string before = config_text();
  EXPECT_EQ(what_of([] { mutate_config("x", "y", [](AppConfig& c) { c.theme = "dark"; throw ov::Error("no"); }); }),
            "no");
  EXPECT_EQ(config_text(), before);
  EXPECT_TRUE(next_change(std::chrono::milliseconds(0)).is_null());
  EXPECT_TRUE(ov::try_lock_file(data_.path() / "config.write.lock").has_value());
  EXPECT_EQ(mutate_config("again", "test", [](AppConfig&) { return 7; }), 7);
}

TEST_F(ConfigStoreTest, ChangeThatWritesAgainStopsInsteadOfWaitingForItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without the guard the inner call would wait for the outer one forever: a watchdog ends
  // the death child with its own message, which fails the expectation below.
  EXPECT_DEATH(
      {
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::seconds(10));
          static constexpr char kMessage[] = "watchdog: the re-entered mutate_config still waits after 10 s\n";
          (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
          ::_exit(86);
        }).detach();
        mutate_config("outer", "test", [](AppConfig&) { mutate_config("inner", "test", [](AppConfig&) {}); });
      },
      "already holds the config write locks");
}

TEST_F(ConfigStoreTest, FailedWriteKeepsTheOldFileButAFailedDirectoryFlushStillPublishes) {
  mutate_config("seed", "test", [](AppConfig& c) { c.theme = "light"; });
  (void)next_change();
  const std::string before = config_text();
  {
    // The rename fails: nothing is published, nothing announced, the old file stays.
    ov::detail::ScopedFileFaultForTesting fail_rename(
        [](ov::detail::FileStep step) { return step == ov::detail::FileStep::Rename ? EIO : 0; });
    EXPECT_THAT(what_of([] { mutate_config("x", "y", [](AppConfig& c) { c.theme = "dark"; }); }),
                HasSubstr("os error 5"));
  }
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(cached_config()->theme, "light");
  EXPECT_TRUE(next_change(std::chrono::milliseconds(0)).is_null());
  {
    // Only the directory flush fails: the new file is in place, so the save succeeds.
    ov::detail::ScopedFileFaultForTesting fail_sync(
        [](ov::detail::FileStep step) { return step == ov::detail::FileStep::SyncDirectory ? EIO : 0; });
    mutate_config("x", "y", [](AppConfig& c) { c.theme = "dark"; });
  }
  EXPECT_EQ(ov::json::parse_ordered(config_text()).at("theme"), "dark");
  EXPECT_EQ(cached_config()->theme, "dark");
  EXPECT_EQ(next_change(), (nlohmann::json{{"category", "x"}, {"source", "y"}}));
}

TEST_F(ConfigStoreTest, EvaluationModeRefusesEverySave) {
  mutate_config("seed", "test", [](AppConfig& c) { c.theme = "light"; });
  const std::string before = config_text();
  {
    ov::testing::ScopedEnv eval("OV_MODEL_EVAL_MODE", "1");
    EXPECT_EQ(what_of([] { mutate_config("x", "y", [](AppConfig& c) { c.theme = "dark"; }); }),
              "configuration writes are disabled in isolated model evaluation mode");
    data_.write("config.json", R"({"providers": [], "theme": "dark"})");
    EXPECT_EQ(reload_config()->theme, "light") << "reloads keep the snapshot";
  }
  data_.write("config.json", before);
  ov::testing::ScopedEnv not_one("OV_MODEL_EVAL_MODE", "true");
  mutate_config("x", "y", [](AppConfig& c) { c.theme = "dark"; });
  EXPECT_EQ(cached_config()->theme, "dark");
}

TEST_F(ConfigStoreTest, LockHeldElsewhereTimesOutWithoutWriting) {
  mutate_config("seed", "test", [](AppConfig&) {});
  const std::string before = config_text();
  std::optional<ov::LockFile> held = ov::try_lock_file(data_.path() / "config.write.lock");
  ASSERT_TRUE(held.has_value());
  detail::ScopedConfigLockTimeoutForTesting short_timeout(std::chrono::milliseconds(100));
  EXPECT_EQ(what_of([] { mutate_config("x", "y", [](AppConfig& c) { c.theme = "dark"; }); }),
            "timed out waiting for the shared config write lock");
  EXPECT_EQ(config_text(), before);
  held.reset();
  mutate_config("x", "y", [](AppConfig& c) { c.theme = "dark"; });
  EXPECT_EQ(cached_config()->theme, "dark");
}

TEST_F(ConfigStoreTest, TwoProcessesWritingAtOnceBothLand) {
  mutate_config("seed", "test", [](AppConfig&) {});
  constexpr int kWrites = 8;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const std::string who = child == 0 ? "child" : "parent";
  bool ok = true;
  for (int i = 0; i < kWrites; ++i) {
    try {
      mutate_config("agents", who, [&](AppConfig& c) { c.agent_order.push_back(fmt::format("{}-{}", who, i)); });
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (child == 0) ::_exit(ok ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(ok);

  const AppConfig final_config = app_config_from_json(ov::json::parse_ordered(config_text()));
  const std::set<std::string> written(final_config.agent_order.begin(), final_config.agent_order.end());
  EXPECT_EQ(final_config.agent_order.size(), 2u * kWrites);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_TRUE(written.contains(fmt::format("child-{}", i))) << i;
    EXPECT_TRUE(written.contains(fmt::format("parent-{}", i))) << i;
  }
}

TEST_F(ConfigStoreTest, MemoryContractUpgradeIsWrittenBackOnceUnderTheWriteLocks) {
  const std::string old_document = R"({"providers": [], "memory": {"enabled": true}})";
  auto names = [&] {
    std::vector<std::string> out;
    for (const fs::path& p : entries(autosave())) out.push_back(p.filename().string().substr(25));  // after "<timestamp>__"
    return out;
  };

  // A lock held by another process: the write-back gives up, the migrated view is used, and
  // the file is left as it was (it is retried on the next read).
  data_.write("config.json", old_document);
  {
    std::optional<ov::LockFile> held = ov::try_lock_file(data_.path() / "config.write.lock");
    ASSERT_TRUE(held.has_value());
    detail::ScopedConfigLockTimeoutForTesting short_timeout(std::chrono::milliseconds(60));
    EXPECT_EQ(load_config_from_disk().memory.config_version, 2u);
    EXPECT_EQ(config_text(), old_document);
  }

  EXPECT_EQ(cached_config()->memory.config_version, 2u);
  EXPECT_EQ(ov::json::parse_ordered(config_text()).at("memory").at("configVersion"), 2);
  EXPECT_EQ(names(), std::vector<std::string>{"config__memory-recall-opt-in__startup-migration.json"});
  const std::string upgraded = config_text();
  (void)reload_config();
  EXPECT_EQ(config_text(), upgraded) << "an upgraded document is not written again";
  EXPECT_EQ(names().size(), 1u);

  // During a mutate_config the migration names its own copy, and the save still uses the
  // change's reason.
  fs::remove_all(autosave());
  data_.write("config.json", old_document);
  mutate_config("pet", "skill", [](AppConfig&) {});
  EXPECT_EQ(names(), (std::vector<std::string>{"config__memory-recall-opt-in__startup-migration.json",
                                                "config__pet__skill.json"}));
}

TEST_F(ConfigStoreTest, MutateAsyncRunsOnTheBlockingPool) {
  const std::string result = mutate_config_async("async", std::string("test"), [](AppConfig& c) {
    c.language = "ja";
    return std::string("done");
  });
  EXPECT_EQ(result, "done");
  EXPECT_EQ(cached_config()->language, "ja");
  EXPECT_EQ(next_change(), (nlohmann::json{{"category", "async"}, {"source", "test"}}));
}

TEST_F(ConfigStoreTest, WriteLocksHoldTheLockFileBesideTheDocument) {
  EXPECT_EQ(config_write_lock_path(), data_.path() / "config.write.lock");
  {
    ConfigWriteLocks locks;
    EXPECT_FALSE(ov::try_lock_file(config_write_lock_path()).has_value()) << "held against other processes";
    AppConfig config = load_config_from_disk();
    config.language = "pt";
    save_config(config, "manual", "test");
  }
  EXPECT_TRUE(ov::try_lock_file(config_write_lock_path()).has_value());
  EXPECT_EQ(cached_config()->language, "pt");
}

}  // namespace
}  // namespace ov::core
