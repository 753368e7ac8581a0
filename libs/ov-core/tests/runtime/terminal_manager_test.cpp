#include "ov/core/runtime/terminal_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "ov/core/events/event_bus.hpp"

namespace ov::core {
namespace {

// The "terminal:closed" announcements waiting in `events`, as "<terminalId> <reason>".
std::vector<std::string> closed_announcements(EventBus::Subscription& events) {
  std::vector<std::string> out;
  while (std::optional<Event> e = events->receive_for(std::chrono::milliseconds(0))) {
    EXPECT_EQ(e->topic, "terminal:closed");
    out.push_back((*e->payload)["terminalId"].get<std::string>() + " " + (*e->payload)["reason"].get<std::string>());
  }
  return out;
}

TEST(TerminalManager, RevokingRemoteWritesClosesAndAnnouncesEveryRemoteTerminal) {
  auto bus = std::make_shared<EventBus>();
  auto events = bus->subscribe();
  TerminalManager manager(bus);
  EXPECT_FALSE(manager.remote_writes_allowed()) << "refused until told";

  std::vector<std::string> closed;
  manager.add_remote_terminal("t1", [&] { closed.push_back("t1"); });
  manager.add_remote_terminal("t2", [&] {
    closed.push_back("t2");
    throw std::runtime_error("pty already gone");
  });
  manager.add_remote_terminal("t3", [&] { closed.push_back("t3"); });
  manager.remove_terminal("t3");

  manager.close_terminals_on_remote_revoke(true);
  EXPECT_TRUE(manager.remote_writes_allowed());
  EXPECT_TRUE(closed.empty()) << "allowed: nothing closes";
  EXPECT_TRUE(closed_announcements(events).empty());

  manager.close_terminals_on_remote_revoke(false);
  EXPECT_FALSE(manager.remote_writes_allowed());
  EXPECT_THAT(closed, ::testing::ElementsAre("t1", "t2"));
  EXPECT_THAT(closed_announcements(events),
              ::testing::ElementsAre("t1 remoteAccessRevoked", "t2 remoteAccessRevoked"))
      << "a failing close is announced all the same";

  manager.close_terminals_on_remote_revoke(false);
  EXPECT_EQ(closed.size(), 2u) << "each session closes once";
  EXPECT_TRUE(closed_announcements(events).empty());
}

}  // namespace
}  // namespace ov::core
