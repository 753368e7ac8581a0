// ov/design/wire.hpp: the entry through which ov-design registers the design, canvas and artifact tools with the core.
//
//   ov::design::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::design {

void wire();

}  // namespace ov::design
