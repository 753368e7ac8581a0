// The smoke turn of a started runtime: wire() and init_runtime in a data directory whose
// configuration names the evaluation program's fake provider on loopback, then a desktop turn
// through the process's turn kernel and the registered executor. init_runtime runs once per
// process, so the turn runs in a child that re-executes this test program, and reports what it
// found on standard error.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/wire.hpp"
#include "ov/core/chat_engine/turn_kernel.hpp"
#include "ov/core/chat_engine/turn_model_chain.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/runtime/init_runtime.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/eval/model_fake/fake_provider.hpp"
#include "ov/eval/model_fake/fake_replies.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime {
namespace {

using json = nlohmann::json;

// The facts the child checks, one per line; every mismatch is written out.
int run_smoke_in_started_runtime() {
  ov::testing::TempDataDir data;
  eval::FakeProvider provider = eval::run_smoke_fake_provider(R"({"status":"done"})");
  const json config = {
      {"providers",
       json::array({{{"id", "fake"},
                     {"name", "Fake provider"},
                     {"apiType", "openai-chat"},
                     {"baseUrl", provider.base_url()},
                     {"apiKey", std::string(eval::kFakeProviderApiKey)},
                     {"enabled", true},
                     {"allowPrivateNetwork", true},
                     {"thinkingStyle", "none"},
                     {"models", json::array({{{"id", std::string(eval::kFakeProviderModelId)},
                                              {"name", std::string(eval::kFakeProviderModelId)}}})}}})},
      {"activeModel", {{"providerId", "fake"}, {"modelId", std::string(eval::kFakeProviderModelId)}}}};
  std::ofstream(data.path() / "config.json") << config.dump();
  core::detail::reset_config_state_for_testing();

  wire();
  core::init_runtime("test");
  const std::shared_ptr<core::session::SessionDB> db = core::session::session_db();
  if (!db) {
    std::fprintf(stderr, "no session database after start-up\n");
    return 1;
  }

  // The desktop surface's part, then the kernel's.
  const std::string sid = core::session::create_session(*db, "ov-main").id;
  core::session::NewQueuedTurnUserMessage queued;
  queued.request_id = "req-smoke";
  queued.session_id = sid;
  queued.message = "Run the OV-GL-001 smoke.";
  auto admitted_message = core::session::admit_turn_user_message(*db, queued, "turn-smoke");
  core::session::ActiveTurnGuard running = core::session::claim_active_turn(
      sid, {.source = core::ChatSource::Desktop, .owner_id = "surface", .turn_id = "turn-smoke"});
  core::chat_engine::ChatSubmission submission;
  submission.session_id = sid;
  submission.agent_id = "ov-main";
  submission.turn_id = "turn-smoke";
  submission.message = queued.message;
  submission.model_selection = core::chat_engine::ConfiguredModelSelection{};
  core::chat_engine::TurnRequest request = core::chat_engine::build_turn_request(
      std::move(submission), core::chat_engine::lease_provider_credentials(), core::ChatSource::Desktop);
  request.db = db;
  request.interactive_lease = running.claim_id();
  core::chat_engine::InteractiveAdmission proof;
  proof.session_id = sid;
  proof.turn_id = "turn-smoke";
  proof.message.role = core::session::MessageRole::User;
  proof.message.content = queued.message;
  request.interactive_admission = std::move(proof);

  core::chat_engine::TurnKernel kernel;
  std::string reply;
  try {
    reply = kernel.run_admitted(kernel.admit(std::move(request))).response;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "turn failed: %s\n", e.what());
    return 1;
  }

  std::vector<std::string> problems;
  const auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
    if (got != want) problems.push_back(what + ": got '" + got + "', want '" + want + "'");
  };
  auto reader = db->acquire_reader();
  const auto one = [&](const std::string& sql) {
    SQLite::Statement st(reader.db(), sql);
    st.bind(1, sid);
    return st.executeStep() ? st.getColumn(0).getString() : std::string("no row");
  };
  const std::string smoke = "Fake-provider smoke completed: the artifact, Goal state, and trace were verified.";
  expect("reply", reply, smoke);
  expect("last message", one("SELECT content FROM messages WHERE session_id = ?1 ORDER BY id DESC LIMIT 1"), smoke);
  expect("turn status", one("SELECT status FROM chat_turns WHERE session_id = ?1"), "completed");
  expect("requests", one("SELECT count(*) FROM request_projection_plans WHERE session_id = ?1"), "9");
  // No file tool is registered yet ("read" is unknown) and nobody can approve an edit ("write").
  expect("tool results", one("SELECT count(*) FROM messages WHERE session_id = ?1 AND role = 'tool' AND "
                             "(tool_result LIKE 'Tool error: Unknown tool: %' OR tool_result LIKE "
                             "'Tool error: Tool ''write'' execution blocked: approval check failed%')"),
         "9");
  expect("first tool result",
         one("SELECT tool_result FROM messages WHERE session_id = ?1 AND role = 'tool' ORDER BY id LIMIT 1"),
         "Tool error: Unknown tool: read");
  expect("usage rows", one("SELECT count(*) FROM model_usage_events WHERE session_id = ?1 AND operation = 'chat'"),
         "1");
  const std::string metadata =
      one("SELECT metadata FROM model_usage_events WHERE session_id = ?1 AND operation = 'chat'");
  if (!json::parse(metadata, nullptr, false).contains("tokenAccounting")) problems.push_back("metadata: " + metadata);
  for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
  if (!problems.empty()) return 1;
  std::fprintf(stderr, "smoke turn verified\n");
  return 0;
}

TEST(RuntimeSmoke, TheSmokeTurnOfAStartedRuntimeIsCommittedWithItsToolResultsAndUsage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(run_smoke_in_started_runtime()), ::testing::ExitedWithCode(0), "smoke turn verified");
}

}  // namespace
}  // namespace ov::agent_runtime
