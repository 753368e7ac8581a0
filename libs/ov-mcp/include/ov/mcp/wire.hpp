// ov/mcp/wire.hpp: the entry through which ov-mcp registers the MCP resource and prompt tools, hooks and mention provider with the core.
//
//   ov::mcp::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::mcp {

void wire();

}  // namespace ov::mcp
