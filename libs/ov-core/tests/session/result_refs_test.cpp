#include "ov/core/session/result_refs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/error_of.hpp"
#include "ov/testing/temp_dir.hpp"
#include "session/session_test_support.hpp"

namespace ov::core::session {
namespace {

using ov::testing::error_of;

class ResultRefsTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir dir;
  std::shared_ptr<SessionDB> db = SessionDB::open(dir / "sessions.db");
  std::string sid = create_session(*db, "ov-main").id;
};

TEST_F(ResultRefsTest, AReferenceRoundTripsWithAbsentFieldsStoredAsNull) {
  auto w = db->lock_writer();
  test::add_ready_result(w.db(), "res-1");
  ensure_persistent_result_metadata_writable(w.db(), sid);
  SessionResultRef ref;
  ref.ref_id = "rr_1";
  ref.result_id = "res-1";
  ref.created_from = ResultRefCreatedFrom::BackgroundAttach;
  insert_session_result_ref(w.db(), sid, ref, "2024-01-01T00:00:00Z");
  EXPECT_EQ(test::count(w.db(), "SELECT COUNT(*) FROM session_result_refs WHERE message_id IS NULL AND "
                                "provider_block_key IS NULL AND source_plan_id IS NULL AND projection_item_key IS NULL"),
            1);
  SQLite::Statement st(w.db(), std::string(kSessionResultRefColumns) + " FROM session_result_refs");
  ASSERT_TRUE(st.executeStep());
  ref.session_id = sid;
  ref.created_at = "2024-01-01T00:00:00Z";
  EXPECT_EQ(read_session_result_ref_row(st), ref);
}

TEST_F(ResultRefsTest, AnUnknownCreatedFromFailsTheRead) {
  auto w = db->lock_writer();
  // The table's own check would refuse "copy": read it through a statement that yields it.
  SQLite::Statement st(w.db(), "SELECT 'r', 's', 'x', NULL, NULL, NULL, NULL, NULL, 'copy', 't'");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(error_of([&] { read_session_result_ref_row(st); }), "expected ResultRefCreatedFrom, found copy");
}

TEST_F(ResultRefsTest, IncognitoAndMissingSessionsAreRefusedAsErrorsOrVerdicts) {
  const std::string incognito = create_session(*db, "ov-main").id;
  auto w = db->lock_writer();
  w.db().exec("UPDATE sessions SET incognito = 1 WHERE id = '" + incognito + "'");
  struct Case {
    const char* name;
    std::string session_id;
    const char* write_error;
    ModelResultMetadataAccess verdict;
  };
  const Case cases[] = {
      {"stored session", sid, "", {}},
      {"incognito session", incognito, "incognito sessions cannot write persistent result metadata",
       {ResultMetadataDenial::IncognitoSession}},
      {"deleted session", "gone", "session not found: gone", {ResultMetadataDenial::SessionNotFound}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { ensure_persistent_result_metadata_writable(w.db(), c.session_id); }), c.write_error);
    EXPECT_EQ(result_metadata_access(w.db(), c.session_id), c.verdict);
  }
  EXPECT_EQ(to_string(ResultMetadataDenial::SessionNotFound), "session_not_found");
  EXPECT_EQ(to_string(ResultMetadataDenial::InvalidCursor), "invalid_cursor");
  // Only an invalid id is an error of the verdict.
  EXPECT_EQ(error_of([&] { result_metadata_access(w.db(), "  "); }), "session_id cannot be empty");
  EXPECT_EQ(error_of([&] { result_metadata_access(w.db(), std::string(513, 's')); }), "session_id exceeds 512 bytes");
}

}  // namespace
}  // namespace ov::core::session
