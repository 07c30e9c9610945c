// Internal to the search library. What changed in a project's file records
// since an index last took them: the code index rescans only changed files
// and keeps the same record objects for the rest, so a record that is not
// the same object is a changed file. Holds the records it took, so that an
// address is never reused for another record while compared. Not
// thread-safe: its owner syncs one at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brivet_core/index/file_record.h"

namespace brivet::search::internal {

class SyncedRecords {
 public:
  struct Changes {
    std::vector<std::shared_ptr<const FileRecord>> changed;  // new or rescanned files
    std::vector<std::string> gone;                           // paths no longer in the records
    bool empty() const { return changed.empty() && gone.empty(); }
  };

  // The differences between `records` and the records last taken; `records`
  // become the last taken.
  Changes take(const FileRecords& records);
  // True when `records` are the records last taken.
  bool same_as(const FileRecords& records) const;
  // The next take() reports every record as changed (after a sync that
  // stopped half way).
  void forget();

 private:
  FileRecords last_;
  std::unordered_map<std::string_view, const FileRecord*> by_path_;  // paths of last_
};

}  // namespace brivet::search::internal
