// ov/improve/wire.hpp: the entry through which ov-improve registers the improvement-loop hooks with the core.
//
//   ov::improve::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::improve {

void wire();

}  // namespace ov::improve
