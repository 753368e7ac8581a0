// ov/updater/wire.hpp: the entry through which ov-updater registers the automatic update check and the app_update tool with the core.
//
//   ov::updater::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::updater {

void wire();

}  // namespace ov::updater
