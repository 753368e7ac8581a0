// Verbatim JSON values inside configuration records.

#include "ov/core/config/raw_json.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace ov::core {

using ov::json::Ordered;

RawJson::RawJson() : value_(std::make_shared<const Ordered>(Ordered::object())) {}
RawJson::RawJson(Ordered value) : value_(std::make_shared<const Ordered>(std::move(value))) {}
RawJson RawJson::empty_array() { return RawJson(Ordered::array()); }
RawJson RawJson::null() { return RawJson(Ordered(nullptr)); }
bool operator==(const RawJson& a, const RawJson& b) { return a.value_ == b.value_ || *a.value_ == *b.value_; }

void from_json(const nlohmann::json& in, RawJson& value) { value = RawJson(Ordered(in)); }
void to_json(Ordered& out, const RawJson& value) { out = value.value(); }

}  // namespace ov::core
