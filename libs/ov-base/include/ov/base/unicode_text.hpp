// ov/base/unicode_text.hpp: Unicode-aware trimming and lower-casing of UTF-8 text, for keys
// and checks that must treat "Ünïcode " and "ünïcode" alike.
//
// Invalid UTF-8 is never refused: each byte that does not start a valid character counts as
// one character that is neither white space nor a letter or digit, and is copied unchanged.
//
//   ov::trim_unicode_space("\u3000 Hello\u00a0")      == "Hello"
//   ov::to_lower_unicode("ÄBC")                       == "äbc"
//   ov::trim_non_alphanumeric("¿Qué tal? 🙂")          == "Qué tal"
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ov {

// Whether `code_point` has the Unicode White_Space property (the ASCII white space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000).
bool is_unicode_space(char32_t code_point);

// Whether `code_point` is a letter or a digit: Unicode general categories L* and N*.
bool is_unicode_alphanumeric(char32_t code_point);

// `text` without leading and trailing Unicode white space, as a view into `text`.
std::string_view trim_unicode_space(std::string_view text);

// `text` with every character replaced by its simple (one-to-one) lower-case mapping.
std::string to_lower_unicode(std::string_view text);

// `text` without the leading and trailing characters that are neither letters nor digits
// (Unicode general categories L* and N*), as a view into `text`.
std::string_view trim_non_alphanumeric(std::string_view text);

}  // namespace ov
