#include "ov/eval/command_line.hpp"

namespace ov::eval {

std::string_view to_string(PlanFormat value) {
  switch (value) {
    case PlanFormat::Json: return "json";
    case PlanFormat::Github: return "github";
  }
  return "json";
}

}  // namespace ov::eval
