// ov/base/os_error.hpp: an operating-system failure carried as an ov::Error.
//
// File, lock and process operations report the system's own error unchanged: the
// errno value stays available for callers that branch on it (already-exists, would-block),
// and the message is the system's description followed by the number, for example
// "File exists (os error 17)".
#pragma once

#include <string>
#include <system_error>

#include "ov/base/error.hpp"

namespace ov {

// Thread safety: immutable after construction.
class OsError : public Error {
 public:
  // `errno_value` is the raw errno; the message is "<description> (os error <errno_value>)".
  explicit OsError(int errno_value);
  int errno_value() const noexcept { return errno_value_; }
  std::error_code code() const noexcept { return {errno_value_, std::system_category()}; }

 private:
  int errno_value_;
};

// "<description> (os error <errno_value>)", the text of an OsError.
std::string os_error_text(int errno_value);

// Throws OsError(errno) for the current errno. Call right after the failing system call.
[[noreturn]] void throw_last_os_error();

}  // namespace ov
