// ov/mac/wire.hpp: the entry through which ov-mac registers the mac_control tool and its exec hooks with the core.
//
//   ov::mac::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::mac {

void wire();

}  // namespace ov::mac
