// ov/base/json_reader.hpp: typed, strict reading of JSON into records, and the helpers that
// records use to write themselves. Include it from .cpp files only (it pulls in the full
// nlohmann header).
//
// A record declares one reader next to its struct and uses ObjectReader:
//
//   void from_json(const ov::json::Value& in, CaseResult& value) {
//     ov::json::ObjectReader r(in, "CaseResult", {"caseId", "outcome", "reason", "checks"});
//     r.required("caseId", value.case_id);            // "missing field `caseId`"
//     r.required("outcome", value.outcome);           // an enum with json_enum_names()
//     r.optional("reason", value.reason);             // absent or null: nullopt
//     r.optional("checks", value.checks, {});         // absent: the fallback; null refused
//     r.finish();                                     // "unknown field `x`, expected ..."
//   }
//
//   CaseResult a = ov::json::parse_as<CaseResult>(text);        // positions, duplicates refused
//   CaseResult b = ov::json::read_file_as<CaseResult>(path);    // + "parsing JSON <path>"
//   CaseResult c = ov::json::from_value<CaseResult>(value);     // from a tree: no positions
//
// Messages follow one wording everywhere: "invalid type: <found>, expected <what>",
// "invalid value: <found>, expected <what>", "missing field `k`", "duplicate field `k`",
// "unknown field `k`, expected one of `a`, `b`, `c`", "unknown variant `v`, expected `a` or
// `b`", "invalid length N, expected struct R with K elements". <found> is one of "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence",
// "map". When the value came from parse_as / read_file_as, " at line L column C" follows.
//
// Thread safety: the conversions keep the source positions of the text being converted in a
// thread-local slot; any number of threads may convert at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"

namespace ov::json {

// ---------------------------------------------------------------------------------------
// Describing values and failing at them

// The kind of `node` as named in "invalid type" / "invalid value" messages: "null" (or the
// wording set by NullWordingScope), "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe(const Value& node);

// Throws JsonError(problem), positioned at the end of `node` when it belongs to the text
// being converted (at its opening bracket for "invalid type" of an array or object).
[[noreturn]] void fail_at(const Value& node, std::string problem);
// "invalid type: <describe(node)>, expected <expected>".
[[noreturn]] void fail_invalid_type(const Value& node, std::string_view expected);
// "invalid value: <describe(node)>, expected <expected>".
[[noreturn]] void fail_invalid_value(const Value& node, std::string_view expected);

// Names listed as the messages list them: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// How the configuration readers name JSON null in their messages.
inline constexpr std::string_view kConfigNullWording = "unit value";

// Sets how JSON null is named in messages on this thread while alive: "null" by default;
// the configuration readers use kConfigNullWording. Scopes nest; `wording` must outlive the
// scope.
class NullWordingScope {
 public:
  explicit NullWordingScope(std::string_view wording);
  ~NullWordingScope();
  NullWordingScope(const NullWordingScope&) = delete;
  NullWordingScope& operator=(const NullWordingScope&) = delete;

 private:
  std::string_view previous_;
};

// ---------------------------------------------------------------------------------------
// Enums: each enum declares its wire texts once, in a table, and an ADL hook returning it:
//
//   enum class EvalTier { Weekly, Release };
//   inline constexpr std::pair<EvalTier, std::string_view> kEvalTierNames[] = {
//       {EvalTier::Weekly, "weekly"}, {EvalTier::Release, "release"}};
//   constexpr ov::json::EnumNames<EvalTier> json_enum_names(EvalTier) { return kEvalTierNames; }
//
// Then read_value (and so ObjectReader) reads the enum from "weekly" or {"weekly": null},
// and enum_name(EvalTier::Weekly) gives "weekly".

template <class E>
using EnumNames = std::span<const std::pair<E, std::string_view>>;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { json_enum_names(e) } -> std::convertible_to<EnumNames<E>>;
};

// "unknown variant `text`, expected ..." ("there are no variants" for an empty list).
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names);

