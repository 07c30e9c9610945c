// The process's recent decisions, oldest first: the audit entries of every
// decision engine (a server builds one engine per query, so an engine's own
// log ends with its query) and the moderation of learned patterns. Kept in
// memory only, bounded. Safe to use from several threads.
#pragma once

#include <cstddef>

#include "util/json_io.h"

namespace brivet::decision_journal {

// Appends an audit entry; beyond `max_entries` the oldest are dropped.
void record(Json entry, std::size_t max_entries);

// The newest `limit` entries, oldest first.
Json recent(std::size_t limit);

}  // namespace brivet::decision_journal
