// The server's process-wide metrics tracker and the time of its last load,
// plus the three metrics endpoints: the hosted server's merge of pushed
// metrics into Firestore, the metrics document, and token usage analytics.
#pragma once

#include <filesystem>
#include <memory>

#include "util/json_io.h"

namespace brivet {

class MetricsTracker;

// Start-up: creates the tracker for the project root (a failure is logged
// and the tracker is created later, on first use).
void init_global_metrics_tracker();

// The process-wide tracker, created for the project root when absent.
// Throws when it cannot be created.
std::shared_ptr<MetricsTracker> ensure_metrics_tracker();

// The process-wide tracker, or nullptr while it does not exist.
std::shared_ptr<MetricsTracker> global_metrics_tracker();

// POST /api/metrics/sync. Throws HttpError(422) for a body of the wrong
// shape, HttpError(500) without tracker or Firestore.
Json sync_metrics_from_client(const Json& body);

// GET /metrics: the tracker's document, reloaded at most every 30 seconds.
Json get_metrics();

// GET /token-analytics: the token usage summary of `days` with insights.
Json get_token_usage_analytics(int days);

}  // namespace brivet
