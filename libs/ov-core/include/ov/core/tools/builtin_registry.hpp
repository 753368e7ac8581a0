// ov/core/tools/builtin_registry.hpp: the core's own tools, in their fixed order, as the
// process-wide tool registry starts with them.
//
// Every built-in reserves its name and aliases, so that no feature library can take them
// ("duplicate tool registration: exec" aborts the registry build). A built-in whose handler
// is not part of this program yet has no constructor: it is reserved but not served, and a
// call of it fails as an unknown tool ("Unknown tool: read").
//
// Thread safety: pure; any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "ov/core/tools/tool_registry.hpp"

namespace ov::core::tools {

// How many built-ins there are, and how many keys (names plus aliases) they reserve.
inline constexpr std::size_t kBuiltinToolCount = 62;
inline constexpr std::size_t kBuiltinToolKeyCount = 66;

// The built-in registrations in their fixed order ("exec", "process", "read" with alias
// "read_file", ...).
std::vector<ToolRegistration> builtin_tool_registrations();

}  // namespace ov::core::tools
