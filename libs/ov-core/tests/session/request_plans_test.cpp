#include "ov/core/session/request_plans.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/core/session/result_refs.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"
#include "session/session_test_support.hpp"

namespace ov::core::session {
namespace {

using ov::testing::error_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kGuard(64, 'a');
const std::string kReplacement(64, 'B');

DurableProjectionItem projection_item(std::string key, std::uint64_t ordinal, std::string action,
                                      std::optional<std::string> result_id = std::nullopt) {
  return {std::move(key), std::move(result_id), ordinal, std::move(action), kGuard, kReplacement};
}

class RequestPlansTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  std::string sid = create_session(*db, "ov-main").id;

  PreparedRequestPlan prepared(std::string plan_id = "plan-1") {
    PreparedRequestPlan p;
    p.plan.request_plan_id = std::move(plan_id);
    p.plan.session_id = sid;
    p.plan.branch_id = sid;
    p.plan.run_id = "run-1";
    p.plan.request_role = "side_query";
    p.plan.cache_identity_hash = "cache-hash";
    p.plan.provider_id = "prov";
    p.plan.model_id = "model";
    p.plan.request_shape = "chat_completions";
    p.plan.final_capacity_count_json = R"({"tokens":10})";
    p.plan.prepared_body_fingerprint = std::string(64, 'c');
    p.plan.endpoint_kind = "chat";
    p.plan.content_type = "application/json";
    p.body = R"({"model":"m","messages":[]})";
    return p;
  }
  std::int64_t count(const std::string& sql) {
    auto w = db->lock_writer();
    return test::count(w.db(), sql);
  }
  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
  void reference(const std::string& result_id) {
    auto w = db->lock_writer();
    test::add_ready_result(w.db(), result_id);
    SessionResultRef ref;
    ref.ref_id = "rr-" + result_id;
    ref.result_id = result_id;
    insert_session_result_ref(w.db(), sid, ref, "t");
  }
  // Rows of the projection and plan tables, to show that a refusal wrote nothing.
  std::int64_t stored_rows() {
    return count("SELECT (SELECT COUNT(*) FROM request_projection_plans) + "
                 "(SELECT COUNT(*) FROM context_projection_epochs) + (SELECT COUNT(*) FROM context_projection_items) + "
                 "(SELECT last_request_sequence FROM session_projection_versions WHERE session_id = '" + sid + "')");
  }
};

TEST_F(RequestPlansTest, APlanWithoutItemsIsTheOnlyChange) {
  exec("UPDATE sessions SET context_revision = 3 WHERE id = '" + sid + "'");
  const PersistedRequestPlan stored = persist_prepared_request_plan(*db, prepared());
  EXPECT_EQ(stored.plan.state, "context_committed");
  EXPECT_EQ(stored.plan.request_sequence, 1);
  EXPECT_EQ(stored.plan.expected_context_revision, 3);
  EXPECT_EQ(stored.plan.projection_epoch_id, std::nullopt);
  EXPECT_EQ(stored.plan.policy_fingerprint,
            audit_fingerprint("request-projection-policy-v1", "request-projection-policy-v1"));
  EXPECT_EQ(stored.plan.counter_profile, "final-capacity-count-v1");
  EXPECT_EQ(stored.body_storage, ExactBodyStorage::Persistent);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_projection_epochs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_projection_items"), 0);
  // The next plan takes the next request sequence.
  EXPECT_EQ(persist_prepared_request_plan(*db, prepared("plan-2")).plan.request_sequence, 2);
}

TEST_F(RequestPlansTest, ItemsMakeOneRequestLocalEpochWithItsRowsInOrdinalOrder) {
  reference("res-5");
  PreparedRequestPlan p = prepared();
  p.tool_loop_counter = 2;
  p.items = {projection_item("k7", 7, "tier0_omit"), projection_item("k3", 3, "tier2_soft"),
             projection_item("k5", 5, "tier0_omit", "res-5")};
  const PersistedRequestPlan stored = persist_prepared_request_plan(*db, p);
  ASSERT_TRUE(stored.plan.projection_epoch_id.has_value());
  EXPECT_EQ(stored.plan.projection_epoch_id->size(), 36u);

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : p.items) items.push_back(item);
  EXPECT_EQ(ov::json::dump(items.at(0)),
            R"({"projectionItemKey":"k7","resultId":null,"stableOrdinal":7,"action":"tier0_omit","sourceGuard":")" +
                kGuard + R"(","replacementFingerprint":")" + kReplacement + R"("})");
  {
    auto w = db->lock_writer();
    SQLite::Statement epoch(w.db(),
                            "SELECT scope, owner_request_plan_id, branch_id, trigger, max_tier, "
                            "earliest_changed_item_key, action_digest, state, policy_fingerprint, counter_profile "
                            "FROM context_projection_epochs WHERE epoch_id = ?1");
    epoch.bind(1, *stored.plan.projection_epoch_id);
    ASSERT_TRUE(epoch.executeStep());
    EXPECT_EQ(epoch.getColumn(0).getString(), "request_local");
    EXPECT_EQ(epoch.getColumn(1).getString(), "plan-1");
    EXPECT_EQ(epoch.getColumn(2).getString(), sid);
    EXPECT_EQ(epoch.getColumn(3).getString(), "tool_loop");
    EXPECT_EQ(epoch.getColumn(4).getInt(), 2);
    EXPECT_EQ(epoch.getColumn(5).getString(), "k3");
    EXPECT_EQ(epoch.getColumn(6).getString(), audit_fingerprint("request-projection-actions-v1", ov::json::dump(items)));
    EXPECT_EQ(epoch.getColumn(7).getString(), "active");
    EXPECT_EQ(epoch.getColumn(8).getString(), stored.plan.policy_fingerprint);
    EXPECT_EQ(epoch.getColumn(9).getString(), "final-capacity-count-v1");

    SQLite::Statement rows(w.db(),
                           "SELECT projection_item_key, replayability, source_plan_id, target_variant, "
                           "renderer_profile FROM context_projection_items ORDER BY rowid");
    std::vector<std::string> got;
    while (rows.executeStep()) {
      got.push_back(rows.getColumn(0).getString() + "|" + rows.getColumn(1).getString() + "|" +
                    (rows.getColumn(2).isNull() ? "NULL" : rows.getColumn(2).getString()) + "|" +
                    rows.getColumn(3).getString() + "|" + rows.getColumn(4).getString());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"k3|exact_plan_only|plan-1|tier2_soft|request-projection-v1",
                                             "k5|managed_result|NULL|tier0_omit|request-projection-v1",
                                             "k7|exact_plan_only|plan-1|tier0_omit|request-projection-v1"}));
  }

  // Only tier-0 actions on the first request of a turn: max tier 0, trigger turn_start.
  PreparedRequestPlan first = prepared("plan-2");
  first.items = {projection_item("a", 1, "tier0_omit")};
  const PersistedRequestPlan second = persist_prepared_request_plan(*db, first);
  EXPECT_EQ(count("SELECT max_tier * 10 + (trigger = 'turn_start') FROM context_projection_epochs WHERE epoch_id = '" +
                  *second.plan.projection_epoch_id + "'"),
            1);
}

