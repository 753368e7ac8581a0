#include "ov/base/unicode_text.hpp"

#include <utf8proc.h>

namespace ov {
namespace {

// One decoded character: its code point (-1 for an invalid byte) and its length in bytes.
struct UnicodeStep {
  utf8proc_int32_t code_point;
  std::size_t length;
};

UnicodeStep unicode_decode_at(std::string_view text, std::size_t at) {
  utf8proc_int32_t code_point = -1;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + at;
  const utf8proc_ssize_t n = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
  if (n <= 0) return {-1, 1};
  return {code_point, static_cast<std::size_t>(n)};
}

bool unicode_is_alphanumeric(utf8proc_int32_t code_point) {
  if (code_point < 0) return false;
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// `text` with the characters at both ends removed while `strip` holds for them.
template <class Strip>
std::string_view unicode_trim_while(std::string_view text, Strip strip) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const UnicodeStep step = unicode_decode_at(text, begin);
    if (!strip(step.code_point)) break;
    begin += step.length;
  }
  // The end of the last character that must stay; found by walking forward once.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const UnicodeStep step = unicode_decode_at(text, at);
    at += step.length;
    if (!strip(step.code_point)) end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool is_unicode_alphanumeric(char32_t code_point) {
  return code_point <= 0x10FFFF && unicode_is_alphanumeric(static_cast<utf8proc_int32_t>(code_point));
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  return unicode_trim_while(text, [](utf8proc_int32_t c) { return c >= 0 && is_unicode_space(static_cast<char32_t>(c)); });
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const UnicodeStep step = unicode_decode_at(text, at);
    if (step.code_point < 0) {
      out.push_back(text[at]);
    } else if (step.code_point < 0x80) {
      const char c = text[at];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      utf8proc_uint8_t encoded[4];
      const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(step.code_point), encoded);
      out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    }
    at += step.length;
  }
  return out;
}

std::string_view trim_non_alphanumeric(std::string_view text) {
  return unicode_trim_while(text, [](utf8proc_int32_t c) { return !unicode_is_alphanumeric(c); });
}

}  // namespace ov
