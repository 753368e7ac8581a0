// ov/eval/json_file.hpp: writing an evaluation record as its file.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace ov::eval {

// Creates the missing directories of the path's parent ("creating directory <parent>"),
// then writes `value` as two-space pretty JSON without a trailing line feed as the whole
// file, replacing any earlier one ("writing JSON <path>").
// A record goes through its to_json: write_json_file(path, nlohmann::ordered_json(plan)).
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace ov::eval
