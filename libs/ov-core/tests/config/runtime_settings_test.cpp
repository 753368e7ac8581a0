#include "ov/core/config/runtime_settings.hpp"

#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/base/json_reader.hpp"
#include "ov/testing/temp_dir.hpp"
#include "config/config_json.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::core {
namespace {

using config_test::read;
using config_test::written;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(RuntimeSettingsJson, FixtureRoundTripsByteForByte) {
  const std::string text = ov::testing::TempDir::read(std::string(OV_TEST_DATA_DIR) + "/config/runtime_sections.json");
  const ov::json::Value doc = ov::json::parse(text);
  auto section = [&](const char* key) -> const ov::json::Value& { return doc.at(key); };
  ov::json::Ordered out = ov::json::Ordered::object();
  out["filesystem"] = written(ov::json::from_value<FilesystemConfig>(section("filesystem")));
  out["sessionTitle"] = written(ov::json::from_value<SessionTitleConfig>(section("sessionTitle")));
  out["image"] = written(ov::json::from_value<ImageToolConfig>(section("image")));
  out["pdf"] = written(ov::json::from_value<PdfToolConfig>(section("pdf")));
  out["deferredTools"] = written(ov::json::from_value<DeferredToolsConfig>(section("deferredTools")));
  out["asyncTools"] = written(ov::json::from_value<AsyncToolsConfig>(section("asyncTools")));
  out["awareness"] = written(ov::json::from_value<AwarenessConfig>(section("awareness")));
  out["permission"] = written(ov::json::from_value<PermissionGlobalConfig>(section("permission")));
  out["hookWorkspaceTrusts"] = ov::json::Ordered::array();
  for (const auto& trust : ov::json::from_value<std::vector<HookWorkspaceTrust>>(section("hookWorkspaceTrusts"))) {
    out["hookWorkspaceTrusts"].push_back(written(trust));
  }
  EXPECT_EQ(ov::json::dump_pretty(out), text);
}

TEST(RuntimeSettingsJson, EmptyObjectsReadAsTheDocumentedDefaults) {
  const auto awareness = read<AwarenessConfig>("{}");
  EXPECT_EQ(awareness, AwarenessConfig{});
  EXPECT_FALSE(awareness.enabled);
  EXPECT_EQ(awareness.mode, AwarenessMode::Structured);
  EXPECT_EQ(awareness.semantic_hint_regex.size(), 201u);  // bytes of UTF-8
  EXPECT_EQ(written(awareness).size(), 16u);
  EXPECT_TRUE(written(awareness.llm_extraction).at("modelOverride").is_null());

  const auto permission = read<PermissionGlobalConfig>("{}");
  EXPECT_EQ(permission, PermissionGlobalConfig{});
  EXPECT_EQ(ov::json::dump(written(permission)),
            R"({"globalYolo":false,"smart":{"strategy":"self_confidence","judgeModel":null,"fallback":"default"},)"
            R"("approvalTimeoutEnabled":false,"approvalTimeoutSecs":300,"approvalTimeoutAction":"deny",)"
            R"("unattendedApprovalAction":"deny","imApprovalHintThrottleSecs":60})");

  EXPECT_EQ(ov::json::dump(written(read<SessionTitleConfig>(R"({"providerId":null})"))), R"({"enabled":true})");
  EXPECT_EQ(read<FilesystemConfig>("[]"), FilesystemConfig{});
  EXPECT_EQ(read<PdfToolConfig>("[7]").max_vision_pages, 10u);
}

TEST(RuntimeSettingsJson, RefusesMalformedSections) {
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* message;
  };
  const Case cases[] = {
      {"smart without strategy", [] { read<PermissionGlobalConfig>(R"({"smart":{}})"); },
       "missing field `strategy`"},
      {"judge without model", [] { read<SmartModeConfig>(R"({"strategy":"judge_model","judgeModel":{"providerId":"a"}})"); },
       "missing field `model`"},
      {"judge without provider", [] { read<SmartModeConfig>(R"({"strategy":"both","judgeModel":{"model":"m"}})"); },
       "missing field `providerId`"},
      {"positional smart without its judge place", [] { read<SmartModeConfig>(R"(["both"])"); },
       "invalid length 1, expected struct SmartModeConfig with 3 elements"},
      {"positional judge too short", [] { read<JudgeModelConfig>(R"(["p"])"); },
       "invalid length 1, expected struct JudgeModelConfig with 3 elements"},
      {"timeout action", [] { read<PermissionGlobalConfig>(R"({"approvalTimeoutAction":"allow"})"); },
       "unknown variant `allow`, expected `deny` or `proceed`"},
      {"strategy", [] { read<SmartModeConfig>(R"({"strategy":"judge"})"); },
       "unknown variant `judge`, expected one of `self_confidence`, `judge_model`, `both`"},
      {"negative seconds", [] { read<PermissionGlobalConfig>(R"({"approvalTimeoutSecs":-5})"); },
       "invalid value: integer `-5`, expected u64"},
      {"trust without local hash", [] { read<HookWorkspaceTrust>(R"({"canonicalPath":"/p","projectHash":"h"})"); },
       "missing field `localHash`"},
      {"awareness mode case", [] { read<AwarenessConfig>(R"({"mode":"LLM_DIGEST"})"); },
       "unknown variant `LLM_DIGEST`, expected one of `off`, `structured`, `llm_digest`"},
      {"negative count", [] { read<AwarenessConfig>(R"({"maxSessions":-1})"); },
       "invalid value: integer `-1`, expected usize"},
      {"deferred mode case", [] { read<DeferredToolsConfig>(R"({"mode":"Custom"})"); }, "unknown variant `Custom`"},
      {"tool names not a list", [] { read<DeferredToolsConfig>(R"({"toolNames":"browser"})"); },
       "invalid type: string \"browser\", expected a sequence"},
      {"u32 limit overflow", [] { read<FilesystemConfig>(R"({"maxTextEditMb":4294967296})"); },
       "invalid value: integer `4294967296`, expected u32"},
      {"chain without primary", [] { read<SessionTitleConfig>(R"({"modelOverride":{"fallbacks":[]}})"); },
       "missing field `primary`"},
      {"null nested record", [] { read<AwarenessConfig>(R"({"llmExtraction":null})"); },
       "invalid type: unit value, expected struct LlmExtractionConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.read, ThrowsMessage<ov::Error>(HasSubstr(c.message)));
  }

  // Accepted on the way: a judge-less strategy, a positional smart mode with its judge place.
  const auto smart = read<SmartModeConfig>(R"({"strategy":"judge_model"})");
  EXPECT_EQ(smart.strategy, SmartModeStrategy::JudgeModel);
  EXPECT_FALSE(smart.judge_model.has_value());
  EXPECT_EQ(read<SmartModeConfig>(R"(["both", null])").fallback, SmartModeFallback::Default);
}

// The positional forms of the permission records: every element of the global record is
// optional, the smart mode needs its strategy and judge places, a judge its provider and model.
TEST(RuntimeSettingsJson, PermissionRecordsReadPositionally) {
  EXPECT_EQ(read<PermissionGlobalConfig>("[]"), PermissionGlobalConfig{});
  const auto yolo = read<PermissionGlobalConfig>("[true]");
  EXPECT_TRUE(yolo.global_yolo);
  EXPECT_EQ(yolo.smart, SmartModeConfig{});

  const auto full = read<PermissionGlobalConfig>(
      R"([false, ["judge_model", ["p", "m"], "ask"], true, 30, "proceed", "deny", 5])");
  EXPECT_EQ(full.smart.strategy, SmartModeStrategy::JudgeModel);
  ASSERT_TRUE(full.smart.judge_model.has_value());
  EXPECT_EQ(full.smart.judge_model->provider_id, "p");
  EXPECT_FALSE(full.smart.judge_model->extra_prompt.has_value());
  EXPECT_EQ(full.smart.fallback, SmartModeFallback::Ask);
  EXPECT_EQ(full.approval_timeout_action, ApprovalFallbackAction::Proceed);
  EXPECT_EQ(full.im_approval_hint_throttle_secs, 5u);
  EXPECT_EQ(ov::json::dump(written(full)["smart"]),
            R"({"strategy":"judge_model","judgeModel":{"providerId":"p","model":"m","extraPrompt":null},"fallback":"ask"})");

  EXPECT_THAT([] { read<PermissionGlobalConfig>(R"([false, []])"); },
              ThrowsMessage<ov::Error>(HasSubstr("invalid length 0, expected struct SmartModeConfig with 3 elements")));
  EXPECT_THAT([] { read<PermissionGlobalConfig>("[false, null, true, 1, \"deny\", \"deny\", 1, 0]"); },
              ThrowsMessage<ov::Error>(HasSubstr("invalid type: unit value, expected struct SmartModeConfig")));
  EXPECT_THAT([] { read<PermissionGlobalConfig>("[false, [\"both\", null], true, 1, \"deny\", \"deny\", 1, 0]"); },
              ThrowsMessage<ov::Error>(HasSubstr("invalid length 8, expected fewer elements in array")));
}

TEST(DeferredTools, EffectiveModeFollowsTheLegacyRuleWhenModeIsUnset) {
  std::vector<std::string> reversed = DeferredToolsConfig::default_tool_names();
  std::reverse(reversed.begin(), reversed.end());
  struct Case {
    const char* name;
    std::string text;
    DeferredToolsMode mode;
  };
  const Case cases[] = {
      {"empty object", "{}", DeferredToolsMode::Recommended},
      {"custom list", R"({"enabled":true,"toolNames":["browser"]})", DeferredToolsMode::Custom},
      {"legacy off", R"({"enabled":false})", DeferredToolsMode::Disabled},
      {"default names in another order", R"({"toolNames":)" + ov::json::dump(ov::json::Value(reversed)) + "}",
       DeferredToolsMode::Recommended},
      {"default names plus one",
       R"({"toolNames":["acp_spawn","browser","get_weather","image","issue_report","knowledge_recall",)"
       R"("list_settings_backups","mac_control","pdf","restore_settings_backup","team","extra"]})",
       DeferredToolsMode::Custom},
      {"empty list", R"({"toolNames":[]})", DeferredToolsMode::Custom},
      {"mode wins", R"({"mode":"disabled","enabled":true})", DeferredToolsMode::Disabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read<DeferredToolsConfig>(c.text).effective_mode(), c.mode);
  }
  EXPECT_EQ(DeferredToolsConfig::section_default().mode, DeferredToolsMode::Recommended);
  EXPECT_EQ(ov::json::dump(written(read<DeferredToolsConfig>("{}"))).substr(0, 26), R"({"enabled":true,"toolNames)");
}

TEST(AsyncTools, MachineDerivedDefaults) {
  struct Case {
    std::optional<std::size_t> processors;
    std::size_t global;
    std::size_t per_session;
  };
  const Case cases[] = {{2, 4, 3}, {8, 6, 4}, {32, 16, 12}, {64, 16, 12}, {0, 4, 3}, {std::nullopt, 8, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processors ? std::to_string(*c.processors) : "unknown");
    EXPECT_EQ(default_max_concurrent_jobs(c.processors), c.global);
    EXPECT_EQ(default_max_concurrent_jobs_per_session(c.processors), c.per_session);
  }
  // A record read without the keys takes this machine's values; present keys, 0 included, stay.
  const auto processors = available_processors();
  const auto absent = read<AsyncToolsConfig>("{}");
  EXPECT_EQ(absent.max_concurrent_jobs, default_max_concurrent_jobs(processors));
  EXPECT_EQ(absent.max_concurrent_jobs_per_session, default_max_concurrent_jobs_per_session(processors));
  const auto present = read<AsyncToolsConfig>(R"({"maxConcurrentJobs":0,"maxConcurrentJobsPerSession":40})");
  EXPECT_EQ(present.max_concurrent_jobs, 0u);
  EXPECT_EQ(present.max_concurrent_jobs_per_session, 40u);
}

TEST(AsyncTools, ControlGroupQuotaLimitsTheProcessors) {
  ov::testing::TempDir root;
  root.write("app.slice/cpu.max", "150000 100000\n");       // 1.5 processors: 2
  root.write("app.slice/job/cpu.max", "max 100000\n");      // no quota of its own
  root.write("free.slice/cpu.max", "max 100000\n");
  root.write("bad.slice/cpu.max", "lots 0\n");
  root.write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n");
  root.write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  root.write("cpu,cpuacct/docker/cpu.cfs_quota_us", "-1\n");
  root.write("cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n");
  root.write("cpu,cpuacct/open/cpu.cfs_quota_us", "-1\n");
  root.write("cpu,cpuacct/open/cpu.cfs_period_us", "100000\n");
  struct Case {
    const char* groups;
    std::optional<std::size_t> limit;
  };
  const Case cases[] = {
      {"0::/app.slice/job\n", 2},                                // an ancestor's quota counts
      {"0::/free.slice\n", std::nullopt},                        // "max" is no quota
      {"0::/bad.slice\n", std::nullopt},                         // unreadable quota
      {"0::/missing\n", std::nullopt},
      {"4:memory:/x\n3:cpu,cpuacct:/docker/abc\n0::/\n", 3},   // v1 cfs quota, rounded up
      {"3:cpu,cpuacct:/open\n", std::nullopt},                   // -1 is no quota
      {"3:cpu,cpuacct:/docker/abc\n0::/app.slice\n", 2},        // the smaller of both
      {"not a cgroup file", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    EXPECT_EQ(cgroup_cpu_limit(c.groups, root.path()), c.limit);
  }
}

TEST(AsyncTools, EffectiveValues) {
  AsyncToolsConfig c;
  c.inline_result_bytes = 0;
  c.output_tail_bytes = 10;
  c.max_queued_jobs = 0;
  c.wakeup_max_delay_secs = 5;
  c.max_retry_attempts = 50;
  EXPECT_EQ(c.effective_inline_result_bytes(), 4096u);
  EXPECT_EQ(c.effective_output_tail_bytes(), 256u);
  EXPECT_EQ(c.effective_max_queued_jobs(), 1u);
  EXPECT_EQ(c.effective_wakeup_max_delay_secs(), 10u);
  EXPECT_EQ(c.effective_max_retry_attempts(), 10u);
  c.output_tail_bytes = 1u << 30;
  c.max_queued_jobs = 10000;
  c.wakeup_max_delay_secs = 10'000'000;
  EXPECT_EQ(c.effective_output_tail_bytes(), 1048576u);
  EXPECT_EQ(c.effective_max_queued_jobs(), 4096u);
  EXPECT_EQ(c.effective_wakeup_max_delay_secs(), 604800u);
}

TEST(AsyncTools, JobStatusWait) {
  struct Case {
    const char* name;
    std::uint64_t max_job_secs;
    std::uint64_t max_wait_secs;
    std::optional<std::chrono::milliseconds> requested;
    std::chrono::seconds expected;
  };
  const Case cases[] = {
      {"job limit caps", 60, 7200, std::nullopt, 60s},
      {"status limit when jobs are unlimited", 0, 7200, std::nullopt, 7200s},
      {"zero status limit is one second", 0, 0, std::nullopt, 1s},
      {"caller asks for less", 0, 7200, 1500ms, 2s},
      {"caller asks for nothing", 0, 7200, 0ms, 1s},
      {"caller asks for more", 60, 7200, 3600s, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncToolsConfig config;
    config.max_job_secs = c.max_job_secs;
    config.job_status_max_wait_secs = c.max_wait_secs;
    EXPECT_EQ(config.job_status_wait(c.requested), c.expected);
  }
}

TEST(FilesystemLimits, EffectiveLimitsClampEachValue) {
  FilesystemConfig stored;
  stored.max_text_edit_mb = 20;  // above the preview limit of 5
  EXPECT_EQ(effective_file_limits(stored).text_edit_mb, 5u);

  const auto odd = read<FilesystemConfig>(
      R"({"maxChatAttachmentMb":0,"maxWorkspaceUploadMb":9999,"maxTextPreviewMb":80,"maxTextEditMb":30,)"
      R"("maxDocumentPreviewMb":4,"maxArtifactImportMb":101})");
  EXPECT_EQ(odd.max_text_edit_mb, 30u);  // stored as written
  EXPECT_EQ(effective_file_limits(odd), (EffectiveFileLimits{.chat_attachment_mb = 1,
                                                             .workspace_upload_mb = 512,
                                                             .text_preview_mb = 50,
                                                             .text_edit_mb = 20,
                                                             .document_preview_mb = 5,
                                                             .artifact_import_mb = 100}));
  EXPECT_EQ(effective_file_limits(odd).text_edit_bytes(), 20u * 1024 * 1024);
}

}  // namespace
}  // namespace ov::core
