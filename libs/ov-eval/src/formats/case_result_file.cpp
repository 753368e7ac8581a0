#include "ov/eval/case_result_file.hpp"

#include <nlohmann/json.hpp>

#include "ov/base/json_reader.hpp"
#include "ov/eval/json_file.hpp"

namespace ov::eval {

void write_case_result(const std::filesystem::path& path, const CaseResult& result) {
  write_json_file(path, nlohmann::ordered_json(result));
}

CaseResult read_case_result(const std::filesystem::path& path) {
  return ov::json::read_file_as<CaseResult>(path);
}

}  // namespace ov::eval
