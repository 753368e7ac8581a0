#include "ov/core/agent/retrieval_planner.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ov::core {
namespace {

TEST(RecallIntentTest, MessagesSortIntoTheFirstMatchingList) {
  struct Case {
    const char* message;
    RecallIntent intent;
  };
  const Case cases[] = {
      {"", RecallIntent::General},
      {" \t\u3000\n", RecallIntent::General},
      {"Tell me a joke", RecallIntent::General},
      {"What happened last time?", RecallIntent::Episode},
      // Episode is tested before every other list.
      {"how did the steps go last time", RecallIntent::Episode},
      // "workflow" is a procedure word and procedures come before knowledge.
      {"My notes on the workflow", RecallIntent::Procedure},
      {"notebook", RecallIntent::General},  // "note" followed by a letter is no word
      {"notes.", RecallIntent::Knowledge},
      {"notes_v2", RecallIntent::Knowledge},  // the underscore ends a word
      {"see the doc5 notes", RecallIntent::Knowledge},
      {"pilenotes", RecallIntent::General},
      {"2notes", RecallIntent::General},  // a digit before the keyword joins it to a word
      {"他上次说了什么", RecallIntent::Episode},  // unspaced scripts match anywhere
      {"把流程写下来", RecallIntent::Procedure},
      {"지난번에", RecallIntent::Episode},
      {"I LIKE tea", RecallIntent::Profile},
      {"ÜBER mich: Mi Preferencia es el té", RecallIntent::Profile},  // lower-cased beyond ASCII
      {"Как это связан с тем?", RecallIntent::Procedure},  // "как" is a procedure word
      {"Это связан с тем?", RecallIntent::Relationship},
      {"Какие файлы", RecallIntent::General},  // "файл" inside a longer Cyrillic word
      {"это мой файл", RecallIntent::Knowledge},
      {"كيف أفعل ذلك", RecallIntent::Procedure},
      {"which module depends on the parser", RecallIntent::Relationship},
      {"préfiles", RecallIntent::General},  // "file" after an accented letter is inside a word
      {"é file", RecallIntent::Knowledge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_recall_intent(c.message), c.intent) << to_string(classify_recall_intent(c.message));
  }
}

TEST(RecallIntentTest, NamesAndListsAreFixed) {
  struct Case {
    RecallIntent intent;
    std::uint8_t code;
    const char* name;
    std::size_t keywords;
  };
  const Case cases[] = {
      {RecallIntent::General, 0, "general", 0},       {RecallIntent::Profile, 1, "profile", 79},
      {RecallIntent::Procedure, 2, "procedure", 56},  {RecallIntent::Episode, 3, "episode", 46},
      {RecallIntent::Relationship, 4, "relationship", 43}, {RecallIntent::Knowledge, 5, "knowledge", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::uint8_t>(c.intent), c.code);
    EXPECT_EQ(recall_intent_from_code(c.code), c.intent);
    EXPECT_EQ(to_string(c.intent), c.name);
    EXPECT_EQ(recall_keywords(c.intent).size(), c.keywords);
    // Each keyword, standing alone, is a whole word of its own list.
    for (const std::string_view keyword : recall_keywords(c.intent)) {
      EXPECT_TRUE(contains_recall_keyword(keyword, recall_keywords(c.intent))) << keyword;
    }
  }
}

TEST(RecallIntentTest, UnknownCodesHaveNoIntent) {
  EXPECT_EQ(recall_intent_from_code(6), std::nullopt);
  EXPECT_EQ(recall_intent_from_code(255), std::nullopt);
}

TEST(RecallIntentTest, EveryOccurrenceOfAKeywordIsTried) {
  const std::string_view notes[] = {"notes"};
  // The first occurrence is inside a word, the second stands alone.
  EXPECT_TRUE(contains_recall_keyword("footnotes and notes", notes));
  EXPECT_FALSE(contains_recall_keyword("footnotes and notesx", notes));
  // A byte that is not UTF-8 counts as no letter.
  EXPECT_TRUE(contains_recall_keyword("\xff" "notes\xfe", notes));
}

}  // namespace
}  // namespace ov::core
