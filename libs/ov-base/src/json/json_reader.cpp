// Typed reading: value descriptions, positioned errors, the record reader and the
// thread-local source map that lets conversions of parsed text name lines and columns.

#include "ov/base/json_reader.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "ov/base/text.hpp"
#include "source_map.hpp"

namespace ov::json {
namespace {

thread_local const detail::SourceMap* t_source_map = nullptr;
thread_local std::string_view t_null_wording = "null";

// Where an error about `node` is reported: the end of the node, or just past the opening
// bracket of an array or object whose kind is wrong (the reader stops there).
std::optional<Position> position_of(const Value& node, bool at_opening) {
  const detail::SourceMap* map = t_source_map;
  if (map == nullptr) return std::nullopt;
  const detail::NodeSource* source = map->find(&node);
  if (source == nullptr) return std::nullopt;
  if (at_opening && (node.is_array() || node.is_object())) return map->position_at(source->begin + 1);
  return map->position_at(source->end);
}

std::optional<Position> position_at_offset(std::size_t offset) {
  if (t_source_map == nullptr) return std::nullopt;
  return t_source_map->position_at(offset);
}

const detail::ObjectKeys* keys_of(const Value& node) {
  if (t_source_map == nullptr) return nullptr;
  const detail::NodeSource* source = t_source_map->find(&node);
  return source == nullptr ? nullptr : source->object.get();
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string describe(const Value& node) {
  switch (node.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return std::string(t_null_wording);
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", node.get<bool>() ? "true" : "false");
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", node.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", node.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_double(node.get<double>()));
    case Value::value_t::string:
      return "string " + ov::quote_debug(node.get_ref<const std::string&>());
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  return "unknown";
}

void fail_at(const Value& node, std::string problem) {
  throw JsonError(std::move(problem), position_of(node, false));
}

void fail_invalid_type(const Value& node, std::string_view expected) {
  throw JsonError(fmt::format("invalid type: {}, expected {}", describe(node), expected), position_of(node, true));
}

void fail_invalid_value(const Value& node, std::string_view expected) {
  throw JsonError(fmt::format("invalid value: {}, expected {}", describe(node), expected), position_of(node, false));
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  return fmt::format("unknown variant `{}`, expected {}", text, expected_names(names));
}

NullWordingScope::NullWordingScope(std::string_view wording) : previous_(t_null_wording) {
  t_null_wording = wording;
}
NullWordingScope::~NullWordingScope() { t_null_wording = previous_; }

// ---------------------------------------------------------------------------------------

void read_value(const Value& in, bool& out) {
  if (!in.is_boolean()) fail_invalid_type(in, "a boolean");
  out = in.get<bool>();
}

void read_value(const Value& in, std::string& out) {
  if (!in.is_string()) fail_invalid_type(in, "a string");
  out = in.get_ref<const std::string&>();
}

void read_value(const Value& in, double& out) {
  if (!in.is_number()) fail_invalid_type(in, "f64");
  out = in.get<double>();
}

void read_value(const Value& in, float& out) {
  if (!in.is_number()) fail_invalid_type(in, "f32");
  out = static_cast<float>(in.get<double>());
}

void read_value(const Value& in, Value& out) { out = in; }

void read_usize(const Value& in, std::size_t& out) {
  if (!detail::integer_in_range(in, 0, std::numeric_limits<std::size_t>::max())) detail::fail_integer(in, "usize");
  out = static_cast<std::size_t>(in.get<std::uint64_t>());
}

void read_value(const Value& in, Ordered& out) { out = Ordered::parse(in.dump()); }

std::size_t read_enum_index(const Value& in, std::span<const std::string_view> names) {
  auto index_of = [&](std::string_view text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return std::nullopt;
  };
  if (in.is_string()) {
    const std::string& text = in.get_ref<const std::string&>();
    if (auto index = index_of(text)) return *index;
    fail_at(in, unknown_variant_message(text, names));
  }
  if (in.is_object()) {
    // {"variant": null} names a variant without content.
    if (in.size() != 1) fail_invalid_value(in, "map with a single key");
    const auto member = in.begin();
    const std::string& text = member.key();
    const auto index = index_of(text);
    if (!index) {
      std::optional<Position> position;
      if (const detail::ObjectKeys* keys = keys_of(in); keys != nullptr && !keys->keys.empty()) {
        position = position_at_offset(keys->keys.front().second);
      }
      throw JsonError(unknown_variant_message(text, names), position);
    }
    if (!member.value().is_null()) fail_invalid_type(member.value(), "unit");
    return *index;
  }
  fail_invalid_type(in, "string or map");
}

namespace detail {

bool integer_in_range(const Value& in, std::int64_t min, std::uint64_t max) {
  if (in.is_number_unsigned()) return in.get<std::uint64_t>() <= max;
  if (in.is_number_integer()) {
    const std::int64_t v = in.get<std::int64_t>();
    return v >= min && (v < 0 || static_cast<std::uint64_t>(v) <= max);
  }
  return false;
}

void fail_integer(const Value& in, std::string_view width) {
  if (in.is_number_integer()) fail_invalid_value(in, width);  // whole number out of range
  fail_invalid_type(in, width);
}

void fail_unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  throw JsonError(unknown_variant_message(text, names), std::nullopt);
}

void fail_missing_enum_name() { fatal("enum value without a wire name in its table"); }

// ---------------------------------------------------------------------------------------

struct ParsedText::Impl {
  explicit Impl(std::string_view text) : map(text) {}
  Value value;
  SourceMap map;
  const SourceMap* previous = nullptr;
};

ParsedText::ParsedText(std::string_view text) : impl_(std::make_unique<Impl>(text)) {
  parse_into(text, impl_->value, &impl_->map);
  impl_->previous = t_source_map;
  t_source_map = &impl_->map;
}

ParsedText::~ParsedText() { t_source_map = impl_->previous; }

const Value& ParsedText::value() const noexcept { return impl_->value; }

NoSourceMap::NoSourceMap() : previous_(t_source_map) { t_source_map = nullptr; }
NoSourceMap::~NoSourceMap() { t_source_map = static_cast<const SourceMap*>(previous_); }

const SourceMap* current_source_map() { return t_source_map; }

}  // namespace detail

// ---------------------------------------------------------------------------------------

ObjectReader::ObjectReader(const Value& in, std::string_view record_name)
    : ObjectReader(in, Expecting{"struct " + std::string(record_name)}) {}

ObjectReader::ObjectReader(const Value& in, std::string_view record_name,
                           std::initializer_list<std::string_view> fields)
    : ObjectReader(in, record_name, std::span<const std::string_view>(fields.begin(), fields.size())) {}

ObjectReader::ObjectReader(const Value& in, std::string_view record_name, std::span<const std::string_view> fields)
    : ObjectReader(in, Expecting{"struct " + std::string(record_name)}, fields) {}

ObjectReader::ObjectReader(const Value& in, Expecting expecting) : in_(in), expecting_(expecting.text) {
  if (!in.is_object()) fail_invalid_type(in, expecting_);
}

ObjectReader::ObjectReader(const Value& in, Expecting expecting, std::initializer_list<std::string_view> fields)
    : ObjectReader(in, expecting, std::span<const std::string_view>(fields.begin(), fields.size())) {}

ObjectReader::ObjectReader(const Value& in, Expecting expecting, std::span<const std::string_view> fields)
    : in_(in), expecting_(expecting.text), fields_(fields.begin(), fields.end()), declared_(true) {
  if (in.is_array()) {
    positional_ = true;
  } else if (!in.is_object()) {
    fail_invalid_type(in, expecting_);
  }
}

bool ObjectReader::has(std::string_view key) const {
  if (positional_) {
    const auto it = std::find(fields_.begin(), fields_.end(), key);
    return it != fields_.end() && static_cast<std::size_t>(it - fields_.begin()) < in_.size();
  }
  return in_.find(key) != in_.end();
}

const Value* ObjectReader::take(std::string_view key) {
  OV_ASSERT(!declared_ || std::find(fields_.begin(), fields_.end(), key) != fields_.end(),
            fmt::format("field `{}` is not declared by {}", key, expecting_));
  if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.emplace_back(key);
  if (positional_) {
    const auto it = std::find(fields_.begin(), fields_.end(), key);
    const auto index = static_cast<std::size_t>(it - fields_.begin());
    return index < in_.size() ? &in_[index] : nullptr;
  }
  if (const detail::ObjectKeys* keys = keys_of(in_)) {
    for (const auto& [repeated, key_end] : keys->repeats) {
      if (repeated == key) throw JsonError(fmt::format("duplicate field `{}`", key), position_at_offset(key_end));
    }
  }
  const auto it = in_.find(key);
  return it == in_.end() ? nullptr : &*it;
}

const Value* ObjectReader::take_required(std::string_view key) {
  const Value* node = take(key);
  if (node != nullptr) return node;
  if (positional_) {
    const auto index = static_cast<std::size_t>(std::find(fields_.begin(), fields_.end(), key) - fields_.begin());
    fail_at(in_, fmt::format("invalid length {}, expected {} with {} elements", index, expectation(), fields_.size()));
  }
  // A reader goes through the whole object before it looks for missing keys, so a key it
  // does not know is the first thing to report.
  if (declared_ && !allow_unknown_) check_unknown();
  fail_at(in_, fmt::format("missing field `{}`", key));
}

void ObjectReader::check_unknown() const {
  const std::vector<std::string_view> known = declared_ ? fields_
                                                        : std::vector<std::string_view>(asked_.begin(), asked_.end());
  auto is_known = [&](std::string_view key) { return std::find(known.begin(), known.end(), key) != known.end(); };
  auto fail_unknown = [&](std::string_view key, std::optional<Position> position) {
    const std::string problem = known.empty()
                                    ? fmt::format("unknown field `{}`, there are no fields", key)
                                    : fmt::format("unknown field `{}`, expected {}", key, expected_names(known));
    throw JsonError(problem, position);
  };
  if (const detail::ObjectKeys* keys = keys_of(in_)) {
    for (const auto& [key, key_end] : keys->keys) {
      if (!is_known(key)) fail_unknown(key, position_at_offset(key_end));
    }
    return;
  }
  for (auto it = in_.begin(); it != in_.end(); ++it) {
    if (!is_known(it.key())) fail_unknown(it.key(), std::nullopt);
  }
}

void ObjectReader::finish() {
  if (positional_) {
    if (in_.size() > fields_.size()) {
      fail_at(in_, fmt::format("invalid length {}, expected fewer elements in array", in_.size()));
    }
    return;
  }
  if (!allow_unknown_) check_unknown();
}

}  // namespace ov::json