TEST_F(RequestPlansTest, RefusalsWriteNothing) {
  const std::string incognito = create_session(*db, "ov-main").id;
  exec("UPDATE sessions SET incognito = 1 WHERE id = '" + incognito + "'");
  struct Case {
    const char* name;
    std::function<void(PreparedRequestPlan&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"incognito session", [&](PreparedRequestPlan& p) { p.plan.session_id = incognito; },
       "incognito sessions cannot write durable projection state"},
      {"missing session", [](PreparedRequestPlan& p) { p.plan.session_id = "gone"; }, "session not found: gone"},
      {"blank session id", [](PreparedRequestPlan& p) { p.plan.session_id = " "; }, "session_id cannot be empty"},
      {"plan id of 513 bytes", [](PreparedRequestPlan& p) { p.plan.request_plan_id = std::string(513, 'p'); },
       "owner_id must contain 1..=512 non-NUL UTF-8 bytes"},
      {"body that is not JSON", [](PreparedRequestPlan& p) { p.body = "{"; },
       "exact Provider request is not valid JSON"},
      {"body with a credential", [](PreparedRequestPlan& p) { p.body = R"({"API-Key":"sk"})"; },
       "exact Provider request JSON contains a transport credential field"},
      {"shared ordinal",
       [](PreparedRequestPlan& p) { p.items = {projection_item("a", 1, "tier0_omit"), projection_item("b", 1, "tier0_omit")}; },
       "projection items require unique keys and stable ordinals"},
      {"shared key",
       [](PreparedRequestPlan& p) { p.items = {projection_item("a", 1, "tier0_omit"), projection_item("a", 2, "tier0_omit")}; },
       "projection items require unique keys and stable ordinals"},
      {"unknown action", [](PreparedRequestPlan& p) { p.items = {projection_item("a", 1, "tier1_trim")}; },
       "unknown durable projection action: tier1_trim"},
      {"guard of 31 digits",
       [](PreparedRequestPlan& p) {
         p.items = {projection_item("a", 1, "tier0_omit")};
         p.items[0].source_guard = std::string(31, 'a');
       },
       "source_guard must be a 32-128 character hexadecimal keyed fingerprint"},
      {"guard with a g",
       [](PreparedRequestPlan& p) {
         p.items = {projection_item("a", 1, "tier0_omit")};
         p.items[0].source_guard = std::string(63, 'a') + "g";
       },
       "source_guard must be a 32-128 character hexadecimal keyed fingerprint"},
      {"unreferenced result",
       [](PreparedRequestPlan& p) { p.items = {projection_item("a", 1, "tier0_omit", "res-x")}; },
       "projection result is not authorized for epoch session: res-x"},
      {"ordinal beyond SQLite",
       [](PreparedRequestPlan& p) { p.items = {projection_item("a", 9223372036854775808ULL, "tier0_omit")}; },
       "stable_ordinal exceeds SQLite integer range"},
      {"bad plan record", [](PreparedRequestPlan& p) { p.plan.prepared_body_fingerprint = "xyz"; },
       "prepared_body_fingerprint must be a 32-128 character hexadecimal keyed fingerprint"},
  };
  const std::int64_t before = stored_rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedRequestPlan p = prepared();
    c.change(p);
    const std::string error = error_of([&] { persist_prepared_request_plan(*db, p); });
    // A body that is not JSON carries the parser's error as its cause.
    if (c.error.ends_with("not valid JSON")) {
      EXPECT_THAT(error, StartsWith(c.error + ": "));
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(stored_rows(), before);
  }
}

