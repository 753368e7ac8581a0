#include "ov/core/permission/approval_surface.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/base/process_role.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/testing/child_process.hpp"
#include "ov/testing/log_capture.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::permission {
namespace {

// The classification reads the process-wide session store and process role, both set once
// per process: each scenario runs in a child process of its own.

std::string surface_name(const SurfaceVerdict& verdict) {
  return verdict.available() ? "available" : std::string(unattended_reason_name(*verdict.unattended));
}

void mark_cron(session::SessionDB& db, const std::string& session_id) {
  auto writer = db.lock_writer();
  SQLite::Statement st(writer.db(), "UPDATE sessions SET is_cron = 1 WHERE id = ?1");
  st.bind(1, session_id);
  st.exec();
}

void bind_channel_chat(session::SessionDB& db, const std::string& session_id) {
  auto writer = db.lock_writer();
  SQLite::Statement st(writer.db(),
                       "INSERT INTO channel_conversations (channel_id, account_id, chat_id, session_id, created_at, "
                       "updated_at) VALUES ('im', 'acct', 'chat-1', ?1, 't', 't')");
  st.bind(1, session_id);
  st.exec();
}

// A chain of `depth` sub-agent sessions below `root`; element i is i + 1 levels below.
std::vector<std::string> child_chain(session::SessionDB& db, const std::string& root, int depth) {
  std::vector<std::string> chain;
  std::string parent = root;
  for (int i = 0; i < depth; ++i) {
    parent = session::create_child_session(db, "ov-main", parent).id;
    chain.push_back(parent);
  }
  return chain;
}

TEST(ApprovalSurfaceTest, HeadlessProcessFindsSurfacesThroughChatsGuardsAndClients) {
  ov::testing::TempDataDir data;
  EXPECT_EQ(ov::testing::run_in_child([&]() -> std::string {
              ov::set_process_role("server");
              auto db = session::SessionDB::open(data.path() / "sessions.db");
              session::publish_session_db(db);
              const std::string bound_root = session::create_session(*db, "ov-main").id;
              bind_channel_chat(*db, bound_root);
              const std::vector<std::string> below_chat = child_chain(*db, bound_root, 9);
              const std::string lone = session::create_session(*db, "ov-main").id;
              const std::string cron_root = session::create_session(*db, "ov-main").id;
              mark_cron(*db, cron_root);
              const std::vector<std::string> below_cron = child_chain(*db, cron_root, 2);
              const std::string orphan = session::create_child_session(*db, "ov-main", lone).id;

              struct Case {
                const char* name;
                std::optional<std::string> session;
                std::string expected;
              };
              const auto check = [&](const std::vector<Case>& cases) -> std::string {
                for (const Case& c : cases) {
                  const std::string got = surface_name(
                      classify_approval_surface(c.session ? std::optional<std::string_view>(*c.session) : std::nullopt));
                  if (got != c.expected) return fmt::format("{}: got {}, expected {}", c.name, got, c.expected);
                }
                return "";
              };
              std::string failure = check({
                  {"no session", std::nullopt, "headless_no_client"},
                  {"top-level without surface", lone, "headless_no_client"},
                  {"unknown session", std::string("missing"), "headless_no_client"},
                  {"top-level bound to a chat", bound_root, "available"},
                  {"scheduled run", cron_root, "cron_unattended"},
                  {"sub-agent of a scheduled run's child", below_cron[1], "cron_unattended"},
                  {"two levels below a chat", below_chat[1], "available"},
                  {"eight levels below a chat", below_chat[7], "available"},
                  {"nine levels below a chat", below_chat[8], "subagent_no_parent_surface"},
                  {"sub-agent of an unbound session", orphan, "subagent_no_parent_surface"},
              });
              if (!failure.empty()) return failure;
              {
                // A surface showing the parent's run reaches the sub-agent; one on the lone
                // session itself makes it approvable.
                SessionUiGuard parent_shown(lone);
                failure = check({{"guarded parent", orphan, "available"}, {"guarded session", lone, "available"}});
                if (!failure.empty()) return failure;
              }
              if (session_ui_guard_active(lone)) return "the guard outlived its holder";
              set_connected_client_counter([] { return std::size_t{1}; });
              failure = check({
                  {"client, no session", std::nullopt, "available"},
                  {"client, deep sub-agent", below_chat[8], "available"},
                  {"client does not reach a scheduled run", cron_root, "cron_unattended"},
              });
              if (!failure.empty()) return failure;
              set_connected_client_counter({});
              // The channel store's own answer counts before the record's channel info.
              set_channel_conversation_lookup([&](std::string_view id) { return std::optional<bool>(id == lone); });
              return check({{"chat found by the channel store", lone, "available"}});
            }),
            0);
}

TEST(ApprovalSurfaceTest, ProcessRoleDecidesWithoutASession) {
  struct Case {
    const char* role;
    const char* expected;
  };
  const Case cases[] = {{"desktop", "available"}, {"acp", "acp_no_permission_capability"}, {"eval", "headless_no_client"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    ov::testing::TempDataDir data;
    EXPECT_EQ(ov::testing::run_in_child([&]() -> std::string {
                ov::set_process_role(c.role);
                const std::string got = surface_name(classify_approval_surface(std::nullopt));
                if (got != c.expected) return fmt::format("got {}", got);
                if (std::string_view(c.role) != "desktop") return "";
                // Even the desktop application cannot answer for a scheduled run.
                auto db = session::SessionDB::open(data.path() / "sessions.db");
                session::publish_session_db(db);
                const std::string cron = session::create_session(*db, "ov-main").id;
                mark_cron(*db, cron);
                const std::string verdict = surface_name(classify_approval_surface(cron));
                return verdict == "cron_unattended" ? "" : "desktop scheduled run: " + verdict;
              }),
              0);
  }
}

TEST(ApprovalTimeoutOutcomeTest, StrictReasonsAreDeniedWhateverTheConfiguredAction) {
  struct Case {
    const char* name;
    bool strict;
    bool proceed;
    bool proceeds;
    const char* category;
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"strict, configured to proceed", true, true, false, "permission", "strict_timeout_deny",
       "Approval timed out after 300s; reason is strict \xE2\x80\x94 blocking command despite "
       "approval_timeout_action: rm -rf build"},
      {"ordinary, configured to proceed", false, true, true, "tool", "exec",
       "Approval timed out after 300s; proceeding by config: rm -rf build"},
      {"ordinary, configured to deny", false, false, false, "tool", "exec",
       "Approval timed out after 300s; blocking command execution: rm -rf build"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ov::testing::TempDir dir;
    ov::testing::LogCapture logs(dir.path());
    const ApprovalTimeoutOutcome outcome = approval_timeout_outcome("rm -rf build", 300, c.strict, c.proceed);
    EXPECT_EQ(outcome.proceeds(), c.proceeds);
    if (!c.proceeds) {
      ASSERT_TRUE(outcome.denial);
      EXPECT_STREQ(outcome.denial->what(), "Tool 'exec' execution denied: approval timed out after 300s");
      EXPECT_EQ(outcome.denial->kind(), ToolApprovalErrorKind::ApprovalTimeout);
    }
    const std::vector<ov::testing::LogRow> rows = logs.rows(c.source);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].level, "warn");
    EXPECT_EQ(rows[0].category, c.category);
    EXPECT_EQ(rows[0].message, c.message);
    ++index;
  }
}

TEST(UnattendedReasonTest, NamesAndExplanations) {
  EXPECT_EQ(unattended_reason_name(UnattendedReason::SubagentNoParentSurface), "subagent_no_parent_surface");
  EXPECT_EQ(unattended_reason_text(UnattendedReason::CronUnattended),
            "this is a scheduled cron run with no one watching to approve it");
  EXPECT_EQ(unattended_reason_text(UnattendedReason::HeadlessNoClient),
            "this is a headless server turn with no connected client and no IM chat to approve it");
  EXPECT_EQ(unattended_reason_text(UnattendedReason::AcpNoPermissionCapability),
            "the ACP client did not advertise a permission capability, so approvals cannot be shown");
  EXPECT_EQ(unattended_reason_text(UnattendedReason::SubagentNoParentSurface),
            "this subagent's parent conversation has no surface that can show an approval");
}

}  // namespace
}  // namespace ov::core::permission
