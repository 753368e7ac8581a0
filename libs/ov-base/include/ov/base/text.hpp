// ov/base/text.hpp: small text helpers shared by many subsystems: ASCII white space,
// finding a JSON object or array inside free model output, cutting UTF-8 text at character
// boundaries, masking a credential for display, HTML escaping and the placeholder list of SQL
// IN clauses.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// The six ASCII white-space characters: space, \t, \n, \r, \f and \v.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `text` without leading and trailing ASCII white space, as a view into `text`.
std::string_view trim_ascii_space(std::string_view text);

// True when `text` is empty or holds only ASCII white space.
bool is_ascii_blank(std::string_view text);

// `text` with A-Z turned into a-z; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// The first balanced JSON object or array in `text`, as a view into `text`.
// `opener` '{' looks for an object, '[' for an array, any other character for whichever of
// the two comes first. Brackets inside strings (with backslash escapes) are ignored; brackets
// of the other kind are not counted. Nothing when no opener is found or it is never closed.
//   extract_json_slice("Sure: {\"a\":\"}\"} ok", '{') == "{\"a\":\"}\"}"
std::optional<std::string_view> extract_json_slice(std::string_view text, char opener);

// Whether `bytes` is well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that does not end inside a UTF-8
// character. The whole text when it is not longer than `max_bytes`.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Shortens `text` to truncate_at_char_boundary(text, max_bytes); true when it was shortened.
bool truncate_string_in_place(std::string& text, std::size_t max_bytes);

// The longest suffix of at most `max_bytes` bytes that starts on a character boundary.
std::string_view tail_at_char_boundary(std::string_view text, std::size_t max_bytes);

// A credential masked for display: "" stays "", fewer than 9 characters give "****",
// anything longer its first 4 characters, "..." and its last 4 (characters, not bytes).
std::string mask_secret(std::string_view secret);

// `text` with & < > " ' written as &amp; &lt; &gt; &quot; &#39;.
std::string html_escape(std::string_view text);

// `text` in double quotes the way a debug printer writes a string: quote, backslash, \n, \r
// and \t escaped, other control characters and DEL as "\u{hex}".
std::string quote_debug(std::string_view text);

// "?,?,?" for count 3. `count` must be at least 1 (an empty IN list is the caller's case to
// skip); 0 is a programming error and aborts.
std::string sql_placeholders(std::size_t count);

}  // namespace ov
