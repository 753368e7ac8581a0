// The gate of every tool call.

#include "ov/core/tools/tool_gate.hpp"

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/core/tools/tool_registry.hpp"

namespace ov::core::tools {

std::string execute_tool_with_context(std::string_view name, const nlohmann::json& arguments,
                                      const ToolExecContext& context) {
  ToolRegistry& registry = tool_registry();
  registry.freeze();
  ToolExecContext handler_context = context;
  return execute_tool_call(registry, handler_context, name, arguments);
}

std::string execute_tool_with_raw_arguments(std::string_view name, std::string_view raw_arguments,
                                            const ToolExecContext& context) {
  return execute_tool_with_context(name, ov::json::parse(raw_arguments), context);
}

}  // namespace ov::core::tools
