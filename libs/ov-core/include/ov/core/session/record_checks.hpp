// ov/core/session/record_checks.hpp: the field checks of durable records (request plans,
// projection epochs, result references, journal rows). Each failure is an ov::Error whose
// message begins with the field's name, so that a refused record says which field broke.
//
//   check_bounded_text("session_id", id, 512);        // "session_id cannot be empty"
//   check_identifier("owner_id", plan_id);            // "owner_id must contain 1..=512 ..."
//   check_keyed_fingerprint("source_guard", guard);
//   std::int64_t ordinal = to_sqlite_integer("stable_ordinal", item.stable_ordinal);
//
// Thread safety: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ov::core::session {

// Longest identifier in bytes.
inline constexpr std::size_t kMaxIdentifierBytes = 512;

// Throws "<field> cannot be empty" when `value` is empty or only ASCII white space, and
// "<field> exceeds <cap> bytes" when it is longer than `cap` bytes.
void check_bounded_text(std::string_view field, std::string_view value, std::size_t cap);

// Throws "<field> must contain 1..=512 non-NUL UTF-8 bytes" unless `value` is 1 to 512 bytes
// of valid UTF-8 without a NUL byte.
void check_identifier(std::string_view field, std::string_view value);

// Throws "<field> must be a 32-128 character hexadecimal keyed fingerprint" unless `value`
// has an even number of 32 to 128 characters, each a hexadecimal digit of either case.
void check_keyed_fingerprint(std::string_view field, std::string_view value);

// `value` as a SQLite integer; throws "<field> exceeds SQLite integer range" above
// 9223372036854775807.
std::int64_t to_sqlite_integer(std::string_view field, std::uint64_t value);

}  // namespace ov::core::session
