#include "ov/base/thread_name.hpp"

#include <sys/prctl.h>

namespace ov {

void set_current_thread_name(std::string_view name) {
  char buffer[16] = {};  // the kernel keeps 15 bytes and a terminator
  name.copy(buffer, sizeof buffer - 1);
  ::prctl(PR_SET_NAME, buffer, 0, 0, 0);
}

}  // namespace ov
