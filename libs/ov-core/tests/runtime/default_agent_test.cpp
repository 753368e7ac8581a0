#include "ov/core/runtime/default_agent.hpp"

#include <gtest/gtest.h>

namespace ov::core {
namespace {

TEST(DefaultAgentId, TheFirstLevelThatNamesAnAgentWins) {
  struct Case {
    const char* name;
    AgentIdCandidates candidates;
    std::optional<std::string> global;
    ResolvedAgentId expected;
  };
  const Case cases[] = {
      {"explicit id is trimmed", {.explicit_id = "  helper \t", .project = "proj"}, "glob",
       {"helper", AgentSource::Explicit}},
      {"blank explicit id falls through to the project",
       {.explicit_id = "   ", .project = "proj-agent", .topic = "topic"}, "glob",
       {"proj-agent", AgentSource::Project}},
      {"project value kept as stored", {.project = " spaced "}, std::nullopt, {" spaced ", AgentSource::Project}},
      {"topic before group", {.topic = "t", .group = "g", .channel = "c"}, "glob", {"t", AgentSource::Topic}},
      {"empty levels skipped", {.topic = "", .group = " ", .channel = "c", .channel_account = "a"}, "glob",
       {"c", AgentSource::Channel}},
      {"account", {.channel_account = "acct"}, "glob", {"acct", AgentSource::ChannelAccount}},
      {"global default", {}, "glob", {"glob", AgentSource::GlobalDefault}},
      {"blank global default", {}, "  ", {"ov-main", AgentSource::BuiltinDefault}},
      {"nothing anywhere", {}, std::nullopt, {"ov-main", AgentSource::BuiltinDefault}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_default_agent_id_full(c.candidates, c.global), c.expected);
  }
}

}  // namespace
}  // namespace ov::core
