// ov/knowledge/wire.hpp: the entry through which ov-knowledge registers the knowledge machinery, note and knowledge tools with the core.
//
//   ov::knowledge::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::knowledge {

void wire();

}  // namespace ov::knowledge
