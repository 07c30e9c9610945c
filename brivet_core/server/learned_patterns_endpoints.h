// The learned patterns of the served project, for a person to moderate:
// the list (quarantined and active, with the process's decision journal;
// entries the pattern engine skips as malformed are only counted),
// and the approval or rejection of a quarantined pattern, done as
// `brivet mini-rag approve/reject` do it (a pattern engine on the
// configured store, whose save merges under the store's file lock). Plain
// functions from request data to reply bodies; HttpError carries 404 (no
// such pattern), 409 (not in quarantine) and 422 (a body without a
// pattern id). Safe to call from several threads.
#pragma once

#include "util/json_io.h"

namespace brivet {

// GET /api/learned-patterns
Json learned_patterns_endpoint();
// POST /api/learned-patterns/approve and /reject, body {"pattern_id": "..."}.
Json approve_pattern_endpoint(const Json& body);
Json reject_pattern_endpoint(const Json& body);

}  // namespace brivet
