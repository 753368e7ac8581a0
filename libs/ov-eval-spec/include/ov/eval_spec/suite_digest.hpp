// ov/eval_spec/suite_digest.hpp: the digests that pin a deterministic suite and each of its
// cases. A case digest covers the case's own fields and the bytes of its asset; a suite
// digest covers every manifest field and every case digest. Both are SHA-256 over
// canonical JSON (canonical_json.hpp), so reordering keys never changes them, while
// reordering cases or tiers, or changing one byte of an asset, does.
//
// Thread safety: read the file system only; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "ov/eval_spec/suite_manifest.hpp"

namespace ov::eval_spec {

// 64 lower-case hex digits over the case's JSON form plus, when the case has a `path`,
// "assetSha256": the SHA-256 of the resolved asset file. Throws ov::Error when the asset
// cannot be resolved (resolve_eval_asset_path) or read.
std::string case_digest(const EvalCaseSpec& spec, const std::filesystem::path& suite_dir);

// 64 lower-case hex digits over the manifest's twelve keys (cases without "assetSha256")
// plus "caseDigests", an object from case id to case digest. The first failing case digest
// ends it with that error.
std::string suite_digest(const SuiteManifest& manifest, const std::filesystem::path& suite_dir);

}  // namespace ov::eval_spec
