// ov/eval/feature_wiring.hpp: the one place where the evaluation program wires the feature
// libraries into the core's registries, before the core starts.
//
//   wire_all_features();              // any number of times, from any thread
//   ov::core::init_runtime("eval");
//
// Thread safety: any thread; each library's wiring runs once per process.
#pragma once

namespace ov::eval {

// Calls every feature library's wire() in the fixed order. Reports nothing; a library that
// finds its registry frozen aborts the process with its own message.
void wire_all_features();

}  // namespace ov::eval
