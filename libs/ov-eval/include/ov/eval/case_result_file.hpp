// ov/eval/case_result_file.hpp: the per-case result file "case-result.json" through which
// the isolated case child hands its CaseResult to the shard runner.
#pragma once

#include <filesystem>

#include "ov/eval_runtime/deterministic_records.hpp"

namespace ov::eval {

using ov::eval_runtime::CaseResult;

// Creates the missing parent directories ("creating directory <parent>") and writes the
// result as two-space pretty JSON, no trailing line feed ("writing JSON <path>").
void write_case_result(const std::filesystem::path& path, const CaseResult& result);

// Reads and strictly parses a result file ("reading JSON <path>" / "parsing JSON <path>");
// an undeclared key such as `notes` is refused.
CaseResult read_case_result(const std::filesystem::path& path);

}  // namespace ov::eval
