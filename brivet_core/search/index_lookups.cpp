/*
 * Builds the code index's two lookups, the symbols for a name and the ranked files for a question,
 * over the search index of a code base's root. It hands them out only while that index holds
 * exactly the code base's records; otherwise it returns an empty Lookups and the caller answers by
 * its own scan. Each lookup holds the index by shared pointer, so it stays usable after this call
 * returns.
 */
#include "brivet_core/search/index_lookups.h"

#include <algorithm>
#include <unordered_set>

namespace brivet::search {
namespace {

// Results searched for a file ranking: symbols count for their files.
constexpr std::size_t kRankedDocuments = 60;

}  // namespace

CodebaseIndexer::Lookups index_lookups(const CodeBase& code, bool sync) {
  if (!code.records) return {};
  const std::shared_ptr<SearchIndex> index = sync ? synced_search_index(code) : SearchIndex::for_root(code.root);
  if (!index->current_for(*code.records)) return {};
  CodebaseIndexer::Lookups lookups;
  lookups.names = [index](const std::string& name) -> std::optional<CodebaseIndexer::NamedSymbols> {
    auto found = index->definitions(name, false);
    if (!found) return std::nullopt;
    CodebaseIndexer::NamedSymbols out;
    for (auto& ref : *found) out.emplace_back(std::move(ref.file), ref.symbol);
    return out;
  };
  lookups.files = [index](const std::string& question) {
    // Each file by its best document, in rank order.
    CodebaseIndexer::RankedFiles ranked;
    std::unordered_set<const FileRecord*> seen;
    for (SearchHit& hit : index->search(question, {kRankedDocuments, true, true})) {
      // Hits come in rank order, so a record's first hit is its best one; later hits of the same
      // record are dropped and the file keeps its best score.
      if (seen.insert(hit.record.get()).second) ranked.emplace_back(std::move(hit.record), hit.score);
    }
    return ranked;
  };
  return lookups;
}

}  // namespace brivet::search