TEST_F(RequestPlansTest, OnlyBodiesUpTo64MiBAreJsonChecked) {
  // One byte more than the limit is not looked at: invalid JSON passes, as too large.
  PreparedRequestPlan big = prepared();
  big.body.assign(kMaxCheckedExactBodyBytes + 1, 'x');
  const PersistedRequestPlan stored = persist_prepared_request_plan(*db, big);
  EXPECT_EQ(stored.body_storage, ExactBodyStorage::TooLarge);
  EXPECT_EQ(stored.body_bytes, kMaxCheckedExactBodyBytes + 1);

  // At the limit it is checked: the same bytes are refused, a JSON object of that size passes.
  PreparedRequestPlan at_limit = prepared("plan-2");
  at_limit.body.assign(kMaxCheckedExactBodyBytes, 'x');
  EXPECT_THAT(error_of([&] { persist_prepared_request_plan(*db, at_limit); }),
              StartsWith("exact Provider request is not valid JSON"));
  const std::string head = R"({"pad":")";
  at_limit.body = head + std::string(kMaxCheckedExactBodyBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.body.size(), kMaxCheckedExactBodyBytes);
  // A side query may run beside another; the first plan is still prepared.
  EXPECT_EQ(persist_prepared_request_plan(*db, at_limit).body_storage, ExactBodyStorage::Persistent);
}

TEST_F(RequestPlansTest, ExactBodiesMustBeNonEmptyObjectsWithoutCredentials) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"", "exact Provider request JSON cannot be empty"},
      {"[1]", "exact Provider request JSON must be an object"},
      {"nope", "exact Provider request is not valid JSON"},
      {R"({"Authorization":"x"})", "exact Provider request JSON contains a transport credential field"},
      {R"({"api_key":"x"})", "exact Provider request JSON contains a transport credential field"},
      {R"({"OAuth-Token":"x"})", "exact Provider request JSON contains a transport credential field"},
      {R"({"bearer_token":"x"})", "exact Provider request JSON contains a transport credential field"},
      {R"({"access_token":"x"})", "exact Provider request JSON contains a transport credential field"},
      {R"({"headers":{"authorization":"nested keys are the provider's own"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_THAT(error_of([&] { check_exact_provider_request(c.body); }), StartsWith(c.error));
  }
}

TEST_F(RequestPlansTest, AStaleVersionIsRefused) {
  PreparedRequestPlan p = prepared();
  p.items = {projection_item("a", 1, "tier0_omit")};
  {
    auto w = db->lock_writer();
    RequestPlanRecord plan = p.plan;
    plan.expected_context_revision = 5;
    EXPECT_THAT(error_of([&] { ensure_request_projection_version_current(w.db(), plan); }),
                StartsWith("stale request projection version: expected "));
  }
  // The stored plan records the version it was prepared against.
  exec("UPDATE sessions SET context_revision = 1 WHERE id = '" + sid + "'");
  EXPECT_EQ(persist_prepared_request_plan(*db, p).plan.expected_context_revision, 1);
}

TEST_F(RequestPlansTest, CompactionRecoveryIsRecordedWithThePlan) {
  PreparedRequestPlan p = prepared();
  p.compaction_recovery = true;
  persist_prepared_request_plan(*db, p);
  const std::optional<Tier3Requirement> requirement = load_tier3_recovery_state(*db, sid);
  ASSERT_TRUE(requirement.has_value());
  EXPECT_EQ(requirement->kind, Tier3RequirementKind::CapacityProjection);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_context_compaction_recovery WHERE source_request_plan_id = 'plan-1'"),
            1);
}

}  // namespace
}  // namespace ov::core::session
