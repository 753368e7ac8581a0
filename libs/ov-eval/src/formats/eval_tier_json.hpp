// Reading the evaluation tier from JSON with the strict reader's enumeration rules.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "ov/eval_spec/suite_manifest.hpp"

namespace ov::eval {

// "weekly"/"release" or the {"weekly": null} form; "unknown variant `x`, expected
// `weekly` or `release`" otherwise.
void read_eval_tier(const nlohmann::json& in, ov::eval_spec::EvalTier& out);

}  // namespace ov::eval
