// ov/base/json.hpp: strict JSON reading and deterministic writing, shared by every record.
//
// Two value types:
//   ov::json::Value   (nlohmann::json)          free-form values; objects keep keys sorted
//   ov::json::Ordered (nlohmann::ordered_json)  records; keys in declaration order
//
// Reading is strict: exactly one JSON text, only space, tab, CR or LF after it, no byte-order
// mark, nesting of at most 127 levels, strings of valid UTF-8, and failures reported as
// "<problem> at line L column C". Numbers keep their kind as written: a non-negative integer
// is unsigned, a negative one signed, anything with a fraction or exponent a float. Generic
// values keep the later of two equal keys; typed records (see json_reader.hpp) refuse
// duplicates with "duplicate field `k`".
//
// Writing puts floats in shortest round-trip form ("1.0", "1e-7"), NaN and infinities as
// null, and non-ASCII text as UTF-8.
//
//   ov::json::Value v = ov::json::parse(R"({"b":1,"a":[true,null]})");
//   ov::json::dump(v) == R"({"a":[true,null],"b":1})"
//
// This header only forward-declares nlohmann; json_reader.hpp has the record helpers.
// Every function here is pure (or reads one file) and may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov/base/error.hpp"

namespace ov::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A place in a JSON text: 1-based line, and the column of the last byte read on that line
// (1-based; 0 when nothing of the line was read yet, as for an empty text).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A failure to parse JSON text or to convert it into a record.
// what() is "<problem> at line L column C" when the position is known, else "<problem>".
// Thread safety: immutable after construction.
class JsonError : public Error {
 public:
  JsonError(std::string problem, std::optional<Position> position);
  const std::string& problem() const noexcept { return problem_; }
  const std::optional<Position>& position() const noexcept { return position_; }

 private:
  std::string problem_;
  std::optional<Position> position_;
};

// Parses exactly one JSON text into a free-form value (later duplicate keys win).
// Throws JsonError ("EOF while parsing a value at line 1 column 0", "trailing characters
// at line 1 column 9", "recursion limit exceeded at line 1 column 128", ...).
Value parse(std::string_view text);

// Parses exactly one JSON text like parse(), with the same rules and errors, but keeps the
// keys of every object in the order they were written: for documents that are rewritten and
// must keep the user's layout. A repeated key keeps the place of its first occurrence and the
// value of its last.
Ordered parse_ordered(std::string_view text);

// Reads a whole file and parses it. A file that cannot be read fails with the context
// "reading JSON <path>" around the OsError; text that does not parse fails with the
// context "parsing JSON <path>" around the JsonError. The path is shown with bytes that
// are not UTF-8 replaced by U+FFFD.
Value read_file(const std::filesystem::path& path);

// read_file() with the key order kept, as parse_ordered() keeps it.
Ordered read_file_ordered(const std::filesystem::path& path);

// The whole content of `path` as bytes; failures carry the context "reading JSON <path>".
// For readers that parse the text themselves (see read_file_as in json_reader.hpp).
std::string read_file_text(const std::filesystem::path& path);

// `path` as display text: bytes that do not form UTF-8 are replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Compact text: no whitespace.
std::string dump(const Value& value);
std::string dump(const Ordered& value);
// Pretty text: two-space indentation, one member or element per line, ": " after keys,
// "[]" and "{}" when empty, no trailing line feed.
std::string dump_pretty(const Value& value);
std::string dump_pretty(const Ordered& value);

// Shortest text that reads back to the same double. Decimal notation when the decimal
// exponent is in [-5, 16), always with a fraction part ("1.0", "0.1", "100.0", "0.00001");
// otherwise scientific without '+' or leading exponent zeros ("1e-7", "1e16", "1.5e300").
// NaN and infinities, which JSON cannot hold, give "null".
std::string format_double(double value);

// A 32-bit float as the double that is written like the float's own shortest text, for
// storing 32-bit numbers in a Value: widen_float(0.1f) is written "0.1", where the plain
// widening would be written "0.10000000149011612".
double widen_float(float value);

}  // namespace ov::json
