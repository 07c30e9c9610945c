/*
 * Keeps one process-wide, mutex-guarded deque of audit entries. record appends an entry and trims
 * from the front to the caller's bound; recent copies out the newest entries in stored order.
 */
#include "mini_rag/decision_journal.h"

#include <deque>
#include <mutex>

namespace brivet::decision_journal {
namespace {

struct Journal {
  std::mutex mutex;
  std::deque<Json> entries;
};

// Never destroyed: engines may log while the process ends.
Journal& journal() {
  static Journal& j = *new Journal();
  return j;
}

}  // namespace

void record(Json entry, std::size_t max_entries) {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  // Each call trims to its own bound, so a smaller bound drops several entries at once; a bound of
  // 2 on 5 entries leaves the newest 2.
  j.entries.push_back(std::move(entry));
  while (j.entries.size() > max_entries) j.entries.pop_front();
}

Json recent(std::size_t limit) {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  Json out = Json::array();
  const std::size_t n = std::min(limit, j.entries.size());
  for (auto it = j.entries.end() - static_cast<std::ptrdiff_t>(n); it != j.entries.end(); ++it) out.push_back(*it);
  return out;
}

}  // namespace brivet::decision_journal
