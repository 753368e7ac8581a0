// ov/local_llm/wire.hpp: the entry through which ov-local-llm registers the local-model maintenance with the core.
//
//   ov::local_llm::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::local_llm {

void wire();

}  // namespace ov::local_llm
