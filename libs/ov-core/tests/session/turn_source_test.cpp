#include "ov/core/session/turn_source.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ov::core {
namespace {

TEST(ChatSourceNames, EveryValueHasItsFixedNameAndParsesBack) {
  struct Case {
    ChatSource source;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {ChatSource::Desktop, 0, "desktop"},
      {ChatSource::Http, 1, "http"},
      {ChatSource::Channel, 2, "channel"},
      {ChatSource::Subagent, 3, "subagent"},
      {ChatSource::ParentInjection, 4, "parent_injection"},
      {ChatSource::AssistantResearch, 5, "assistant_research"},
      {ChatSource::SessionTool, 6, "session_tool"},
      {ChatSource::Cron, 7, "cron"},
      {ChatSource::Eval, 8, "eval"},
      {ChatSource::Acp, 9, "acp"},
  };
  static_assert(sizeof(ChatSource) == 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.source), c.value);
    EXPECT_EQ(chat_source_name(c.source), c.name);
    EXPECT_EQ(parse_chat_turn_source(c.name), c.source);
  }
}

TEST(ChatSourceNames, AnythingButAnExactNameReadsBackAsDesktop) {
  const std::string texts[] = {"",        "HTTP",      " http",     "cron ",        "Cron",   "unknown",
                               "http\n",  "sub agent", "httpx",     "session-tool", "desktop"};
  for (const std::string& text : texts) {
    SCOPED_TRACE("[" + text + "]");
    EXPECT_EQ(parse_chat_turn_source(text), ChatSource::Desktop);
  }
  // An embedded NUL after a valid name must not be cut off by the comparison.
  EXPECT_EQ(parse_chat_turn_source(std::string("acp\0x", 5)), ChatSource::Desktop);
}

}  // namespace
}  // namespace ov::core
