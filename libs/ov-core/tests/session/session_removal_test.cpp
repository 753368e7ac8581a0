#include "ov/core/session/session_removal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::session {
namespace {

TEST(SessionRemovalEvent, NamesAndPayloadFollowTheReasonAndTheDetails) {
  init_event_bus();
  auto events = event_bus()->subscribe();
  SessionMeta meta;
  meta.id = "s-1";
  meta.agent_id = "ov-main";

  struct Case {
    const char* name;
    bool incognito;
    SessionRemovalReason reason;
    SessionRemovalDetails details;
    const char* topic;
    nlohmann::json payload;
  };
  const Case cases[] = {
      {"plain deletion: exactly four members", false, SessionRemovalReason::UserDelete, {}, "session:deleted",
       {{"sessionId", "s-1"}, {"agentId", "ov-main"}, {"incognito", false}, {"reason", "user_delete"}}},
      {"incognito purge", true, SessionRemovalReason::IncognitoPurge, {}, "session:purged",
       {{"sessionId", "s-1"}, {"agentId", "ov-main"}, {"incognito", true}, {"reason", "incognito_purge"}}},
      {"orphan sweep with descendants and a messaging binding", false, SessionRemovalReason::OrphanSweep,
       {{"c-1", "c-2"}, SessionMessagingBinding{"acct", "chat-9"}}, "session:deleted",
       {{"sessionId", "s-1"},
        {"agentId", "ov-main"},
        {"incognito", false},
        {"reason", "orphan_sweep"},
        {"descendantSessionIds", {"c-1", "c-2"}},
        {"imAccountId", "acct"},
        {"imChatId", "chat-9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meta.incognito = c.incognito;
    emit_session_removed(meta, c.reason, c.details);
    std::optional<Event> got = events->receive_for(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value()) << "no event within 5 s";
    EXPECT_EQ(got->topic, c.topic);
    EXPECT_EQ(*got->payload, c.payload);
  }
}

}  // namespace
}  // namespace ov::core::session