// Reads an enum value given as a string or as {"name": null}, for enums whose names live in
// a table of their own; returns the index of the name in `names`. Errors: "unknown variant
// `x`, expected ...", "invalid value: map, expected map with a single key", "invalid type:
// <found>, expected string or map", and for {"name": <not null>} "invalid type: <found>,
// expected unit".
std::size_t read_enum_index(const Value& in, std::span<const std::string_view> names);

// The value named `text`; throws JsonError "unknown variant `text`, expected ...".
template <class E>
E parse_enum(std::string_view text, EnumNames<E> names);
template <NamedEnum E>
E parse_enum(std::string_view text) {
  return parse_enum<E>(text, json_enum_names(E{}));
}

// The wire text of `value`; a value missing from the table is a programming error (abort).
template <class E>
std::string_view enum_name(E value, EnumNames<E> names);
template <NamedEnum E>
std::string_view enum_name(E value) {
  return enum_name(value, json_enum_names(value));
}

// ---------------------------------------------------------------------------------------
// Reading values. Overloads for every supported type; records join in with an ADL
// `from_json(const ov::json::Value&, T&)`, or with an ADL `read_value` of their own.

void read_value(const Value& in, bool& out);           // "expected a boolean"
void read_value(const Value& in, std::string& out);    // "expected a string"
void read_value(const Value& in, double& out);         // any number; "expected f64"
void read_value(const Value& in, float& out);          // any number; "expected f32"
void read_value(const Value& in, Value& out);          // a copy
void read_value(const Value& in, Ordered& out);        // a copy, keys in sorted order
template <std::integral T>
  requires(!std::same_as<T, bool>)
void read_value(const Value& in, T& out);  // "expected u16"; fractions and out-of-range refused
// A count whose messages name the width "usize" (std::size_t reads as u64 otherwise); use
// it through ObjectReader::required_with / optional_with.
void read_usize(const Value& in, std::size_t& out);
template <NamedEnum E>
void read_value(const Value& in, E& out);  // "weekly" or {"weekly": null}
template <class T>
void read_value(const Value& in, std::optional<T>& out);  // null: nullopt
template <class T, class A>
void read_value(const Value& in, std::vector<T, A>& out);  // "expected a sequence"
template <class T, class C, class A>
void read_value(const Value& in, std::map<std::string, T, C, A>& out);  // "expected a map"
template <class T>
  requires requires(const Value& v, T& t) { from_json(v, t); }
void read_value(const Value& in, T& out);

// ---------------------------------------------------------------------------------------
// Records

// What a reader expects, in full, for messages that do not say "struct <Name>" (for example
// "internally tagged enum McpTransportSpec" or "struct variant SourceAnchor::Inline").
struct Expecting {
  std::string_view text;
};

// Reads one record from an object, or from an array of its values in field order when the
// record declares its fields. Ask for each key once, in field order, then call finish().
// A missing required key is reported when it is asked for (after any unknown key, for a
// record that declares its fields), so the first missing key in field order is named.
// Asking a declared reader for a key it did not declare is a programming error (abort).
//
// Form errors: a node that is neither gives "invalid type: <found>, expected struct <Name>";
// an array without declared fields, "invalid type: sequence, expected struct <Name>".
// Thread safety: one reader belongs to one conversion on one thread.
class ObjectReader {
 public:
  // A record that does not declare its fields: object form only; finish() refuses keys
  // that were not asked for, listing the asked keys in the order they were asked.
  ObjectReader(const Value& in, std::string_view record_name);
  // A record that declares its fields in their order (the views must outlive the reader):
  // object or positional array form; unknown keys are listed against `fields`.
  ObjectReader(const Value& in, std::string_view record_name, std::initializer_list<std::string_view> fields);
  ObjectReader(const Value& in, std::string_view record_name, std::span<const std::string_view> fields);
  // The same with the expectation spelled out instead of "struct <Name>".
  ObjectReader(const Value& in, Expecting expecting);
  ObjectReader(const Value& in, Expecting expecting, std::initializer_list<std::string_view> fields);
  ObjectReader(const Value& in, Expecting expecting, std::span<const std::string_view> fields);
  // The reader keeps a reference to the value: a temporary would be gone at once.
  ObjectReader(Value&&, std::string_view) = delete;
  ObjectReader(Value&&, std::string_view, std::initializer_list<std::string_view>) = delete;
  ObjectReader(Value&&, Expecting) = delete;
  ObjectReader(Value&&, Expecting, std::initializer_list<std::string_view>) = delete;
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Keys that are not fields are then skipped instead of refused.
  ObjectReader& allow_unknown_fields() {
    allow_unknown_ = true;
    return *this;
  }

