// Canonical JSON writer. It writes straight into one string without building an
// intermediate canonical tree: digests are computed over large evidence documents and
// every copy would be paid again per digest.
#include "ov/eval_spec/canonical_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/json.hpp"

namespace ov::eval_spec {
namespace {

constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kTwoPow63 = 9223372036854775808.0;

// The integer form of an integral float within range, else nullopt (the float stays).
std::optional<std::variant<std::uint64_t, std::int64_t>> integral_form(double x) {
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  if (x >= 0.0 && x <= kTwoPow64) {  // -0.0 compares equal to 0.0 and lands here
    if (x == kTwoPow64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
  }
  if (x >= -kTwoPow63 && x < 0.0) return static_cast<std::int64_t>(x);
  return std::nullopt;
}

void write_unsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void write_signed(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// A float that canonicalization left as a float (or any float, for robustness).
void write_float(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  if (x < 0) {
    out += '-';
    x = -x;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  char digit_buf[24];  // at most 17 significant digits
  std::size_t digit_count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digit_buf[digit_count++] = c;
  }
  while (digit_count > 1 && digit_buf[digit_count - 1] == '0') --digit_count;
  const std::string_view digits(digit_buf, digit_count);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  write_unsigned(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
}

void write_string(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, run_start, std::string::npos);
  out += '"';
}

// std::string's operator< compares through char_traits<char>, which orders as unsigned
// bytes: exactly the canonical key order.
template <class Json>
void write_value(std::string& out, const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get_ref<const typename Json::boolean_t&>() ? "true" : "false";
      return;
    case value_t::number_unsigned:
      write_unsigned(out, v.template get<std::uint64_t>());
      return;
    case value_t::number_integer:
      write_signed(out, v.template get<std::int64_t>());
      return;
    case value_t::number_float: {
      const double x = v.template get<double>();
      if (auto i = integral_form(x)) {
        std::visit(
            [&](auto n) {
              if constexpr (std::is_same_v<decltype(n), std::uint64_t>) {
                write_unsigned(out, n);
              } else {
                write_signed(out, n);
              }
            },
            *i);
      } else {
        write_float(out, x);
      }
      return;
    }
    case value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case value_t::binary:
      // Values read from JSON text never hold binary; write it as nlohmann's array form.
      write_value(out, Json(std::vector<std::uint8_t>(v.get_binary().begin(), v.get_binary().end())));
      return;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      if constexpr (std::is_same_v<Json, nlohmann::json>) {
        // std::map keeps the keys in byte order already.
        bool first = true;
        for (const auto& [key, element] : v.items()) {
          if (!first) out += ',';
          first = false;
          write_string(out, key);
          out += ':';
          write_value(out, element);
        }
      } else {
        // Insertion order: sort pointers to the entries (records usually have few keys,
        // so a small stack buffer avoids an allocation per object).
        using Entry = typename Json::object_t::value_type;
        const auto& object = v.template get_ref<const typename Json::object_t&>();
        constexpr std::size_t kInline = 32;
        std::array<const Entry*, kInline> inline_entries;
        std::vector<const Entry*> heap_entries;
        std::span<const Entry*> entries;
        if (object.size() <= kInline) {
          entries = std::span<const Entry*>(inline_entries.data(), object.size());
        } else {
          heap_entries.resize(object.size());
          entries = heap_entries;
        }
        std::size_t n = 0;
        for (const auto& entry : object) entries[n++] = &entry;
        const auto by_key = [](const Entry* a, const Entry* b) { return a->first < b->first; };
        if (!std::is_sorted(entries.begin(), entries.end(), by_key)) {
          std::sort(entries.begin(), entries.end(), by_key);
        }
        bool first = true;
        for (const auto* entry : entries) {
          if (!first) out += ',';
          first = false;
          write_string(out, entry->first);
          out += ':';
          write_value(out, entry->second);
        }
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

nlohmann::json canonicalize_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float: {
      if (auto i = integral_form(value.get<double>())) {
        return std::visit([](auto n) { return nlohmann::json(n); }, *i);
      }
      return value;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(value.size());
      for (const auto& element : value) out.push_back(canonicalize_json_value(element));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, element] : value.items()) out[key] = canonicalize_json_value(element);
      return out;
    }
    default:
      return value;
  }
}

std::string canonical_json_bytes(const nlohmann::json& value) {
  std::string out;
  out.reserve(256);
  write_value(out, value);
  return out;
}

std::string canonical_json_bytes(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(256);
  write_value(out, value);
  return out;
}

std::string canonical_json_sha256(const nlohmann::json& value) {
  return ov::crypto::sha256_hex(canonical_json_bytes(value));
}

std::string canonical_json_sha256(const nlohmann::ordered_json& value) {
  return ov::crypto::sha256_hex(canonical_json_bytes(value));
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  return with_context("reading " + ov::json::display_path(path), [&] { return ov::crypto::sha256_file_hex(path); });
}

std::uint64_t stable_shard_index(std::string_view key, std::uint16_t shard_total) {
  const ov::crypto::Sha256Digest digest = ov::crypto::sha256(key);
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < 8; ++i) h = (h << 8) | digest[i];
  const std::uint64_t n = shard_total == 0 ? 1 : shard_total;
  return h % n;
}

}  // namespace ov::eval_spec
