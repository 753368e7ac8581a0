// ov/dash/wire.hpp: the entry through which ov-dash registers the session facets, the /recap hook and recap retention with the core.
//
//   ov::dash::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::dash {

void wire();

}  // namespace ov::dash