  // The key's value; "missing field `k`" when absent (positional form: "invalid length N,
  // expected struct <Name> with K elements"). A key given twice: "duplicate field `k`".
  template <class T>
  void required(std::string_view key, T& out) {
    read_value(*take_required(key), out);
  }
  // Same, converted by `reader`, called as reader(node, out) or out = reader(node).
  template <class T, class F>
  void required_with(std::string_view key, T& out, F&& reader) {
    apply(*take_required(key), out, reader);
  }

  // Absent or null: nullopt.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    const Value* node = take(key);
    if (node == nullptr) {
      out.reset();
    } else {
      read_value(*node, out);
    }
  }
  // Absent: `fallback`. Present (null included) is read as T, so null is refused unless T
  // accepts it.
  template <class T>
  void optional(std::string_view key, T& out, std::type_identity_t<T> fallback) {
    const Value* node = take(key);
    if (node == nullptr) {
      out = std::move(fallback);
    } else {
      read_value(*node, out);
    }
  }
  // Absent: `fallback`; present: converted by `reader` as in required_with.
  template <class T, class F>
  void optional_with(std::string_view key, T& out, std::type_identity_t<T> fallback, F&& reader) {
    const Value* node = take(key);
    if (node == nullptr) {
      out = std::move(fallback);
    } else {
      apply(*node, out, reader);
    }
  }

  // The raw value of `key`, marked as read; nullptr when absent.
  const Value* raw(std::string_view key) { return take(key); }
  // Whether `key` is present (a null value counts as present). Does not mark it read.
  bool has(std::string_view key) const;

  // Refuses what was not read: "unknown field `k`, expected ..." (unless allowed), and in
  // the positional form "invalid length N, expected fewer elements in array".
  void finish();

  // The node being read, for errors of the record's own ("invalid value" of two keys).
  const Value& node() const noexcept { return in_; }
  // "struct <Name>", or the text given as Expecting.
  const std::string& expectation() const noexcept { return expecting_; }

 private:
  const Value* take(std::string_view key);
  const Value* take_required(std::string_view key);
  void check_unknown() const;

  template <class T, class F>
  static void apply(const Value& node, T& out, F& reader) {
    if constexpr (std::is_invocable_v<F&, const Value&, T&>) {
      reader(node, out);
    } else {
      out = reader(node);
    }
  }

  const Value& in_;
  std::string expecting_;
  std::vector<std::string_view> fields_;
  bool declared_ = false;
  bool positional_ = false;
  bool allow_unknown_ = false;
  std::vector<std::string> asked_;  // keys asked for, in order
};

// ---------------------------------------------------------------------------------------
// Conversions

namespace detail {
// One JSON text parsed with the source position of every node. While alive it is this
// thread's current source map, so that conversions of its value name lines and columns and
// refuse repeated keys. Must be destroyed on the thread that made it.
class ParsedText {
 public:
  explicit ParsedText(std::string_view text);  // throws JsonError; `text` must outlive this
  ~ParsedText();
  ParsedText(const ParsedText&) = delete;
  ParsedText& operator=(const ParsedText&) = delete;
  const Value& value() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Turns off the current source map while alive (for converting plain trees).
class NoSourceMap {
 public:
  NoSourceMap();
  ~NoSourceMap();
  NoSourceMap(const NoSourceMap&) = delete;
  NoSourceMap& operator=(const NoSourceMap&) = delete;

