#include "main/eval_repository.hpp"

#include <fstream>
#include <sstream>

#include "ov/eval/eval_policy.hpp"
#include "ov/eval/repository.hpp"
#include "ov/eval_spec/suite_digest.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::eval::testing {
namespace {

// The checkout this test program was built from (the data directory is
// libs/ov-eval/tests/data inside it).
std::filesystem::path checkout_root() {
  return std::filesystem::path(OV_TEST_DATA_DIR).parent_path().parent_path().parent_path().parent_path();
}

std::filesystem::path repository_schema_dir() { return checkout_root() / "evals" / "schema"; }

nlohmann::json policy(std::string_view id, std::string_view tier, nlohmann::json suites) {
  return {{"schemaVersion", "eval-policy.v1"},
          {"id", id},
          {"version", "1"},
          {"tier", tier},
          {"mode", "advisory"},
          {"allowedAdapters", {"coding_fixture_patch", "memory_retrieval_scale"}},
          {"suites", std::move(suites)}};
}

}  // namespace

EvalRepository::EvalRepository() {
  write("CMakeLists.txt", "project(test_repository)\n");
  for (const char* name : {"suite-v1.schema.json", "policy-v1.schema.json", "evidence-v1.schema.json"}) {
    std::filesystem::create_directories(root() / "evals" / "schema");
    std::filesystem::copy_file(repository_schema_dir() / name, root() / "evals" / "schema" / name);
  }
  write_json("evals/policy/weekly.json",
             policy("weekly-policy", "weekly", {{{"id", "alpha"}}, {{"id", "beta"}, {"minPassRate", 0.5}}}));
  write_json("evals/policy/release.json", policy("release-policy", "release", {{{"id", "alpha"}}}));
  write_json("evals/suites/alpha/suite.json",
             {{"schemaVersion", "eval-suite.v1"},
              {"id", "alpha"},
              {"version", "1"},
              {"capability", "coding"},
              {"adapter", "coding_fixture_patch"},
              {"tiers", {"weekly", "release"}},
              {"runnerClass", "hosted_linux"},
              {"networkPolicy", "deny"},
              {"shards", 2},
              {"timeoutSeconds", 600},
              {"cases",
               {{{"id", "a1"}, {"path", "cases/a1.txt"}, {"timeoutSeconds", 120}},
                {{"id", "a2"}, {"path", "cases/a2.txt"}, {"tags", {"smoke"}}}}}});
  write("evals/suites/alpha/cases/a1.txt", "first fixture\n");
  write("evals/suites/alpha/cases/a2.txt", "second fixture\n");
  write_json("evals/suites/beta/suite.json", {{"schemaVersion", "eval-suite.v1"},
                                              {"id", "beta"},
                                              {"version", "3"},
                                              {"capability", "memory"},
                                              {"adapter", "memory_retrieval_scale"},
                                              {"tiers", {"weekly"}},
                                              {"runnerClass", "hosted_linux"},
                                              {"networkPolicy", "deny"},
                                              {"shards", 3},
                                              {"cases", {{{"id", "b1"}}}}});
  lock_current_content();
}

std::string package_version() {
  std::ifstream in(checkout_root() / "package.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str()).at("version").get<std::string>();
}

void EvalRepository::write(const std::string& relative, std::string_view text) const {
  const std::filesystem::path file = root() / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void EvalRepository::write_json(const std::string& relative, const nlohmann::json& value) const {
  write(relative, value.dump(2));
}

nlohmann::json EvalRepository::read_json(const std::string& relative) const {
  std::ifstream in(root() / relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

void EvalRepository::lock_current_content() const {
  nlohmann::json lock = {{"schemaVersion", "eval-version-lock.v1"},
                         {"suites", nlohmann::json::object()},
                         {"policies", nlohmann::json::object()}};
  for (const EvalTier tier : ov::eval_spec::kAllEvalTiers) {
    const EvalPolicy p = load_eval_policy(root(), tier);
    lock["policies"][p.id + "@" + p.version] = policy_digest(p);
    for (const PolicySuite& s : p.suites) {
      const auto manifest = load_suite_manifest(root(), s.id);
      lock["suites"][manifest.id + "@" + manifest.version] =
          ov::eval_spec::suite_digest(manifest, suite_dir(root(), s.id));
    }
  }
  write_json("evals/version-lock.json", lock);
}

}  // namespace ov::eval::testing
