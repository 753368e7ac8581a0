// ov/channel/wire.hpp: the entry through which ov-channel registers the channel machinery and its tools with the core.
//
//   ov::channel::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::channel {

void wire();

}  // namespace ov::channel
