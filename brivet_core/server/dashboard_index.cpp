// The index section of the dashboard: what the served project's index
// holds per language, and when and how fast it was last refreshed.
#include <algorithm>
#include <map>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/routing/query_bookkeeping.h"
#include "brivet_core/server/dashboard_endpoints.h"
#include "util/paths.h"

namespace brivet {

Json dashboard_index() {
  const std::filesystem::path root = paths::project_root();
  const auto refresher = IndexRefresher::for_root(root);
  IndexRefresher::Status status = refresher->status();
  if (status.refreshes == 0) {
    // Nothing asked for the index yet: build it as a query would.
    CodebaseIndexer indexer(root);
    refresh_query_index(indexer);
    status = refresher->status();
  }

  struct Counts {
    long long files = 0, symbols = 0;
  };
  std::map<std::string, Counts> by_language;
  long long symbols = 0;
  for (const auto& record : status.records) {
    Counts& c = by_language[record->language];
    ++c.files;
    c.symbols += static_cast<long long>(record->symbols.size());
    symbols += static_cast<long long>(record->symbols.size());
  }
  std::vector<std::pair<std::string, Counts>> rows(by_language.begin(), by_language.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.files > b.second.files; });
  Json languages = Json::array();
  for (const auto& [language, c] : rows) {
    languages.push_back({{"language", language}, {"files", c.files}, {"symbols", c.symbols}});
  }

  Json reply = Json::object();
  reply["project_root"] = root.string();
  reply["files"] = status.records.size();
  reply["symbols"] = symbols;
  reply["languages"] = std::move(languages);
  reply["watcher"] = status.watching ? "watching" : "not watching";
  reply["refreshes"] = status.refreshes;
  reply["last_refresh_at"] = status.last_refresh_at;
  reply["last_refresh_ms"] = status.last_refresh_seconds * 1000.0;
  reply["last_change_at"] = status.last_change_at > 0 ? Json(status.last_change_at) : Json();
  reply["last_change_ms"] = status.last_change_at > 0 ? Json(status.last_change_seconds * 1000.0) : Json();
  reply["last_change_files_scanned"] = status.last_change_files_scanned;
  return reply;
}

}  // namespace brivet
