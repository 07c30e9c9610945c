/*
 * Holds one MetricsTracker for the process in a function-local Global, together with the epoch
 * time its data was last loaded. Start-up creation, creation on first use and age-based reloading
 * all go through that Global. The tracker pointer and last_refresh_time are therefore changed only
 * while its mutex is held. Callers receive shared_ptr copies, so a tracker they hold stays alive
 * even if the global one is replaced.
 */
#include "brivet_core/metrics/global_metrics_tracker.h"

#include <fmt/core.h>

#include <mutex>

#include "brivet_core/metrics/metrics_tracker.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/time_format.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.api_server");

struct Global {
  std::mutex mutex;
  std::shared_ptr<MetricsTracker> tracker;
  // Epoch seconds of the last successful load; it stays 0 until a tracker exists.
  double last_refresh_time = 0;
};

// The static is created on the first call, so every function here sees the same instance.
Global& global() {
  static Global g;
  return g;
}

}  // namespace

void init_global_metrics_tracker() {
  const auto root = paths::project_root();
  try {
    // The tracker is built before the mutex is taken, so its loading from file and Firestore does
    // not block other callers. If the constructor throws, the pointer stays null and a later
    // ensure_ or refreshed_ call tries again.
    auto tracker = std::make_shared<MetricsTracker>(root);
    std::lock_guard lock(global().mutex);
    global().tracker = std::move(tracker);
    global().last_refresh_time = timefmt::now_epoch();
    kLog.info("✅ Global metrics tracker initialized for: " + root.string());
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Failed to initialize global metrics tracker: {}", e.what()));
  }
}

std::shared_ptr<MetricsTracker> global_metrics_tracker() {
  std::lock_guard lock(global().mutex);
  return global().tracker;
}

std::shared_ptr<MetricsTracker> ensure_metrics_tracker() {
  std::lock_guard lock(global().mutex);
  // Here creation happens with the mutex held, so two concurrent first uses cannot build two
  // trackers. A throwing constructor propagates to the caller.
  if (!global().tracker) global().tracker = std::make_shared<MetricsTracker>(paths::project_root());
  return global().tracker;
}

std::shared_ptr<MetricsTracker> refreshed_metrics_tracker(double max_age_seconds) {
  std::shared_ptr<MetricsTracker> tracker;
  bool refresh = false;
  {
    std::lock_guard lock(global().mutex);
    if (!global().tracker) {
      // Creation counts as a load, so a tracker created here is not reloaded at once by the check
      // below.
      global().tracker = std::make_shared<MetricsTracker>(paths::project_root());
      global().last_refresh_time = timefmt::now_epoch();
      kLog.info("✅ Fallback metrics tracker created");
    }
    tracker = global().tracker;
    // Example: with max_age_seconds 30 and the last load 45 seconds ago, 45 > 30 and a reload
    // follows; at exactly 30 seconds there is none.
    refresh = timefmt::now_epoch() - global().last_refresh_time > max_age_seconds;
  }
  if (refresh) {
    try {
      // The reload runs without the global mutex, relying on the tracker's own locking.
      // last_refresh_time only moves forward on success, so a failed reload is tried again on the
      // next call.
      tracker->_load_metrics();
      std::lock_guard lock(global().mutex);
      global().last_refresh_time = timefmt::now_epoch();
      kLog.info("✅ Metrics refreshed from Firebase");
    } catch (const std::exception& e) {
      kLog.warning(fmt::format("Failed to refresh metrics from Firebase: {}", e.what()));
    }
  }
  return tracker;
}

}  // namespace brivet
