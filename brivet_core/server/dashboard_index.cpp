// The index section of the dashboard: what the served project's index
// holds per language, and when and how fast it was last refreshed.
#include <algorithm>
#include <map>
#include <mutex>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/routing/query_bookkeeping.h"
#include "brivet_core/server/dashboard_endpoints.h"
#include "util/paths.h"

namespace brivet {
namespace {

// Files and symbols per language, most files first, and the symbol total.
struct LanguageCounts {
  Json languages = Json::array();
  long long files = 0, symbols = 0;
};

LanguageCounts count_languages(const FileRecords& records) {
  struct Counts {
    long long files = 0, symbols = 0;
  };
  std::map<std::string, Counts> by_language;
  LanguageCounts out;
  for (const auto& record : records) {
    Counts& c = by_language[record->language];
    ++c.files;
    c.symbols += static_cast<long long>(record->symbols.size());
    out.symbols += static_cast<long long>(record->symbols.size());
  }
  std::vector<std::pair<std::string, Counts>> rows(by_language.begin(), by_language.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.files > b.second.files; });
  for (const auto& [language, c] : rows) {
    out.languages.push_back({{"language", language}, {"files", c.files}, {"symbols", c.symbols}});
  }
  out.files = static_cast<long long>(records.size());
  return out;
}

// The counts of a project's index as of its refresh number `refreshes`,
// counted again only after another refresh.
LanguageCounts counts_for(const std::filesystem::path& root, IndexRefresher& refresher, std::size_t refreshes) {
  struct Cache {
    std::mutex mutex;
    std::filesystem::path root;
    std::size_t refreshes = 0;
    LanguageCounts counts;
  };
  static Cache& cache = *new Cache();
  std::lock_guard lock(cache.mutex);
  if (cache.refreshes != refreshes || cache.root != root) {
    cache.counts = count_languages(refresher.records());
    cache.root = root;
    cache.refreshes = refreshes;
  }
  return cache.counts;
}

}  // namespace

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
  LanguageCounts counts = counts_for(root, *refresher, status.refreshes);

  Json reply = Json::object();
  reply["project_root"] = root.string();
  reply["files"] = counts.files;
  reply["symbols"] = counts.symbols;
  reply["languages"] = std::move(counts.languages);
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
