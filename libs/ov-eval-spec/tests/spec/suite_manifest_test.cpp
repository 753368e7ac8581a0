#include "ov/eval_spec/suite_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::eval_spec {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A minimal manifest text with `cases` (no such key when empty) and one extra top-level
// member spliced in.
std::string manifest_with(std::string_view extra_member, std::string_view cases = R"([{"id":"a"}])") {
  std::string text = R"({"schemaVersion":"eval-suite.v1","id":"s","version":"1","capability":"c",)"
                     R"("adapter":"dreaming_golden","tiers":["weekly"],"runnerClass":"hosted_linux",)"
                     R"("networkPolicy":"deny")";
  if (!cases.empty()) {
    text += R"(,"cases":)";
    text += cases;
  }
  if (!extra_member.empty()) {
    text += ",";
    text += extra_member;
  }
  return text + "}";
}

// `text` with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

std::string parse_failure(const std::string& text) {
  try {
    parse_suite_manifest(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(read)";
}

TEST(SuiteManifestWords, RoundTripEveryWordAndRefuseOthers) {
  for (EvalTier tier : kAllEvalTiers) EXPECT_EQ(parse_eval_tier(to_string(tier)), tier);
  for (EvalAdapterKind kind : kAllEvalAdapterKinds) {
    EXPECT_EQ(parse_eval_adapter_kind(to_string(kind)), kind);
    EXPECT_TRUE(is_deterministic(kind));
  }
  EXPECT_THAT([] { parse_eval_tier("nightly"); },
              ::testing::ThrowsMessage<ov::Error>("unknown variant `nightly`, expected `weekly` or `release`"));
  EXPECT_THAT([] { parse_eval_adapter_kind("Dreaming_golden"); },
              ::testing::ThrowsMessage<ov::Error>(HasSubstr(
                  "unknown variant `Dreaming_golden`, expected one of `coding_fixture_patch`, "
                  "`coding_gold_fixture_patch`, `context_compaction_contract`, `domain_trace_fixture`, "
                  "`dreaming_golden`, `knowledge_retrieval_evidence`, `memory_retrieval_scale`")));
}

TEST(SuiteManifestReading, RefusesWhatTheFormatDoesNotAllow) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"unknown top-level key", manifest_with(R"("owner":"x")"),
       "unknown field `owner`, expected one of `schemaVersion`, `id`, `version`, `capability`, `adapter`, "
       "`tiers`, `runnerClass`, `networkPolicy`, `shards`, `timeoutSeconds`, `thresholds`, `cases`"},
      {"unknown case key", manifest_with("", R"([{"id":"a","weight":2}])"),
       "unknown field `weight`, expected one of `id`, `path`, `timeoutSeconds`, `tags`"},
      {"duplicate top-level key", manifest_with(R"("id":"t")"), "duplicate field `id`"},
      {"duplicate case key", manifest_with("", R"([{"id":"a","tags":[],"tags":[]}])"), "duplicate field `tags`"},
      {"missing required key", R"({"schemaVersion":"eval-suite.v1"})", "missing field `id`"},
      {"missing case id", manifest_with("", R"([{"tags":[]}])"), "missing field `id`"},
      {"missing cases", manifest_with("", ""), "missing field `cases`"},
      {"shards too large", manifest_with(R"("shards":70000)"), "invalid value: integer `70000`, expected u16"},
      {"shards negative", manifest_with(R"("shards":-1)"), "invalid value: integer `-1`, expected u16"},
      {"shards fractional", manifest_with(R"("shards":1.5)"), "invalid type: floating point `1.5`, expected u16"},
      {"timeout negative", manifest_with(R"("timeoutSeconds":-1)"), "invalid value: integer `-1`, expected u64"},
      {"timeout as text", manifest_with(R"("timeoutSeconds":"60")"), "invalid type: string \"60\", expected u64"},
      {"unknown tier", replaced(manifest_with(""), "weekly", "nightly"),
       "unknown variant `nightly`, expected `weekly` or `release`"},
      {"capitalised adapter", replaced(manifest_with(""), "dreaming", "Dreaming"),
       "unknown variant `Dreaming_golden`"},
      {"case not an object", manifest_with("", "[5]"), "invalid type: integer `5`, expected struct EvalCaseSpec"},
      {"path of wrong type", manifest_with("", R"([{"id":"a","path":5}])"), "invalid type: integer `5`"},
      {"manifest not an object", "[]", "invalid type: sequence"},
      {"thresholds not an object", manifest_with(R"("thresholds":[])"), "invalid type: sequence"},
      {"two objects", manifest_with("") + "{}", "trailing characters"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parse_failure(c.text), HasSubstr(c.message));
  }
}

TEST(SuiteManifestReading, FillsDefaultsAndWritesThemBack) {
  const SuiteManifest m = parse_suite_manifest(manifest_with("", R"([{"id":"a","path":null,"timeoutSeconds":null}])"));
  EXPECT_EQ(m.shards, 1);
  EXPECT_EQ(m.timeout_seconds, 180u);
  EXPECT_TRUE(m.thresholds.empty());
  ASSERT_EQ(m.cases.size(), 1u);
  EXPECT_EQ(m.cases[0], (EvalCaseSpec{.id = "a", .path = std::nullopt, .timeout_seconds = std::nullopt, .tags = {}}));
  EXPECT_EQ(m.adapter, EvalAdapterKind::DreamingGolden);
  EXPECT_EQ(suite_manifest_text(m), R"({
  "schemaVersion": "eval-suite.v1",
  "id": "s",
  "version": "1",
  "capability": "c",
  "adapter": "dreaming_golden",
  "tiers": [
    "weekly"
  ],
  "runnerClass": "hosted_linux",
  "networkPolicy": "deny",
  "shards": 1,
  "timeoutSeconds": 180,
  "thresholds": {},
  "cases": [
    {
      "id": "a",
      "tags": []
    }
  ]
}
)");
}

