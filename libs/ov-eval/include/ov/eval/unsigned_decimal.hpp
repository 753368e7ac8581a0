// ov/eval/unsigned_decimal.hpp: strict parsing of unsigned decimal numbers typed by people
// (environment variables, "i/n" shard selectors).
//
// The accepted form is an optional leading '+' followed by one or more ASCII digits:
// no blanks, no '-', nothing else. Failures throw ov::Error with the texts scripts and
// users already see from the rest of the tool chain:
//   ""        -> "cannot parse integer from empty string"
//   "12a"     -> "invalid digit found in string"   (also "+", "-5", " 1")
//   "70000"   -> "number too large to fit in target type"  (for a 16-bit target)
// Digits are taken left to right, so "70000x" as a 16-bit number reports the overflow.
#pragma once

#include <cstdint>
#include <string_view>

namespace ov::eval {

// Parses `text` as a number no larger than `max`. Throws ov::Error as above.
std::uint64_t parse_unsigned_decimal(std::string_view text, std::uint64_t max);

inline std::uint16_t parse_u16(std::string_view text) {
  return static_cast<std::uint16_t>(parse_unsigned_decimal(text, UINT16_MAX));
}
inline std::uint32_t parse_u32(std::string_view text) {
  return static_cast<std::uint32_t>(parse_unsigned_decimal(text, UINT32_MAX));
}

}  // namespace ov::eval
