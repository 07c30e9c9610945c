// The process-wide metrics tracker of the served project, shared by the
// server, the query routing and pattern learning. Safe to use from several
// threads.
#pragma once

#include <memory>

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

// The process-wide tracker (created when absent), its data reloaded when
// the last load is more than `max_age_seconds` old. A failed reload is
// logged and the data held is kept. Throws when it cannot be created.
std::shared_ptr<MetricsTracker> refreshed_metrics_tracker(double max_age_seconds);

}  // namespace brivet
