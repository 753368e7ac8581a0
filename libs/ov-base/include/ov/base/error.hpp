// ov/base/error.hpp: the error type of the whole system, context chains and the
// "Error: ... Caused by: ..." report.
//
// Fallible operations throw. A layer that wants to say what it was doing wraps the
// failure with `with_context`, which nests the original exception inside an
// `ov::Error` carrying the context line (std::throw_with_nested); `error_chain`
// walks that nesting from the outermost context to the innermost cause.
//
//   auto plan = ov::with_context("reading plan " + path.string(), [&] { return read(path); });
//
// Internal invariants use OV_ASSERT / ov::fatal: the message goes to standard error and
// the process aborts at once, in any thread, without unwinding.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ov {

// A failure with a human-readable message. Thread safety: immutable after construction.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  explicit Error(const char* message) : std::runtime_error(message) {}
};

// An error of a closed set whose callers branch on the kind: `code()` is a stable
// snake_case word (for example "command_too_large").
class CodedError : public Error {
 public:
  CodedError(std::string code, const std::string& message) : Error(message), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// Throws `Error(context)` with the exception currently being handled nested inside it.
// Must be called from inside a catch block.
[[noreturn]] void rethrow_with_context(std::string context);

// Runs `fn` and, when it throws, rethrows with `context` as the new outermost line.
template <class F>
auto with_context(std::string context, F&& fn) -> std::invoke_result_t<F&> {
  try {
    return fn();
  } catch (...) {
    rethrow_with_context(std::move(context));
  }
}

// The messages of `e` and of every exception nested inside it, outermost first.
std::vector<std::string> error_chain(const std::exception& e);
// Same for a captured exception; a non-std exception reads as "unknown error".
std::vector<std::string> error_chain(const std::exception_ptr& e);

// The first exception of type E in `error`'s context chain (the error itself, then each
// nested cause), or nullptr. The pointer lives as long as `error` (the chain's causes are
// held by its nested exception pointers).
template <class E>
const E* find_in_chain(const std::exception& error) {
  if (const auto* hit = dynamic_cast<const E*>(&error)) return hit;
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    if (nested->nested_ptr()) {
      try {
        nested->rethrow_nested();
      } catch (const std::exception& inner) {
        return find_in_chain<E>(inner);
      } catch (...) {
      }
    }
  }
  return nullptr;
}

// The full message chain joined with ": " on one line ("outer: middle: inner"), for
// logs and result records that keep a single text.
std::string error_text(const std::exception& e);
std::string error_text(const std::exception_ptr& e);

// The report printed on standard error when a command fails:
//   Error: <outermost>
//
//   Caused by:
//       <lone cause>            (one cause: indented four spaces)
//       0: <cause>              (two or more: index right-aligned in five columns)
// Lines inside a multi-line message are indented to the column of its first line.
// Ends with a line feed.
std::string format_error_report(const std::exception_ptr& e);

// Prints `message` to standard error and aborts the process (SIGABRT), without cleanup.
[[noreturn]] void fatal(std::string_view message);

}  // namespace ov

// Checks an internal invariant; never use it for input the outside world controls.
#define OV_ASSERT(condition, message)                                                \
  do {                                                                               \
    if (!(condition)) ::ov::fatal(std::string("assertion failed: ") + (message));    \
  } while (false)
