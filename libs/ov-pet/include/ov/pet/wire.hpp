// ov/pet/wire.hpp: the entry through which ov-pet registers the pet configuration updater with the core.
//
//   ov::pet::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::pet {

void wire();

}  // namespace ov::pet
