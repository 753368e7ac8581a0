// The strict JSON parser. nlohmann's own parser keeps the last of two equal keys without a
// trace and words its errors differently, so texts are parsed here by recursive descent
// straight into nlohmann values.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/file_read.hpp"
#include "ov/base/json.hpp"
#include "ov/base/os_error.hpp"
#include "source_map.hpp"

namespace ov::json {
namespace {

// Deepest nesting of arrays and objects that reads; one more level fails.
constexpr int kMaxDepth = 127;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the UTF-8 sequence starting at `p` (at most `left` bytes available), or 0 when
// the bytes there are not a well-formed sequence (overlong forms and surrogates included).
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  Parser(std::string_view text, detail::SourceMap* map) : text_(text), map_(map) {}

  void parse_document(Value& out) {
    const std::size_t begin = skip_space();
    Parsed parsed = parse_value(out);
    if (map_ != nullptr) record(&out, begin, std::move(parsed));
    skip_space();
    if (pos_ < text_.size()) fail("trailing characters", pos_ + 1);
  }

 private:
  // `consumed_end` is the offset just past the last byte read when the problem was found.
  [[noreturn]] void fail(const char* problem, std::size_t consumed_end) const {
    throw JsonError(problem, detail::position_in(text_, consumed_end));
  }
  [[noreturn]] void fail_eof(const char* what) const {
    throw JsonError(fmt::format("EOF while parsing {}", what),
                    detail::position_in(text_, text_.size()));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  std::size_t skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return pos_;
  }

  // What a parsed value leaves for its caller to record once the value has its final place.
  struct Parsed {
    std::size_t end = 0;                       // offset just past the value
    std::unique_ptr<detail::ObjectKeys> keys;  // objects only, when positions are kept
  };

  void record(const Value* node, std::size_t begin, Parsed parsed) {
    map_->add(node, detail::NodeSource{begin, parsed.end, std::move(parsed.keys)});
  }

  // Parses the value starting at pos_ (whitespace already skipped) into `out`. Records the
  // value's children, not the value itself: its final address is known only to the caller.
  Parsed parse_value(Value& out) {
    if (at_end()) fail_eof("a value");
    switch (peek()) {
      case 'n':
        parse_ident("null");
        out = nullptr;
        return {pos_, nullptr};
      case 't':
        parse_ident("true");
        out = true;
        return {pos_, nullptr};
      case 'f':
        parse_ident("false");
        out = false;
        return {pos_, nullptr};
      case '"': {
        std::string s;
        parse_string(s);
        out = std::move(s);
        return {pos_, nullptr};
      }
      case '[':
        parse_array(out);
        return {pos_, nullptr};
      case '{':
        return parse_object(out);
      default:
        if (peek() == '-' || is_digit(peek())) {
          parse_number(out);
          return {pos_, nullptr};
        }
        fail("expected value", pos_ + 1);
    }
  }

  void parse_ident(std::string_view word) {
    for (char expected : word) {
      if (at_end()) fail_eof("a value");
      if (peek() != expected) fail("expected ident", pos_ + 1);
      ++pos_;
    }
  }

  void enter(std::size_t bracket) {
    if (++depth_ > kMaxDepth) fail("recursion limit exceeded", bracket + 1);
  }

  void parse_array(Value& out) {
    enter(pos_);
    ++pos_;  // '['
    std::vector<Value> items;
    std::vector<std::pair<std::size_t, Parsed>> spans;
    skip_space();
    if (at_end()) fail_eof("a list");
    if (peek() != ']') {
      while (true) {
        const std::size_t begin = skip_space();
        items.emplace_back();
        Parsed parsed = parse_value(items.back());
        if (map_ != nullptr) spans.emplace_back(begin, std::move(parsed));
        skip_space();
        if (at_end()) fail_eof("a list");
        if (peek() == ']') break;
        if (peek() != ',') fail("expected `,` or `]`", pos_ + 1);
        ++pos_;
        skip_space();
        if (at_end()) fail_eof("a value");
        if (peek() == ']') fail("trailing comma", pos_ + 1);
      }
    }
    ++pos_;  // ']'
    --depth_;
    out = Value::array();
    auto& array = out.get_ref<Value::array_t&>();
    // Moving the vector keeps its buffer, so the elements keep the addresses recorded below.
    array = std::move(items);
    if (map_ != nullptr) {
      for (std::size_t i = 0; i < array.size(); ++i) {
        record(&array[i], spans[i].first, std::move(spans[i].second));
      }
    }
  }

