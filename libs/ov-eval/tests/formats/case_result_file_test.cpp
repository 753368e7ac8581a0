#include "ov/eval/case_result_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/temp_repository.hpp"
#include "ov/base/error.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using ov::eval_runtime::EvalCheck;
using ov::eval_runtime::EvalStatus;
using testing::read_file_bytes;
using testing::TempRepository;

CaseResult sample_result() {
  return CaseResult{
      .suite_id = "dreaming",
      .case_id = "merge-duplicates",
      .case_digest = std::string(64, 'a'),
      .status = EvalStatus::Passed,
      .duration_ms = 12,
      .attempt = 1,
      .checks = {EvalCheck{.name = "claims.merged", .status = EvalStatus::Passed, .detail = "ok"}},
  };
}

TEST(CaseResultFile, WritesIntoMissingDirectoriesAndReadsBack) {
  TempRepository dir;
  const std::filesystem::path path = dir.root() / "a" / "b" / "case-result.json";
  CaseResult result = sample_result();
  write_case_result(path, result);

  const std::string text = read_file_bytes(path);
  EXPECT_EQ(nlohmann::json::parse(text).size(), 7u) << "no error key when there is no error";
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(read_case_result(path), result);

  // An empty error text is still an error: the key stays.
  result.error = "";
  write_case_result(path, result);
  EXPECT_EQ(nlohmann::json::parse(read_file_bytes(path)).size(), 8u);
  EXPECT_EQ(read_case_result(path), result);
}

TEST(CaseResultFile, ReplacesAnEarlierLongerFile) {
  TempRepository dir;
  const std::filesystem::path path = dir.write("case-result.json", std::string(4096, ' ') + "{}");
  write_case_result(path, sample_result());
  EXPECT_EQ(read_case_result(path), sample_result());
}

TEST(CaseResultFile, ReportsWhatCouldNotBeDone) {
  TempRepository dir;
  dir.write("blocker", "a file where a directory should be");
  const std::filesystem::path under_file = dir.root() / "blocker" / "sub" / "case-result.json";
  EXPECT_THAT(error_of([&] { write_case_result(under_file, sample_result()); }),
              ::testing::StartsWith("creating directory " + (dir.root() / "blocker" / "sub").string() + ": "));

  std::filesystem::create_directories(dir.root() / "is-a-dir");
  EXPECT_THAT(error_of([&] { write_case_result(dir.root() / "is-a-dir", sample_result()); }),
              ::testing::StartsWith("writing JSON " + (dir.root() / "is-a-dir").string() + ": "));

  nlohmann::ordered_json with_notes = sample_result();
  with_notes["notes"] = "added by hand";
  const std::filesystem::path path = dir.write("case-result.json", with_notes.dump(2));
  const std::string error = error_of([&] { read_case_result(path); });
  EXPECT_THAT(error, ::testing::StartsWith("parsing JSON " + path.string() + ": unknown field `notes`"));
}

}  // namespace
}  // namespace ov::eval
