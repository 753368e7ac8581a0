// ov/testing/error_of.hpp: what a call under test throws, as one text.
//   EXPECT_EQ(ov::testing::error_of([&] { read_plan(file); }), "reading plan p: missing field `x`");
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ov/base/error.hpp"

namespace ov::testing {

// ov::error_text of what `fn` throws (the message and every cause, joined with ": "), or ""
// when it returns normally.
template <class F>
std::string error_of(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const std::exception& e) {
    return ov::error_text(e);
  }
  return "";
}

// ov::error_chain of what `fn` throws (the message, then each cause), or nothing when it
// returns normally.
template <class F>
std::vector<std::string> error_chain_of(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const std::exception& e) {
    return ov::error_chain(e);
  }
  return {};
}

}  // namespace ov::testing
