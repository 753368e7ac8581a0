#include "ov/eval/unsigned_decimal.hpp"

#include "ov/base/error.hpp"

namespace ov::eval {

std::uint64_t parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" has no digits: that reads as a bad digit, not as an empty text.
  if (digits.empty()) throw Error("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) throw Error("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace ov::eval
