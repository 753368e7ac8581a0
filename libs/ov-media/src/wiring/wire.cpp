#include "ov/media/wire.hpp"

#include <mutex>

namespace ov::media {

void wire() {
  static std::once_flag wired;
  std::call_once(wired, [] {
    // Nothing of this library is registered yet; its tools, hooks and start-up tasks are
    // added here as they are built.
  });
}

}  // namespace ov::media
