// ov/eval/verify_evidence_command.hpp: `verify-evidence`, the release gate that accepts a
// stored evidence file only when it still matches the repository, the requested commit and
// tier, its own case results and, where it carries one, its waiver.
//
//   std::string line = verify_evidence_command(root, command);  // reads files only
#pragma once

#include <filesystem>
#include <string>

#include "ov/eval/command_line.hpp"

namespace ov::eval {

// Re-derives everything the evidence claims (runner digest, package version, policy and its
// digest, planned suites and case digests, aggregate status, duration, failed suites) and
// compares; the first mismatch throws ov::Error with its rule's message. Writes nothing.
// Returns "verified <Status> evidence for <ref> (policy <Mode>, failed suites: <ids|none>)"
// and a line feed.
std::string verify_evidence_command(const std::filesystem::path& root,
                                    const VerifyEvidenceCommand& command);

}  // namespace ov::eval
