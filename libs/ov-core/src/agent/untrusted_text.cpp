// Wrapping outside text for a model; see ov/core/agent/untrusted_text.hpp.
#include "ov/core/agent/untrusted_text.hpp"

#include <cctype>

namespace ov::core {

namespace {

constexpr std::string_view kUntrustedCloseTag = "</untrusted_external_data";

bool untrusted_source_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == ':' ||
         c == '-';
}

bool starts_with_close_tag(std::string_view text, std::size_t at) {
  if (text.size() - at < kUntrustedCloseTag.size()) return false;
  for (std::size_t i = 0; i < kUntrustedCloseTag.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[at + i]);
    if (std::tolower(c) != kUntrustedCloseTag[i]) return false;
  }
  return true;
}

}  // namespace

std::string wrap_untrusted_external_data(std::string_view source, std::string_view text) {
  std::string out;
  out.reserve(text.size() + kUntrustedDataNotice.size() + source.size() + 80);
  out.append(kUntrustedDataNotice);
  out.append("\n<untrusted_external_data source=\"");
  for (char c : source) out.push_back(untrusted_source_char(c) ? c : '_');
  out.append("\">\n");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && starts_with_close_tag(text, i)) {
      out.append("<\\/");
      i += 1;  // the '/' is written above; the loop copies the rest of the tag
      continue;
    }
    out.push_back(text[i]);
  }
  out.append("\n</untrusted_external_data>");
  return out;
}

}  // namespace ov::core
