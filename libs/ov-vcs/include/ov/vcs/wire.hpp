// ov/vcs/wire.hpp: the entry through which ov-vcs registers the version-control hooks with the core.
//
//   ov::vcs::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::vcs {

void wire();

}  // namespace ov::vcs
