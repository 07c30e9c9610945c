// POST /query: takes the instruction, builds the reply record, and runs the
// pattern stage (a confident pattern-engine match answers at once with a
// stored answer or an action's result). A query the pattern stage does not
// answer goes on to the routing stage (query_routing.h).
#pragma once

#include "util/json_io.h"

namespace brivet {

// The reply record for one request body. Throws HttpError(400) for a missing
// instruction; any other exception is the caller's 500.
Json process_query(const Json& body, bool api_only);

}  // namespace brivet
