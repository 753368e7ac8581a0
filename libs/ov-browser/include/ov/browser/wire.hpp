// ov/browser/wire.hpp: the entry through which ov-browser registers the browser tool and its hooks with the core.
//
//   ov::browser::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::browser {

void wire();

}  // namespace ov::browser
