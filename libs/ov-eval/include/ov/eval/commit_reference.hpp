// ov/eval/commit_reference.hpp: binding a deterministic plan to one exact commit.
#pragma once

#include <string>
#include <string_view>

namespace ov::eval {

// The refusal text of check_commit_reference.
inline constexpr std::string_view kCommitReferenceMessage =
    "eval ref must be an exact 40- or 64-character commit SHA";

// True when `reference`, without surrounding white space, is exactly 40 or 64
// hexadecimal digits of either case.
bool is_exact_commit_reference(std::string_view reference);

// Throws ov::Error(kCommitReferenceMessage) unless is_exact_commit_reference. Only
// checks: callers keep and record the reference unchanged.
void check_commit_reference(std::string_view reference);

// Lower-case hex SHA-256 of "orvo-agent-eval:v1:" followed by the reference as given;
// plans and shard results record it as runnerDigest.
std::string runner_digest(std::string_view reference);

}  // namespace ov::eval
