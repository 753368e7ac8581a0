// ov/goal/wire.hpp: the entry through which ov-goal registers the goal runtime and the goal tools with the core.
//
//   ov::goal::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::goal {

void wire();

}  // namespace ov::goal
