// The validate command: what it reports for a sound repository and the first thing it
// refuses in a broken one.
#include "ov/eval/validate_command.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/eval_repository.hpp"
#include "ov/base/error.hpp"
#include "ov/testing/error_of.hpp"

namespace ov::eval {
namespace {

using ov::testing::error_of;

using ::testing::HasSubstr;
using testing::EvalRepository;

const char* const kChanged =
    " content changed without a version bump; restore the locked content or increment version and append "
    "a new lock entry";

TEST(ValidateCommand, ReportsEachSuiteOnceBySuiteId) {
  EvalRepository repo;
  const auto lock = repo.read_json("evals/version-lock.json");
  // alpha is named by both policies and still reported once.
  EXPECT_EQ(validate_command(repo.root()),
            "validated alpha: 2 cases, sha256:" + lock["suites"]["alpha@1"].get<std::string>() + "\n" +
                "validated beta: 1 cases, sha256:" + lock["suites"]["beta@3"].get<std::string>() + "\n" +
                "validated deterministic policies and JSON Schemas\n");
}

TEST(ValidateCommand, OlderLockEntriesMayStayBesideTheCurrentOnes) {
  EvalRepository repo;
  auto suite = repo.read_json("evals/suites/alpha/suite.json");
  suite["version"] = "2";
  suite["cases"][1]["tags"] = {"smoke", "renamed"};
  repo.write_json("evals/suites/alpha/suite.json", suite);
  auto old_lock = repo.read_json("evals/version-lock.json");
  repo.lock_current_content();
  auto lock = repo.read_json("evals/version-lock.json");
  lock["suites"]["alpha@1"] = old_lock["suites"]["alpha@1"];
  repo.write_json("evals/version-lock.json", lock);
  EXPECT_THAT(validate_command(repo.root()), HasSubstr("validated alpha: 2 cases"));
}

TEST(ValidateCommand, RefusesTheFirstBrokenPiece) {
  using Change = std::function<void(EvalRepository&)>;
  const auto edit = [](const std::string& file, std::function<void(nlohmann::json&)> fn) -> Change {
    return [file, fn](EvalRepository& r) {
      auto value = r.read_json(file);
      fn(value);
      r.write_json(file, value);
    };
  };
  const std::string lock = "evals/version-lock.json";
  struct Case {
    const char* name;
    Change change;
    std::string message;
  };
  const Case cases[] = {
      {"schema without $schema", edit("evals/schema/suite-v1.schema.json", [](auto& v) { v.erase("$schema"); }),
       "suite JSON Schema does not declare $schema"},
      {"schema with a number as $schema",
       edit("evals/schema/evidence-v1.schema.json", [](auto& v) { v["$schema"] = 7; }),
       "evidence JSON Schema does not declare $schema"},
      {"policy with an undeclared member", edit("evals/policy/weekly.json", [](auto& v) { v["owner"] = "me"; }),
       "against policy schema"},
      {"policy breaking a loader rule",
       edit("evals/policy/release.json", [](auto& v) { v["tier"] = "weekly"; }),
       "policy release-policy tier does not match file name"},
      {"suite against the suite schema",
       edit("evals/suites/alpha/suite.json", [](auto& v) { v["runnerClass"] = "self_hosted"; }),
       "against suite schema"},
      {"suite whose manifest names another suite",
       edit("evals/suites/beta/suite.json", [](auto& v) { v["id"] = "gamma"; }),
       "suite directory beta contains manifest for gamma"},
      {"lock of another format", edit(lock, [](auto& v) { v["schemaVersion"] = "eval-version-lock.v2"; }),
       "unsupported eval version lock schema"},
      {"lock without a format", edit(lock, [](auto& v) { v.erase("schemaVersion"); }),
       "unsupported eval version lock schema"},
      {"lock without policies", edit(lock, [](auto& v) { v.erase("policies"); }), "version lock is missing policies"},
      {"lock with suites as a list", edit(lock, [](auto& v) { v["suites"] = nlohmann::json::array(); }),
       "version lock is missing suites"},
      {"old lock entry as a number", edit(lock, [](auto& v) { v["suites"]["alpha@0"] = 5; }),
       "version lock entry alpha@0 is not a string"},
      {"old lock entry too short", edit(lock, [](auto& v) { v["policies"]["weekly-policy@0"] = "abc"; }),
       "version lock entry weekly-policy@0 is not a SHA-256 digest"},
      {"old lock entry with a non-hex letter",
       edit(lock, [](auto& v) { v["suites"]["alpha@0"] = fmt::format("{:a>63}g", ""); }),
       "version lock entry alpha@0 is not a SHA-256 digest"},
      {"suite edited without a version bump",
       [](EvalRepository& r) { r.write("evals/suites/alpha/cases/a1.txt", "first fixture, edited\n"); },
       std::string("alpha@1") + kChanged},
      {"policy edited without a version bump",
       edit("evals/policy/weekly.json", [](auto& v) { v["suites"][1]["minPassRate"] = 0.75; }),
       std::string("weekly-policy@1") + kChanged},
      {"lock entry in upper case",
       edit(lock,
            [](auto& v) {
              std::string digest = v["suites"]["beta@3"];
              for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              v["suites"]["beta@3"] = digest;
            }),
       std::string("beta@3") + kChanged},
      {"version raised without a lock entry",
       edit("evals/suites/beta/suite.json", [](auto& v) { v["version"] = "4"; }),
       "version lock has no entry for beta@4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvalRepository repo;
    c.change(repo);
    EXPECT_THAT(error_of([&] { validate_command(repo.root()); }), HasSubstr(c.message));
  }
}

TEST(ValidateCommand, ProgramPrintsOnlyTheErrorWhenRefused) {
  EvalRepository repo;
  repo.write("evals/suites/alpha/cases/a2.txt", "changed\n");
  testing::ProgramOptions options;
  options.args = {"validate", "--root", repo.root().string()};
  const auto run = testing::run_program(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error, std::string("Error: alpha@1") + kChanged + "\n");
}

}  // namespace
}  // namespace ov::eval
