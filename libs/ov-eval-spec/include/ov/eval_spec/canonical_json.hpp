// ov/eval_spec/canonical_json.hpp: the canonical JSON form of a value, the digests built
// on it, and the shard rule shared by planners, runners and aggregators.
//
// Canonical JSON is the single byte form from which every evaluation digest is computed,
// so equal values give identical bytes on every machine:
//   - object keys sorted by their UTF-8 bytes (unsigned), at every level;
//   - a float that is finite and integral becomes an integer (1.0 -> 1, -0.0 -> 0) while it
//     fits (0..2^64, 2^64 itself clamped to 18446744073709551615, or -2^63..-1);
//   - remaining floats in the shortest round-trip digits, positional for decimal exponents
//     -5..15, otherwise scientific with a signed exponent (1e+20, 1.5e-7);
//   - strings escape only '"', '\\', \b \t \n \f \r and other controls as \u00XX;
//     '/', DEL and non-ASCII bytes are written raw;
//   - no whitespace anywhere, no trailing line feed.
// This is deliberately not RFC 8785.
//
// Example:
//   std::string digest = canonical_json_sha256(record_json);  // 64 lower-case hex digits
//   std::uint64_t shard = stable_shard_index(case_id, shard_total) + 1;  // files count from 1
//
// Thread safety: every function is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov::eval_spec {

// The canonical equivalent of `value`: keys ordered, integral floats turned into integers.
// Never fails.
nlohmann::json canonicalize_json_value(const nlohmann::json& value);

// The compact canonical bytes of `value` (canonicalized first). Key order of an ordered
// value does not matter: its keys are sorted like any other object's.
std::string canonical_json_bytes(const nlohmann::json& value);
std::string canonical_json_bytes(const nlohmann::ordered_json& value);

// The digest of a record: sha256_hex(canonical_json_bytes(value)).
std::string canonical_json_sha256(const nlohmann::json& value);
std::string canonical_json_sha256(const nlohmann::ordered_json& value);

// The SHA-256 of a whole file as 64 lower-case hex digits (the digest of evaluation assets).
// Throws ov::Error "reading <path>" with the system error as its cause.
std::string sha256_file_hex(const std::filesystem::path& path);

// The shard (0-based) of an item whose identifier is `key`: the first 8 bytes of the
// SHA-256 of the key's bytes, read big-endian, modulo `shard_total` (0 counts as 1).
// Shards are numbered from 1 in files: the item belongs to shard index + 1.
std::uint64_t stable_shard_index(std::string_view key, std::uint16_t shard_total);

}  // namespace ov::eval_spec
