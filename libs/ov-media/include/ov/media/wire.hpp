// ov/media/wire.hpp: the entry through which ov-media registers image and audio generation and speech-to-text with the core.
//
//   ov::media::wire();  // before ov::core::init_runtime; later calls return at once
//
// Thread safety: any thread; the first call does the work, a concurrent caller waits for it.
#pragma once

namespace ov::media {

void wire();

}  // namespace ov::media
