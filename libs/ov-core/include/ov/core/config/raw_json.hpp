// ov/core/config/raw_json.hpp: a JSON value that a configuration record keeps verbatim (a
// provider's extra settings, a saved onboarding draft, a hook tool's input).
//
//   RawJson draft(ov::json::parse_ordered(R"({"step":2})"));
//   draft.value()["step"]  // 2
//
// Thread safety: immutable; copies share the tree and may be used from any thread.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "ov/base/json.hpp"

namespace ov::core {

// An immutable JSON value. Copying shares the tree; assigning a new RawJson replaces it.
// Default: an empty object.
class RawJson {
 public:
  RawJson();
  explicit RawJson(ov::json::Ordered value);
  static RawJson empty_array();
  static RawJson null();

  const ov::json::Ordered& value() const noexcept { return *value_; }
  friend bool operator==(const RawJson& a, const RawJson& b);

 private:
  std::shared_ptr<const ov::json::Ordered> value_;
};

// Any JSON value is accepted and kept (objects as the document's value tree holds them: keys
// in byte order); written back as it was read.
void from_json(const nlohmann::json& in, RawJson& value);
void to_json(nlohmann::ordered_json& out, const RawJson& value);

}  // namespace ov::core
