// ov/assistant/wire.hpp: the entry through which ov-assistant registers the personal assistant with the core.
//
//   ov::assistant::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::assistant {

void wire();

}  // namespace ov::assistant