TEST(SuiteManifestReading, KeepsValuesTheValidatorJudgesLater) {
  // Out-of-rule values that fit their types read; validation refuses them afterwards.
  EXPECT_EQ(parse_suite_manifest(manifest_with(R"("shards":0)")).shards, 0);
  EXPECT_EQ(parse_suite_manifest(manifest_with(R"("shards":65)")).shards, 65);
  EXPECT_EQ(parse_suite_manifest(manifest_with(R"("timeoutSeconds":18446744073709551615)")).timeout_seconds,
            18446744073709551615u);
  const std::string twice = replaced(manifest_with(""), R"(["weekly"])", R"(["weekly","release","weekly"])");
  EXPECT_EQ(parse_suite_manifest(twice).tiers,
            (std::vector<EvalTier>{EvalTier::Weekly, EvalTier::Release, EvalTier::Weekly}));
}

TEST(SuiteManifestReading, ThresholdsComeBackSortedWithTheirNumbersAsRead) {
  const SuiteManifest m = parse_suite_manifest(manifest_with(
      R"("thresholds":{"z":{"n":7},"a":{"y":1.0,"b":0.25,"big":18446744073709551615,"neg":-3,"e":1e-7}})"));
  const std::string text = suite_manifest_text(m);
  const std::string expected = R"("thresholds": {
    "a": {
      "b": 0.25,
      "big": 18446744073709551615,
      "e": 1e-7,
      "neg": -3,
      "y": 1.0
    },
    "z": {
      "n": 7
    }
  },)";
  EXPECT_THAT(text, HasSubstr(expected));
  // The written form reads back into the same record.
  const SuiteManifest again = parse_suite_manifest(text);
  EXPECT_EQ(suite_manifest_text(again), text);
}

TEST(SuiteManifestReading, CaseFieldsWrittenOnlyWhenPresent) {
  const SuiteManifest m = parse_suite_manifest(
      manifest_with("", R"([{"tags":["t1","t2"],"timeoutSeconds":30,"path":"f/a.json","id":"a"},{"id":"b"}])"));
  const nlohmann::ordered_json cases = suite_manifest_to_json(m)["cases"];
  EXPECT_EQ(cases.dump(), R"([{"id":"a","path":"f/a.json","timeoutSeconds":30,"tags":["t1","t2"]},{"id":"b","tags":[]}])");
}

class JsonFileReadingTest : public ::testing::Test {
 protected:
  std::vector<std::string> failure(const fs::path& file) {
    try {
      read_json_value(file);
    } catch (const std::exception& e) {
      return ov::error_chain(e);
    }
    return {"(read)"};
  }
  testing::TempDir dir_;
};

TEST_F(JsonFileReadingTest, ReportsThePathWithTheCause) {
  const fs::path empty = dir_.write("empty.json", "");
  EXPECT_EQ(failure(empty),
            (std::vector<std::string>{"parsing JSON " + empty.string(), "EOF while parsing a value at line 1 column 0"}));
  const fs::path two = dir_.write("two.json", "{}\n{}");
  EXPECT_EQ(failure(two).front(), "parsing JSON " + two.string());
  const fs::path bom = dir_.write("bom.json", "\xef\xbb\xbf{}");
  EXPECT_EQ(failure(bom).front(), "parsing JSON " + bom.string());
  const fs::path missing = dir_.path() / "missing.json";
  const auto chain = failure(missing);
  EXPECT_EQ(chain.front(), "reading JSON " + missing.string());
  EXPECT_EQ(chain.size(), 2u);
  EXPECT_EQ(failure(dir_.path()).front(), "reading JSON " + dir_.path().string()) << "a directory";

  const fs::path manifest = dir_.write("suite.json", manifest_with(R"("extra":1)"));
  try {
    read_suite_manifest(manifest);
    ADD_FAILURE() << "unknown key accepted";
  } catch (const std::exception& e) {
    const auto lines = ov::error_chain(e);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "parsing JSON " + manifest.string());
    EXPECT_THAT(lines[1], ::testing::StartsWith("unknown field `extra`"));
    EXPECT_THAT(lines[1], ::testing::ContainsRegex(" at line 1 column [0-9]+$"));
  }
  EXPECT_EQ(failure(dir_.path() / "missing.json"), chain) << "reading is pure";
}

TEST_F(JsonFileReadingTest, ReadsOneValueWithSortedKeysAndTheLaterDuplicate) {
  const fs::path file = dir_.write("v.json", "{\"b\":1,\"a\":{\"k\":1,\"k\":2}}  \r\n\t\n");
  const nlohmann::json value = read_json_value(file);
  EXPECT_EQ(value.dump(), R"({"a":{"k":2},"b":1})");
  EXPECT_EQ(value.begin().key(), "a");
}

TEST_F(JsonFileReadingTest, NestingLimitIs127Levels) {
  const fs::path ok = dir_.write("127.json", std::string(127, '[') + std::string(127, ']'));
  EXPECT_NO_THROW(read_json_value(ok));
  const fs::path deep = dir_.write("128.json", std::string(128, '[') + std::string(128, ']'));
  const auto chain = failure(deep);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "parsing JSON " + deep.string());
  EXPECT_THAT(chain[1], HasSubstr("recursion limit exceeded"));
}

}  // namespace
}  // namespace ov::eval_spec
