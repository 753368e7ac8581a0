// ov/eval/adapters/forbidden_provider_key.hpp: refusing fixtures that would make a
// deterministic case depend on a model, a provider, a credential or an agent run.
//
//   if (auto refusal = find_forbidden_provider_key(fixture, "$")) throw ov::Error(*refusal);
//
// The walk knows no fixture schema: it judges keys (and the values of mode keys) at any
// depth. Thread safety: pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov::eval::adapters {

// The first violation, depth first and pre-order, object members in ascending byte order of
// their keys, or nullopt:
//   "deterministic eval rejects model/provider field at <path>.<key>"  a provider, model,
//       credential or endpoint key (compared lower-cased without '_' and '-') whose value is
//       not null, [] or ""
//   "deterministic eval rejects agent execution at <path>.<key>"  a string "mode" or
//       "executionMode" that selects an agent or model-backed execution
// Paths: `path` for the root, "<parent>.<key as written>" and "<parent>[<index>]" below it.
std::optional<std::string> find_forbidden_provider_key(const nlohmann::json& value, std::string_view path);

}  // namespace ov::eval::adapters
