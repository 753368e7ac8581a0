// ov/core/config/opaque_json.hpp: a JSON value that a configuration record carries without
// looking inside (a channel account's credentials and settings, for example).
//
// The value is immutable and shared: copies are cheap and never see each other's changes
// because a change replaces the whole value. Objects keep their keys sorted, as every
// configuration value read from config.json does.
//
//   OpaqueJson credentials = OpaqueJson::from(ov::json::parse(R"({"token":"..."})"));
//   if (credentials.value().is_object()) ...
//
// Thread safety: a plain value; any thread may read a shared instance.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

class OpaqueJson {
 public:
  // JSON null.
  OpaqueJson();
  static OpaqueJson from(nlohmann::json value);

  const nlohmann::json& value() const noexcept { return *value_; }
  bool is_null() const noexcept;

  friend bool operator==(const OpaqueJson& a, const OpaqueJson& b);

 private:
  explicit OpaqueJson(std::shared_ptr<const nlohmann::json> value);
  std::shared_ptr<const nlohmann::json> value_;
};

// Any JSON value is accepted; written back unchanged (keys sorted).
void to_json(nlohmann::ordered_json& out, const OpaqueJson& value);
void from_json(const nlohmann::json& in, OpaqueJson& value);

}  // namespace ov::core
