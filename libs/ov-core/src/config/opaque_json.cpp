// A JSON value carried unchanged by a configuration record.

#include "ov/core/config/opaque_json.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace ov::core {

namespace {
const std::shared_ptr<const nlohmann::json>& opaque_json_null() {
  static const auto null = std::make_shared<const nlohmann::json>(nullptr);
  return null;
}
}  // namespace

OpaqueJson::OpaqueJson() : value_(opaque_json_null()) {}
OpaqueJson::OpaqueJson(std::shared_ptr<const nlohmann::json> value) : value_(std::move(value)) {}

OpaqueJson OpaqueJson::from(nlohmann::json value) {
  if (value.is_null()) return OpaqueJson();
  return OpaqueJson(std::make_shared<const nlohmann::json>(std::move(value)));
}

bool OpaqueJson::is_null() const noexcept { return value_->is_null(); }

bool operator==(const OpaqueJson& a, const OpaqueJson& b) { return a.value_ == b.value_ || *a.value_ == *b.value_; }

void to_json(nlohmann::ordered_json& out, const OpaqueJson& value) { out = nlohmann::ordered_json(value.value()); }

void from_json(const nlohmann::json& in, OpaqueJson& value) { value = OpaqueJson::from(in); }

}  // namespace ov::core
