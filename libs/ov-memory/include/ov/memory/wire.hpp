// ov/memory/wire.hpp: the entry through which ov-memory registers the memory runtimes with the core.
//
//   ov::memory::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::memory {

void wire();

}  // namespace ov::memory
