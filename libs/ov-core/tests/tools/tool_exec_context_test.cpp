#include "ov/core/tools/tool_exec_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::tools {
namespace {

TEST(WorkflowVisibility, OnlyASessionWithWorkflowModeOnMayRunTheWorkflowTool) {
  ov::testing::TempDataDir dir;
  std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir.path() / "sessions.db");
  const session::SessionMeta off = session::create_session(*db, "ov-main");
  const session::SessionMeta on = session::create_session(*db, "ov-main");
  session::set_session_workflow_mode(*db, on.id, session::WorkflowMode::On);

  const std::string off_text =
      "Workflow Mode is off for this session. Use `/workflow on` or the GUI toggle before calling workflow.";
  struct Case {
    const char* label;
    std::optional<std::string> session_id;
    bool incognito;
    bool with_store;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"no session", std::nullopt, false, true, "workflow requires an active session with Workflow Mode enabled."},
      {"incognito", on.id, true, true,
       "workflow is disabled for incognito sessions because workflow runs are durable."},
      {"no session store", on.id, false, false, "workflow cannot execute because Session DB is unavailable."},
      {"mode off", off.id, false, true, off_text},
      {"unknown session", std::string("missing"), false, true, off_text},
      {"mode on", on.id, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolExecContext context;
    context.session_id = c.session_id;
    context.incognito = c.incognito;
    if (c.with_store) context.session_db = db;
    EXPECT_EQ(context.workflow_visibility_error("workflow"), c.error);
    EXPECT_EQ(context.workflow_visibility_error("read"), std::nullopt) << "other tools always pass";
  }
}

TEST(RuntimeTimeoutOverride, RecordsByPolicyAndALaterRecordReplacesTheFirst) {
  ov::testing::TempDataDir dir;
  ov::core::detail::reset_config_state_for_testing();
  ToolExecContext context;
  context.record_runtime_timeout_override("exec", "timeout", 900, 600, 600, false, "capped by the user limit");
  context.record_runtime_timeout_override("exec", "timeout", 30, 30, std::nullopt, false, "within limits");
  const std::optional<nlohmann::json> warned = context.cells->take_result_metadata();
  ASSERT_TRUE(warned.has_value()) << "the default policy is warn: always recorded";
  EXPECT_EQ(*warned, (nlohmann::json{{"kind", "runtime_timeout_override"},
                                     {"tool", "exec"},
                                     {"parameter", "timeout"},
                                     {"requestedSecs", 30},
                                     {"effectiveSecs", 30},
                                     {"userLimitSecs", nullptr},
                                     {"ignored", false},
                                     {"reason", "within limits"},
                                     {"policy", "warn"}}));

  ov::core::mutate_config("test", "timeout_policy", [](AppConfig& config) {
    config.timeout_policy.model_runtime_overrides = ModelRuntimeOverridePolicy::Allow;
  });
  context.record_runtime_timeout_override("exec", "timeout", 900, 900, std::nullopt, false, "allowed");
  EXPECT_FALSE(context.cells->take_result_metadata().has_value()) << "allow records nothing";
  context.record_runtime_timeout_override("subagent", "timeout_secs", 900, 0, std::nullopt, true, "ignored");
  const std::optional<nlohmann::json> ignored = context.cells->take_result_metadata();
  ASSERT_TRUE(ignored.has_value()) << "an ignored override is recorded even under allow";
  EXPECT_EQ((*ignored)["policy"], "allow");
  EXPECT_EQ((*ignored)["ignored"], true);
  ov::core::detail::reset_config_state_for_testing();
}

}  // namespace
}  // namespace ov::core::tools
