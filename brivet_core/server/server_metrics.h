// The three metrics endpoints: the hosted server's merge of pushed metrics
// into Firestore, the metrics document, and token usage analytics. They use
// the process-wide tracker (global_metrics_tracker.h).
#pragma once

#include "util/json_io.h"

namespace brivet {

// POST /api/metrics/sync. Throws HttpError(422) for a body of the wrong
// shape, HttpError(500) without tracker or Firestore.
Json sync_metrics_from_client(const Json& body);

// GET /metrics: the tracker's document, reloaded at most every 30 seconds.
Json get_metrics();

// GET /token-analytics: the token usage summary of `days` with insights.
Json get_token_usage_analytics(int days);

}  // namespace brivet
