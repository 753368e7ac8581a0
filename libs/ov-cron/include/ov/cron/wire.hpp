// ov/cron/wire.hpp: the entry through which ov-cron registers the cron machinery and the manage_cron tool with the core.
//
//   ov::cron::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::cron {

void wire();

}  // namespace ov::cron
