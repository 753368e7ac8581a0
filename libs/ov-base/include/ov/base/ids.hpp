// ov/base/ids.hpp: random identifiers (version 4 UUIDs and the eight-character short id).
#pragma once

#include <string>

namespace ov {

// A random version 4 UUID in its lower-case hyphenated form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"). Thread safety: any thread.
std::string new_uuid_v4();

// Eight lower-case hexadecimal characters: the first eight of a new version 4 UUID.
// The short id of processes, approvals, questions and plans.
std::string new_short_id();

}  // namespace ov
