// ov/acp/wire.hpp: the entry through which ov-acp registers the acp_spawn tool and the ACP binary resolver with the core.
//
//   ov::acp::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::acp {

void wire();

}  // namespace ov::acp
