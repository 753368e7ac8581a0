#include "ov/base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ov {

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the message pointer (maybe a static string, maybe `buffer`).
  const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

OsError::OsError(int errno_value) : Error(os_error_text(errno_value)), errno_value_(errno_value) {}

void throw_last_os_error() { throw OsError(errno); }

}  // namespace ov
