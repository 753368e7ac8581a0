// ov/core/evaluation/eval_token_allowance.hpp: the token allowance of a session under
// evaluation, which bounds how many output tokens a round may reserve.
//
// The evaluation runner that keeps token budgets installs its source at wiring time. Without
// one, no session has an allowance (logged once at warn level), exactly as for a session that
// is not under evaluation.
//
//   if (std::optional<EvalTokenAllowance> a = eval_token_allowance(session_id)) { ... }
//
// Thread safety: any thread; the source is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace ov::core::evaluation {

struct EvalTokenAllowance {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;  // the whole limit once the allowance is marked exhausted
  friend bool operator==(const EvalTokenAllowance&, const EvalTokenAllowance&) = default;
};

using EvalTokenAllowanceSource = std::function<std::optional<EvalTokenAllowance>(std::string_view session_id)>;

// Installs the source (an empty function removes it); returns the previous one.
EvalTokenAllowanceSource set_eval_token_allowance_source(EvalTokenAllowanceSource source);

// The session's allowance; nothing outside evaluation, without a limit, or without a source.
std::optional<EvalTokenAllowance> eval_token_allowance(std::string_view session_id);

}  // namespace ov::core::evaluation
