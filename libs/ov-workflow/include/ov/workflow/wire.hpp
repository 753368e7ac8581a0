// ov/workflow/wire.hpp: the entry through which ov-workflow registers the workflow runtimes and the workflow tool with the core.
//
//   ov::workflow::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::workflow {

void wire();

}  // namespace ov::workflow
