#include "ov/agent_runtime/streaming_loop/round_preparation.hpp"

#include <gmock/gmock.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/runtime_notes.hpp"
#include "ov/core/evaluation/eval_token_allowance.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using RoundJson = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RoundPreparationTest, OutputReserveFollowsTheEvaluationAllowance) {
  struct Case {
    const char* name;
    std::optional<core::evaluation::EvalTokenAllowance> allowance;
    std::uint32_t reserve;
  };
  const Case cases[] = {
      {"no allowance", std::nullopt, 16384},
      {"1,000 left", core::evaluation::EvalTokenAllowance{10000, 9000}, 1000},
      {"all used", core::evaluation::EvalTokenAllowance{10000, 10000}, 1},
      {"over used", core::evaluation::EvalTokenAllowance{10000, 12000}, 1},
      {"more than the cap left", core::evaluation::EvalTokenAllowance{100000, 0}, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::evaluation::set_eval_token_allowance_source(
        [&](std::string_view session) -> std::optional<core::evaluation::EvalTokenAllowance> {
          return session == "under-eval" ? c.allowance : std::nullopt;
        });
    EXPECT_EQ(round_output_reserve(std::string("under-eval")), c.reserve);
    EXPECT_EQ(round_output_reserve(std::string("other")), 16384u);
    EXPECT_EQ(round_output_reserve(std::nullopt), 16384u);
  }
  core::evaluation::set_eval_token_allowance_source(nullptr);
  EXPECT_EQ(round_output_reserve(std::string("under-eval")), 16384u);
}

TEST(RoundPreparationTest, DeferredToolsAreDroppedWhenToolSearchIsOffered) {
  const std::vector<RoundJson> deferred = {{{"name", "mcp_a"}}};
  const std::vector<RoundJson> with_search_fn = {{{"type", "function"}, {"function", {{"name", "tool_search"}}}}};
  const std::vector<RoundJson> with_search = {{{"name", "tool_search"}}};
  const std::vector<RoundJson> without = {{{"name", "read"}}};
  struct Case {
    const char* name;
    bool active;
    const std::vector<RoundJson>* tools;
    bool empty;
  };
  const Case cases[] = {
      {"active, tool_search by name", true, &with_search, true},
      {"active, tool_search as function", true, &with_search_fn, true},
      {"active, no tool_search", true, &without, false},
      {"inactive", false, &with_search, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_deferred_tools(c.active, *c.tools, deferred).empty(), c.empty);
  }
}

class PrepareRoundTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<core::session::SessionDB> db = core::session::SessionDB::open(dir / "sessions.db");
  std::shared_ptr<core::AssistantAgent> agent;
  TurnPreparation turn;
  TurnRoundState state;
  const std::atomic<bool> cancel{false};
  std::vector<RoundJson> canonical;
  std::vector<RoundJson> request;

  void SetUp() override {
    {
      auto w = db->lock_writer();
      w.db().exec("INSERT INTO sessions (id, created_at, updated_at) VALUES ('round-s', 't', 't')");
      w.db().exec("INSERT INTO tasks (session_id, content, status) VALUES ('round-s', 'ship it', 'pending')");
    }
    core::ProviderConfig provider;
    provider.id = "p";
    provider.name = "p";
    provider.base_url = "http://127.0.0.1:9/v1";
    agent = core::AssistantAgent::new_from_provider(provider, "gpt-4.1");
    agent->bind_session(db, "ov-main", "round-s");
    turn.pieces.base_prompt = "BASE";
    const RoundJson user = {{"role", "user"}, {"content", "hi"}, {"_ov_round", "r0"},
                            {"_ov_subagent_dispatch_ids", {"d1"}}};
    canonical = {user};
    request = {user};
  }
  RoundPreparationInputs inputs() { return {.round = 2, .turn = &turn, .cancel = &cancel}; }
};

TEST_F(PrepareRoundTest, ComposesTheRoundAndStripsInternalKeysFromTheProviderCopy) {
  core::push_runtime_note(*agent, "job finished");
  state.carried_runtime_notes = "earlier note";
  RoundPreparationInputs in = inputs();
  in.final_round_limit = 3;
  RoundPreparation r = prepare_round(*agent, in, state, canonical, request);

  EXPECT_THAT(r.prompt.section_1.value_or(""), HasSubstr("# Tool-Call Limit Reached"));
  EXPECT_THAT(r.prompt.section_1.value_or(""), HasSubstr("# Active Task Tracker Contract"));
  EXPECT_THAT(r.prompt.runtime_context.value_or(""), HasSubstr("(id=1) ship it"));
  EXPECT_THAT(r.prompt.runtime_context.value_or(""), HasSubstr("earlier note\n\njob finished"));
  EXPECT_TRUE(core::take_runtime_notes(*agent).empty());
  EXPECT_FALSE(state.carried_runtime_notes.has_value());
  EXPECT_EQ(r.output_reserve, 16384u);

  ASSERT_EQ(r.provider_history.size(), 1u);
  EXPECT_EQ(r.provider_history[0], (RoundJson{{"role", "user"}, {"content", "hi"}}));
  EXPECT_TRUE(request[0].contains("_ov_subagent_dispatch_ids"));
  EXPECT_TRUE(canonical[0].contains("_ov_round"));

  // A round that is not the final one carries no limit notice.
  RoundPreparation next = prepare_round(*agent, inputs(), state, canonical, request);
  EXPECT_THAT(next.prompt.system_prompt, Not(HasSubstr("Tool-Call Limit")));
}

TEST_F(PrepareRoundTest, AnEvaluationRefusalFailsTheRoundBeforeAnyRequest) {
  core::evaluation::EvaluationContextRegistration registration =
      core::evaluation::register_evaluation_context({.session_id = "round-s"});
  EXPECT_EQ(ov::testing::error_of([&] { prepare_round(*agent, inputs(), state, canonical, request); }),
            "evaluation model admission denied: missing trial");
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
