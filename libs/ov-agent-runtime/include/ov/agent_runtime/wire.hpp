// ov/agent_runtime/wire.hpp: the entry through which ov-agent-runtime registers the one-shot provider runtime and the agent turn executor with the core.
//
//   ov::agent_runtime::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::agent_runtime {

void wire();

}  // namespace ov::agent_runtime
