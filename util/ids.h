// Random identifiers: version-4 UUIDs and the 8-digit trace ids of queries.
#pragma once

#include <string>

namespace brivet::ids {

// Canonical lower-case text of a random version-4 UUID.
std::string uuid4();

// The first 8 hexadecimal digits of a fresh uuid4().
std::string trace_id();

}  // namespace brivet::ids
