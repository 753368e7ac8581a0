#include "formats/eval_tier_json.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "ov/base/json_reader.hpp"

namespace ov::eval {

void read_eval_tier(const nlohmann::json& in, ov::eval_spec::EvalTier& out) {
  // Texts in the declared order, taken from the manifest layer that owns the tiers.
  static const auto texts = [] {
    std::array<std::string_view, std::size(ov::eval_spec::kAllEvalTiers)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) {
      names[i] = ov::eval_spec::to_string(ov::eval_spec::kAllEvalTiers[i]);
    }
    return names;
  }();
  out = ov::eval_spec::kAllEvalTiers[ov::json::detail::read_enum_index(in, texts)];
}

}  // namespace ov::eval