  Parsed parse_object(Value& out) {
    enter(pos_);
    ++pos_;  // '{'
    out = Value::object();
    // std::map nodes never move, so members are parsed in place and recorded at once.
    auto& object = out.get_ref<Value::object_t&>();
    std::unique_ptr<detail::ObjectKeys> keys;
    if (map_ != nullptr) keys = std::make_unique<detail::ObjectKeys>();
    skip_space();
    if (at_end()) fail_eof("an object");
    if (peek() != '}') {
      while (true) {
        if (peek() != '"') fail("key must be a string", pos_ + 1);
        std::string key;
        parse_string(key);
        const std::size_t key_end = pos_;
        skip_space();
        if (at_end()) fail_eof("an object");
        if (peek() != ':') fail("expected `:`", pos_ + 1);
        ++pos_;
        const std::size_t begin = skip_space();
        auto [it, inserted] = object.try_emplace(key);
        Parsed parsed;
        if (inserted) {
          parsed = parse_value(it->second);
        } else {
          // The later value replaces the earlier one, as in every generic JSON value.
          Value later;
          parsed = parse_value(later);
          if (map_ != nullptr) map_->forget_children(it->second);
          it->second = std::move(later);
        }
        if (map_ != nullptr) {
          record(&it->second, begin, std::move(parsed));
          if (!inserted) keys->repeats.emplace_back(key, key_end);
          keys->keys.emplace_back(std::move(key), key_end);
        }
        skip_space();
        if (at_end()) fail_eof("an object");
        if (peek() == '}') break;
        if (peek() != ',') fail("expected `,` or `}`", pos_ + 1);
        ++pos_;
        skip_space();
        if (at_end()) fail_eof("a value");
        if (peek() == '}') fail("trailing comma", pos_ + 1);
      }
    }
    ++pos_;  // '}'
    --depth_;
    return {pos_, std::move(keys)};
  }

