// ov/skills/wire.hpp: the entry through which ov-skills registers the skills machinery and the skill tool with the core.
//
//   ov::skills::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::skills {

void wire();

}  // namespace ov::skills
