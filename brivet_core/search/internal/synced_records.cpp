/*
 * Tells which files changed since the last take by comparing record objects by identity, not
 * content, and which paths are gone. take() has a quick path for a list of the same length whose
 * differing entries keep their paths, and otherwise rebuilds a map from path to record. The map's
 * keys are views of paths in the records held by last_, so last_ and the map are always replaced
 * together.
 */
#include "brivet_core/search/internal/synced_records.h"

#include <algorithm>

namespace brivet::search::internal {

SyncedRecords::Changes SyncedRecords::take(const FileRecords& records) {
  Changes c;
  // The usual case: the same records but for a few rescanned in place.
  bool in_place = !last_.empty() && records.size() == last_.size();
  // The scan stops at the first entry that is null or has another path; that entry was pushed, but
  // the list is cleared below.
  for (std::size_t i = 0; i < records.size() && in_place; ++i) {
    if (records[i] == last_[i]) continue;
    in_place = records[i] && last_[i] && records[i]->relative_path == last_[i]->relative_path;
    c.changed.push_back(records[i]);
  }
  if (in_place && c.changed.empty()) return c;  // nothing to take: no copy of the records
  if (in_place) {
    for (const auto& r : c.changed) {
      // Erased first because emplace leaves an existing key, and that key views the old record's
      // path, which last_ = records below may free.
      by_path_.erase(r->relative_path);  // its key is the old record's text
      by_path_.emplace(r->relative_path, r.get());
    }
    last_ = records;
    return c;
  }
  {
    c.changed.clear();
    std::unordered_map<std::string_view, const FileRecord*> wanted;
    wanted.reserve(records.size());
    for (const auto& r : records) {
      if (!r) continue;
      wanted.emplace(r->relative_path, r.get());
      const auto it = by_path_.find(r->relative_path);
      // A record is changed when its path is new or its record is another object.
      if (it == by_path_.end() || it->second != r.get()) c.changed.push_back(r);
    }
    for (const auto& [path, record] : by_path_) {
      // Copied to strings: the keys view records that the assignment below may free.
      if (!wanted.contains(path)) c.gone.emplace_back(path);
    }
  }
  last_ = records;
  by_path_.clear();
  by_path_.reserve(last_.size());
  for (const auto& r : last_) {
    if (r) by_path_.emplace(r->relative_path, r.get());
  }
  return c;
}

bool SyncedRecords::same_as(const FileRecords& records) const {
  // Compares the pointers, so equal content in new objects is not the same; an empty list is never
  // the same.
  return !last_.empty() && records.size() == last_.size() && std::equal(records.begin(), records.end(), last_.begin());
}

void SyncedRecords::forget() {
  last_.clear();
  by_path_.clear();
}

}  // namespace brivet::search::internal
