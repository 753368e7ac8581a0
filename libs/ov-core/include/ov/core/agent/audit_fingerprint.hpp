// ov/core/agent/audit_fingerprint.hpp: a stable, unguessable tag for a text that must not
// itself appear in logs or records (an error naming a private path, a prompt).
//
// The tag is a keyed BLAKE3 digest under this installation's prompt-cache routing key, so the
// same text gives the same tag within one installation and nothing about the text can be
// learned from the tag elsewhere:
//
//   ov::logging::warn("agent", "attachment", "Skipping one unavailable attachment ({})",
//                     audit_fingerprint("attachment-provider-read", error).substr(0, 16));
//
// Thread safety: any thread; never throws (the routing key is loaded once per process).
#pragma once

#include <string>
#include <string_view>

namespace ov::core {

// 64 lower-case hexadecimal digits: prompt_cache_routing_digest over the parts
// "audit-fingerprint:v1", `domain` and `data`. Logs show only the first 16 digits.
std::string audit_fingerprint(std::string_view domain, std::string_view data);

}  // namespace ov::core
