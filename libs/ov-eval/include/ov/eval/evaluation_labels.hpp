// ov/eval/evaluation_labels.hpp: small rules shared by the evaluation commands and the
// real-model trial side: snake-case labels and the string sets of verifier arguments.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov::eval {

// True when every byte is 'a'-'z', '0'-'9' or '_' (an empty text passes). Callers add
// the length bound: a label is valid with 1 to 48 bytes that pass this test.
bool is_snake_label(std::string_view text);

// The member `key` of `object` as a set of strings (sorted, each once). Throws
// "verifier requires <key>[]" when the member is missing or not an array, and
// "<key> values must be strings" at the first element that is not a string.
std::set<std::string> read_string_set(const nlohmann::json& object, std::string_view key);

}  // namespace ov::eval
