// ov/weather/wire.hpp: the entry through which ov-weather registers the weather tool and its system-prompt source with the core.
//
//   ov::weather::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::weather {

void wire();

}  // namespace ov::weather
