#include "ov/base/execution_mode.hpp"

#include <array>
#include <utility>

namespace ov {
namespace {

constexpr std::array<std::pair<ExecutionMode, std::string_view>, 4> kModes = {{
    {ExecutionMode::Off, "off"},
    {ExecutionMode::Guarded, "guarded"},
    {ExecutionMode::Deep, "deep"},
    {ExecutionMode::Autonomous, "autonomous"},
}};

}  // namespace

std::string_view to_string(ExecutionMode mode) {
  for (const auto& [value, text] : kModes) {
    if (value == mode) return text;
  }
  return "off";
}

std::optional<ExecutionMode> parse_execution_mode(std::string_view text) {
  for (const auto& [value, name] : kModes) {
    if (name == text) return value;
  }
  return std::nullopt;
}

ExecutionMode parse_execution_mode_or_off(std::string_view text) {
  return parse_execution_mode(text).value_or(ExecutionMode::Off);
}

}  // namespace ov