 private:
  const void* previous_;
};

[[noreturn]] void fail_integer(const Value& in, std::string_view width);
bool integer_in_range(const Value& in, std::int64_t min, std::uint64_t max);
using ov::json::read_enum_index;
[[noreturn]] void fail_unknown_variant(std::string_view text, std::span<const std::string_view> names);
[[noreturn]] void fail_missing_enum_name();

template <std::integral T>
constexpr std::string_view integer_width() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

template <class E>
std::vector<std::string_view> names_of(EnumNames<E> names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (const auto& entry : names) out.push_back(entry.second);
  return out;
}
}  // namespace detail

// Parses `text` and converts it into T: positions in every message, repeated keys of a
// record refused. T must be default-constructible.
template <class T>
T parse_as(std::string_view text) {
  detail::ParsedText parsed(text);
  T out{};
  read_value(parsed.value(), out);
  return out;
}

// Reads and converts a file: "reading JSON <path>" when it cannot be read, "parsing JSON
// <path>" around any parse or conversion error.
template <class T>
T read_file_as(const std::filesystem::path& path) {
  const std::string text = read_file_text(path);
  return with_context("parsing JSON " + display_path(path), [&] { return parse_as<T>(text); });
}

// Converts a value tree (already parsed; repeated keys already merged). No positions, also
// when called during a conversion of parsed text: inside from_json use read_value instead.
template <class T>
T from_value(const Value& value) {
  detail::NoSourceMap plain;
  T out{};
  read_value(value, out);
  return out;
}

// ---------------------------------------------------------------------------------------
// Writing records: `to_json(Ordered&, const T&)` next to each struct, fields in order.

// Sets `key` only when `value` holds something ("no key when nullopt").
template <class T>
void put_optional(Ordered& out, std::string_view key, const std::optional<T>& value) {
  if (value.has_value()) out[std::string(key)] = *value;
}

// ---------------------------------------------------------------------------------------
// Template definitions

template <class E>
E parse_enum(std::string_view text, EnumNames<E> names) {
  for (const auto& entry : names) {
    if (entry.second == text) return entry.first;
  }
  detail::fail_unknown_variant(text, detail::names_of(names));
}

template <class E>
std::string_view enum_name(E value, EnumNames<E> names) {
  for (const auto& entry : names) {
    if (entry.first == value) return entry.second;
  }
  detail::fail_missing_enum_name();
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
void read_value(const Value& in, T& out) {
  constexpr auto min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!detail::integer_in_range(in, min, max)) detail::fail_integer(in, detail::integer_width<T>());
  if (in.is_number_unsigned()) {
    out = static_cast<T>(in.get<std::uint64_t>());
  } else {
    out = static_cast<T>(in.get<std::int64_t>());
  }
}

template <NamedEnum E>
void read_value(const Value& in, E& out) {
  const EnumNames<E> names = json_enum_names(E{});
  const std::vector<std::string_view> texts = detail::names_of(names);
  out = names[read_enum_index(in, texts)].first;
}

template <class T>
void read_value(const Value& in, std::optional<T>& out) {
  if (in.is_null()) {
    out.reset();
    return;
  }
  T value{};
  read_value(in, value);
  out = std::move(value);
}

template <class T, class A>
void read_value(const Value& in, std::vector<T, A>& out) {
  if (!in.is_array()) fail_invalid_type(in, "a sequence");
  std::vector<T, A> items;
  items.reserve(in.size());
  for (const Value& item : in) {
    T value{};
    read_value(item, value);
    items.push_back(std::move(value));
  }
  out = std::move(items);
}

template <class T, class C, class A>
void read_value(const Value& in, std::map<std::string, T, C, A>& out) {
  if (!in.is_object()) fail_invalid_type(in, "a map");
  std::map<std::string, T, C, A> items;
  for (auto it = in.begin(); it != in.end(); ++it) {
    T value{};
    read_value(it.value(), value);
    items.insert_or_assign(it.key(), std::move(value));
  }
  out = std::move(items);
}

template <class T>
  requires requires(const Value& v, T& t) { from_json(v, t); }
void read_value(const Value& in, T& out) {
  from_json(in, out);
}

}  // namespace ov::json
