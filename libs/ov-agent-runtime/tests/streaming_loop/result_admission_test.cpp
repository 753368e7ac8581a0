// Tool-result admission: the bounded model text and views at their edges, and the occurrence
// rows a persistent turn writes into a real sessions.db (or, for every kind of turn that must
// not store anything, does not write).
#include "ov/agent_runtime/streaming_loop/result_admission.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_engine/coordinator_test_support.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

using nlohmann::json;

std::vector<std::string> admission_view_names(const std::vector<ResultView>& views) {
  std::vector<std::string> out;
  for (const ResultView& v : views) out.push_back(v.name);
  return out;
}

TEST(ResultAdmissionText, BoundedPreviewKeepsHeadAndTailAndSaysWhatWasLeftOut) {
  const std::string text = std::string(11'468, 'h') + std::string(3'616, 'm') + std::string(4'916, 't');
  const std::string persistent = bounded_result_preview(text, kAdmittedResultBudget, "lost", "payload_lost");
  EXPECT_EQ(persistent, std::string(11'468, 'h') + "\n\n[\u2026 3616 effective bytes omitted \u2026]\n\n" +
                            std::string(4'916, 't') +
                            "\n\n[tool result omitted; effective_bytes=20000; availability=lost; reason=payload_lost]");
  EXPECT_TRUE(bounded_result_preview(text, kAdmittedResultBudget, "lost", std::nullopt)
                  .ends_with("effective_bytes=20000; availability=lost]"));
  EXPECT_EQ(bounded_result_preview("short", 16, "lost", "x"), "short");

  // A two-byte character across the head's end is left out of the head, not split; one
  // across the tail's start is left out of the tail.
  const std::string straddling = std::string(6, 'a') + "\xC3\xA9" + std::string(10, 'b') + "\xC3\xA9" + "cc";
  const std::string cut = bounded_result_preview(straddling, 10, "lost", std::nullopt);
  EXPECT_TRUE(cut.starts_with(std::string(6, 'a') + "\n\n[")) << cut;
  EXPECT_NE(cut.find("\n\ncc\n\n[tool result omitted; effective_bytes=22"), std::string::npos) << cut;
  EXPECT_NE(cut.find("[\u2026 14 effective bytes omitted \u2026]"), std::string::npos) << cut;
}

TEST(ResultAdmissionText, ViewsRunFromTheSmallestPreviewToTheExactText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> views;
  };
  const std::vector<std::string> previews = {"preview_2048", "preview_4096", "preview_8192", "preview_16384"};
  std::vector<std::string> with_full = previews;
  with_full.push_back("full_exact");
  const Case cases[] = {
      {"2,048 bytes", std::string(2048, 'x'), {"full_exact"}},
      {"2,049 bytes: every preview is longer than the text", std::string(2049, 'x'), {"full_exact"}},
      {"60,000 bytes", std::string(60'000, 'x'), with_full},
      {"100,000 bytes", std::string(100'000, 'x'), previews},
      {"an image marker at any size", "__IMAGE_FILE__" + std::string(100'000, 'x'), {"full_exact"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ResultView> views = build_result_views(c.text, "lost", std::nullopt);
    EXPECT_EQ(admission_view_names(views), c.views);
    for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(views[i].position, i);
  }
}

class ResultAdmissionTest : public core::chat_engine::testing::CoordinatorTest {
 protected:
  void SetUp() override {
    session_id = new_session();
    turn = open_turn(session_id);
    coordinator = core::chat_engine::StreamCoordinator::from_admission(params_for(turn));
    coordinator->begin_attempt("fake", "model", "openai_chat");
  }

  ResultAdmissionContext context() {
    return {.session_db = db, .session_id = session_id, .turn_id = turn.turn_id, .sink = coordinator.get()};
  }
  static ToolResultAdmissionRequest request(std::string call_id, std::string text, std::uint32_t round = 0) {
    return {.call_id = std::move(call_id), .tool_name = "read", .text = std::move(text), .round = round};
  }

  // "call|group|role|readback|status|bytes|hook" of each occurrence, and the session's references.
  std::vector<std::string> occurrences() {
    auto r = db->acquire_reader();
    SQLite::Statement st(r.db(),
                         "SELECT call_id || '|' || group_id || '|' || delivery_role || '|' || readback_policy || '|' || "
                         "execution_status || '|' || effective_bytes || '|' || tool_hook_state || '|' || "
                         "capture_status FROM tool_result_occurrences ORDER BY rowid");
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }
  int references() {
    auto r = db->acquire_reader();
    SQLite::Statement st(r.db(), "SELECT COUNT(*) FROM session_result_refs WHERE session_id = ?1 AND "
                                 "created_from = 'direct' AND result_id IN (SELECT result_id FROM "
                                 "tool_result_occurrences)");
    st.bind(1, session_id);
    st.executeStep();
    return st.getColumn(0).getInt();
  }

  std::string session_id;
  core::chat_engine::testing::OpenTurn turn;
  std::shared_ptr<core::chat_engine::StreamCoordinator> coordinator;
};

TEST_F(ResultAdmissionTest, APersistentTurnStoresOneOccurrencePerResultGroupedByRound) {
  const AdmittedToolResult first = admit_effective_tool_result(context(), request("c1", std::string(20'000, 'a')));
  const AdmittedToolResult second = admit_effective_tool_result(context(), request("c2", "Tool error: gone"));
  const AdmittedToolResult next_round = admit_effective_tool_result(context(), request("c1", "again", 1));

  EXPECT_TRUE(first.result_id.starts_with("tr_"));
  EXPECT_EQ(first.result_id.size(), 35u);
  EXPECT_EQ(first.availability, "lost");
  EXPECT_TRUE(first.model_text.ends_with("effective_bytes=20000; availability=lost; reason=payload_lost]"));
  EXPECT_EQ(first.candidates.size(), 5u);  // four previews and the exact text
  EXPECT_EQ(first.candidates.back(), std::string(20'000, 'a'));
  EXPECT_EQ(tool_result_metadata(first, json("plain")),
            json({{"toolMetadata", "plain"}, {"resultStore", {{"availability", "lost"}, {"resultId", nullptr}}}}));

  const std::string group = tool_result_group_id(turn.run_id, 1, 0);
  const std::vector<std::string> expected = {
      "c1|" + group + "|provider_tool_result|none|success|20000|not_configured|payload_lost",
      // The status follows the request's error flag, which the round loop sets.
      "c2|" + group + "|provider_tool_result|none|success|16|not_configured|payload_lost",
      "c1|" + tool_result_group_id(turn.run_id, 1, 1) + "|provider_tool_result|none|success|5|not_configured|payload_lost",
  };
  EXPECT_EQ(occurrences(), expected);
  EXPECT_NE(group, tool_result_group_id(turn.run_id, 1, 1));
  // No payload object was stored, and a reference needs a ready one.
  EXPECT_EQ(references(), 0);
  EXPECT_TRUE(second.model_text == "Tool error: gone");
  EXPECT_EQ(next_round.candidates, std::vector<std::string>{"again"});
}

TEST_F(ResultAdmissionTest, AFailedCallAndAHookRunAreRecordedAsSuch) {
  ToolResultAdmissionRequest failed = request("c1", "Tool error: boom");
  failed.is_error = true;
  failed.hook_attempt_id = "hook-7";
  admit_effective_tool_result(context(), failed);
  EXPECT_EQ(occurrences(), std::vector<std::string>{"c1|" + tool_result_group_id(turn.run_id, 1, 0) +
                                                    "|provider_tool_result|none|error|16|completed|payload_lost"});
}

TEST_F(ResultAdmissionTest, TurnsThatMustNotStoreWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(ResultAdmissionContext&)> change;
  };
  const Case cases[] = {
      {"incognito turn", [](ResultAdmissionContext& c) { c.incognito = true; }},
      {"forced ephemeral", [](ResultAdmissionContext& c) { c.ephemeral = true; }},
      {"no durability sink", [](ResultAdmissionContext& c) { c.sink = nullptr; }},
      {"no session", [](ResultAdmissionContext& c) { c.session_id.reset(); }},
      {"no turn", [](ResultAdmissionContext& c) { c.turn_id.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultAdmissionContext ctx = context();
    c.change(ctx);
    const AdmittedToolResult r = admit_effective_tool_result(ctx, request("c1", std::string(20'000, 'e')));
    EXPECT_TRUE(r.result_id.starts_with("ep_"));
    EXPECT_TRUE(r.model_text.ends_with("effective_bytes=20000; availability=lost]")) << "no reason part";
  }
  EXPECT_TRUE(occurrences().empty());
  EXPECT_EQ(references(), 0);
}

TEST_F(ResultAdmissionTest, RefusalsLeaveNothingWritten) {
  {
    auto w = db->lock_writer();
    SQLite::Statement st(w.db(), "UPDATE sessions SET incognito = 1 WHERE id = ?1");
    st.bind(1, session_id);
    st.exec();
  }
  EXPECT_EQ(ov::testing::error_of([&] { admit_effective_tool_result(context(), request("c1", "x")); }),
            "incognito sessions cannot write persistent result metadata");
  ResultAdmissionContext missing = context();
  missing.session_id = "no-such-session";
  EXPECT_EQ(ov::testing::error_of([&] { admit_effective_tool_result(missing, request("c1", "x")); }),
            "session not found: no-such-session");
  EXPECT_TRUE(occurrences().empty());
}

TEST_F(ResultAdmissionTest, AReadOfAStoredResultIsRecordedAsItsView) {
  const AdmittedToolResult source = admit_effective_tool_result(context(), request("c1", "0123456789"));
  const auto read = [&](std::string call_id, json structured) {
    ToolResultAdmissionRequest r = request(std::move(call_id), "2345");
    r.tool_name = "tool_result_read";
    r.structured = std::move(structured);
    return r;
  };
  const json view = {{"kind", "result_read_view"},
                     {"sourceResultId", source.result_id},
                     {"startByte", 2},
                     {"endByte", 6},
                     {"direction", "forward"}};
  admit_effective_tool_result(context(), read("c2", view));
  json sideways = view;
  sideways["direction"] = "sideways";
  admit_effective_tool_result(context(), read("c3", sideways));
  const std::vector<std::string> rows = occurrences();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[1].find("|read_view|source_only|"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("|provider_tool_result|none|"), std::string::npos) << rows[2];

  json backwards = view;
  backwards["startByte"] = 6;
  backwards["endByte"] = 2;
  EXPECT_EQ(ov::testing::error_of([&] { admit_effective_tool_result(context(), read("c4", backwards)); }),
            "view end must not precede view start");
  EXPECT_EQ(occurrences().size(), 3u);
}

}  // namespace
}  // namespace ov::agent_runtime::streaming_loop
