// ov/eval/validate_command.hpp: `validate`, the gate every change to the evaluation assets
// must pass: the three JSON Schemas, both tier policies, every suite either policy names,
// and the version lock that pins each policy and suite version to its content digest.
#pragma once

#include <filesystem>
#include <string>

namespace ov::eval {

// Checks the repository under `root` and returns the report for standard output: one line
// "validated {suite}: {cases} cases, sha256:{digest}" per suite (by id), then
// "validated deterministic policies and JSON Schemas". Writes nothing. Throws the first
// failure, e.g. "{key} content changed without a version bump; restore the locked content
// or increment version and append a new lock entry".
std::string validate_command(const std::filesystem::path& root);

}  // namespace ov::eval
