// The JSON writer. nlohmann's dump writes floats as "1e-07" and throws on invalid UTF-8;
// records need the shortest round-trip form ("1e-7", "1.0") and a writer that never fails.

#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "source_map.hpp"

namespace ov::json {
namespace {

void write_string(std::string& out, std::string_view text) {
  // Values built in code may hold any bytes; invalid UTF-8 is written as U+FFFD so that the
  // output always reads back.
  std::string repaired;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    repaired = detail::utf8_lossy(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (escape != nullptr) {
      out += escape;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

template <class Json>
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  std::string write(const Json& value) {
    write_value(value, 0);
    return std::move(out_);
  }

 private:
  void newline(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  void write_value(const Json& value, int depth) {
    switch (value.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
      case nlohmann::json::value_t::binary:
        out_ += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out_ += value.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(value.template get<std::uint64_t>());
        return;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(value.template get<std::int64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        out_ += format_double(value.template get<double>());
        return;
      case nlohmann::json::value_t::string:
        write_string(out_, value.template get_ref<const typename Json::string_t&>());
        return;
      case nlohmann::json::value_t::array: {
        if (value.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const Json& item : value) {
          if (!first) out_.push_back(',');
          first = false;
          if (pretty_) newline(depth + 1);
          write_value(item, depth + 1);
        }
        if (pretty_) newline(depth);
        out_.push_back(']');
        return;
      }
      case nlohmann::json::value_t::object: {
        if (value.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          if (pretty_) newline(depth + 1);
          write_string(out_, it.key());
          out_ += pretty_ ? ": " : ":";
          write_value(it.value(), depth + 1);
        }
        if (pretty_) newline(depth);
        out_.push_back('}');
        return;
      }
    }
  }

  bool pretty_;
  std::string out_;
};

}  // namespace

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits in scientific form, "d.ddde±x", then laid out by hand.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // The exponent is "e+XX" / "e-XX"; the buffer is not NUL-terminated, so parse the range.
  std::string_view exponent_text = sci.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;  // significant digits without the point
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int count = static_cast<int>(digits.size());
  if (exponent >= 0 && exponent < 16) {
    if (count <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
  } else if (exponent < 0 && exponent >= -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
  }
  return out;
}

double widen_float(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double wide = 0;
  std::from_chars(buffer, end, wide);
  return wide;
}

std::string dump(const Value& value) { return Writer<Value>(false).write(value); }
std::string dump(const Ordered& value) { return Writer<Ordered>(false).write(value); }
std::string dump_pretty(const Value& value) { return Writer<Value>(true).write(value); }
std::string dump_pretty(const Ordered& value) { return Writer<Ordered>(true).write(value); }

}  // namespace ov::json
