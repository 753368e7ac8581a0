#include "ov/core/memory/memory_runtimes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

class SessionMemoryPolicyTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir / "sessions.db");

  void exec(const std::string& sql) {
    auto w = db->lock_writer();
    w.db().exec(sql);
  }
};

TEST_F(SessionMemoryPolicyTest, RowOverAgentDefaults) {
  struct Case {
    const char* name;
    std::optional<std::pair<const char*, const char*>> row;  // use, contribute
    SessionMemoryPolicy expected;
  };
  const Case cases[] = {
      {"no row", std::nullopt, {true, true}},
      {"inherit", std::pair{"inherit", "inherit"}, {true, true}},
      {"deny use", std::pair{"deny", "allow"}, {false, true}},
      {"deny contribution", std::pair{"allow", "deny"}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = session::create_session(*db, "ov-main").id;
    if (c.row) {
      exec("INSERT INTO session_memory_policy(session_id, use_memories, contribute_to_memories, updated_at) VALUES('" +
           id + "', '" + c.row->first + "', '" + c.row->second + "', '2026-01-01T00:00:00Z')");
    }
    EXPECT_EQ(resolve_session_memory_policy(*db, id), c.expected);
  }
  EXPECT_EQ(resolve_session_memory_policy(*db, "no-such-session"), (SessionMemoryPolicy{false, false}));
}

TEST_F(SessionMemoryPolicyTest, RecallScopesFollowTheSessionsProject) {
  const std::string plain = session::create_session(*db, "ov-main").id;
  const std::string in_project = session::create_session(*db, "ov-main").id;
  exec("UPDATE sessions SET project_id = 'p9' WHERE id = '" + in_project + "'");

  using Scopes = std::vector<MemoryScope>;
  EXPECT_EQ(recall_scopes(in_project, "writer", true, *db),
            (Scopes{{"project", "p9"}, {"agent", "writer"}, {"global", std::nullopt}}));
  EXPECT_EQ(recall_scopes(in_project, "writer", false, *db), (Scopes{{"project", "p9"}, {"agent", "writer"}}));
  EXPECT_EQ(recall_scopes(plain, "writer", true, *db), (Scopes{{"agent", "writer"}, {"global", std::nullopt}}));
  EXPECT_EQ(memory_scope_key({"project", "p9"}), "project:p9");
  EXPECT_EQ(memory_scope_key({"global", std::nullopt}), "global");
}

// A memory store with fixed hits per scope key.
class FixedMemorySearch : public MemorySearch {
 public:
  std::map<std::string, std::vector<MemoryHit>> memories;
  std::vector<std::string> asked;

  std::vector<MemoryHit> search_memories(std::string_view, const MemoryScope& scope, std::size_t) override {
    asked.push_back(memory_scope_key(scope));
    return memories[memory_scope_key(scope)];
  }
  std::vector<ClaimHit> search_claims(std::string_view, const MemoryScope&, std::size_t) override { return {}; }
};

MemoryHit hit(std::int64_t id) {
  MemoryHit h;
  h.id = id;
  h.content = "memory " + std::to_string(id);
  return h;
}

TEST(MemorySearchByScope, ScopesInOrderWithoutDuplicatesUpToTheLimit) {
  auto search = std::make_shared<FixedMemorySearch>();
  search->memories["project:p"] = {hit(1), hit(2)};
  search->memories["agent:a"] = {hit(2), hit(3), hit(4)};
  search->memories["global"] = {hit(5)};
  const std::shared_ptr<MemorySearch> previous = set_memory_search(search);
  const std::vector<MemoryScope> scopes = {{"project", "p"}, {"agent", "a"}, {"global", std::nullopt}};

  std::vector<std::int64_t> ids;
  for (const MemoryHit& h : search_memories_by_scope("q", scopes, 3)) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(search->asked, (std::vector<std::string>{"project:p", "agent:a"})) << "stops once the limit is met";

  ids.clear();
  for (const MemoryHit& h : search_memories_by_scope("q", scopes, 0)) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1})) << "a limit of 0 is taken as 1";

  set_memory_search(nullptr);
  EXPECT_EQ(ov::testing::error_of([&] { search_memories_by_scope("q", scopes, 3); }),
            "Memory store search is not wired");
  set_memory_search(previous);
}

}  // namespace
}  // namespace ov::core
