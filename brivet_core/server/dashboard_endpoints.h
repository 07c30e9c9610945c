// The data behind the dashboard page's sections, from the server's
// process-wide objects: the metrics tracker (savings, queries by outcome,
// small-model usage), the index refresher of the served project (files and
// symbols per language, refresh times, the watcher) and the context store
// (references by type and their access counts). Plain functions returning
// reply bodies; safe to call from several threads.
#pragma once

#include "util/json_io.h"

namespace brivet {

// GET /api/dashboard/metrics: the last `days` days (oldest first) and the
// lifetime figures. Dollars saved price the tokens saved as prompt tokens of
// the reference large model (MODEL_PRICING's "claude-3.5-sonnet" row).
Json dashboard_metrics(int days);

// GET /api/dashboard/index. Builds the index once when this process has
// not refreshed it yet; afterwards reports what the last refresh left.
Json dashboard_index();

// GET /api/dashboard/references: the ten most accessed references too.
Json dashboard_references();

}  // namespace brivet