  void parse_number(Value& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) fail_eof("a value");
    if (!is_digit(peek())) fail("invalid number", pos_ + 1);
    bool is_float = false;
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) fail("invalid number", pos_ + 1);
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) fail_eof("a value");
      if (!is_digit(peek())) fail("invalid number", pos_ + 1);
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) fail_eof("a value");
      if (!is_digit(peek())) fail("invalid number", pos_ + 1);
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      const char* digits = first + (negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(digits, last, magnitude);
      if (ec != std::errc() || ptr != last) fail("number out of range", pos_);
      if (!negative) {
        out = magnitude;
      } else if (magnitude == 0) {
        out = -0.0;  // a signed integer has no negative zero; keep the sign as a float
      } else if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out = static_cast<std::int64_t>(0 - magnitude);
      } else {
        fail("number out of range", pos_);
      }
      return;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports both overflow and underflow; only overflow is an error, a value
      // too small for a double reads as zero.
      if (decimal_exponent(first, last) < 0) {
        out = negative ? -0.0 : 0.0;
        return;
      }
      fail("number out of range", pos_);
    }
    if (ec != std::errc() || ptr != last) fail("invalid number", pos_);
    out = value;
  }

  // Decimal exponent of the first significant digit of a number text (which is not zero,
  // or from_chars would not have reported a range error).
  static long long decimal_exponent(const char* first, const char* last) {
    const char* p = first;
    if (*p == '-') ++p;
    long long integer_digits = 0;
    long long leading_fraction_zeros = 0;
    bool seen_nonzero = false;
    for (; p < last && is_digit(*p); ++p) {
      if (*p != '0') seen_nonzero = true;
      if (seen_nonzero) ++integer_digits;
    }
    if (p < last && *p == '.') {
      for (++p; p < last && is_digit(*p); ++p) {
        if (!seen_nonzero && *p == '0') ++leading_fraction_zeros;
        if (*p != '0') seen_nonzero = true;
      }
    }
    long long exponent = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
      ++p;
      bool minus = false;
      if (*p == '+' || *p == '-') minus = *p++ == '-';
      for (; p < last; ++p) {
        exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1'000'000'000);
      }
      if (minus) exponent = -exponent;
    }
    const long long base = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
    return base + exponent;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::uint32_t parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_eof("a string");
      const int digit = hex_value(peek());
      ++pos_;
      if (digit < 0) fail("invalid escape", pos_);
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  // Parses the string starting at the opening quote; leaves pos_ past the closing quote.
  void parse_string(std::string& out) {
    ++pos_;  // '"'
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    while (true) {
      // Copy the longest run of plain bytes at once.
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const unsigned char c = bytes[pos_];
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        const std::size_t n = utf8_sequence_length(bytes + pos_, text_.size() - pos_);
        if (n == 0) fail("invalid unicode code point", pos_ + 1);
        pos_ += n;
      }
      out.append(text_.data() + run, pos_ - run);
      if (at_end()) fail_eof("a string");
      const char c = peek();
      ++pos_;
      if (c == '"') return;
      if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (at_end()) fail_eof("a string");
      const char escape = peek();
      ++pos_;
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = parse_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape", pos_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) fail_eof("a string");
            if (peek() != '\\') fail("unexpected end of hex escape", pos_ + 1);
            ++pos_;
            if (at_end()) fail_eof("a string");
            if (peek() != 'u') fail("unexpected end of hex escape", pos_ + 1);
            ++pos_;
            const std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", pos_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape", pos_);
      }
    }
  }

  std::string_view text_;
  detail::SourceMap* map_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

JsonError::JsonError(std::string problem, std::optional<Position> position)
    : Error(position ? fmt::format("{} at line {} column {}", problem, position->line, position->column)
                     : problem),
      problem_(std::move(problem)),
      position_(position) {}

namespace detail {

Position position_in(std::string_view text, std::size_t end_offset) {
  end_offset = std::min(end_offset, text.size());
  const std::string_view read = text.substr(0, end_offset);
  const std::size_t lines = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t last_newline = read.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  return Position{lines + 1, end_offset - line_start};
}

Position SourceMap::position_at(std::size_t end_offset) const { return position_in(text_, end_offset); }

void SourceMap::forget_children(const Value& node) {
  if (!node.is_array() && !node.is_object()) return;
  for (const Value& child : node) {
    forget_children(child);
    nodes_.erase(&child);
  }
}

void parse_into(std::string_view text, Value& out, SourceMap* map) {
  Parser parser(text, map);
  parser.parse_document(out);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence_length(p + i, bytes.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.data() + i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace detail

Value parse(std::string_view text) {
  Value out;
  detail::parse_into(text, out, nullptr);
  return out;
}

Ordered parse_ordered(std::string_view text) {
  // The strict parser decides what is valid and words the errors; nlohmann's own parser then
  // builds the order-keeping tree of the text already known to be valid (its ordered map
  // assigns a repeated key in place, so the later value wins at the first key's place).
  Value checked;
  detail::parse_into(text, checked, nullptr);
  try {
    return Ordered::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what(), std::nullopt);
  }
}

std::string display_path(const std::filesystem::path& path) { return detail::utf8_lossy(path.native()); }

std::string read_file_text(const std::filesystem::path& path) {
  return with_context("reading JSON " + display_path(path), [&] { return read_whole_file(path); });
}

Value read_file(const std::filesystem::path& path) {
  const std::string text = read_file_text(path);
  return with_context("parsing JSON " + display_path(path), [&] { return parse(text); });
}

Ordered read_file_ordered(const std::filesystem::path& path) {
  const std::string text = read_file_text(path);
  return with_context("parsing JSON " + display_path(path), [&] { return parse_ordered(text); });
}

}  // namespace ov::json
