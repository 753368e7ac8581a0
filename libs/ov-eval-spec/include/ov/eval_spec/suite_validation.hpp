// ov/eval_spec/suite_validation.hpp: the identifier rule of every evaluation validator and
// the checks that pin version 1 of the deterministic suite format to network-free, bounded
// runs on hosted Linux runners.
//
// Validators test their rules in a fixed order and report only the first violation as one
// plain message (ids and values inserted without quotes); they never change the record.
// Callers add their own context line and stop.
//
// Thread safety: validate_suite_manifest reads the file system only; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "ov/eval_spec/suite_manifest.hpp"

namespace ov::eval_spec {

// Succeeds when `value` is non-empty and holds only ASCII letters, digits, '-' and '_'
// (no trimming, no length limit). Otherwise throws ov::Error
// "<label> must contain only ASCII letters, numbers, '-' or '_': <value>".
void validate_eval_identifier(std::string_view label, std::string_view value);

// Checks, in order: schemaVersion "eval-suite.v1"; suite id and capability identifiers;
// a non-blank version; runnerClass "hosted_linux"; networkPolicy "deny"; shards 1..64;
// timeoutSeconds 1..900; non-empty tiers and cases; then per case in order: identifier,
// no repeated id, case timeout 1..900 when set, and an asset path that resolves inside
// `suite_dir` when set (resolve_eval_asset_path's error is thrown unchanged).
// Throws ov::Error with the first violation.
void validate_suite_manifest(const SuiteManifest& manifest, const std::filesystem::path& suite_dir);

}  // namespace ov::eval_spec
