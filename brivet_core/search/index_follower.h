// Keeps a project's search and reference indexes following its code index
// without holding up the caller: each refresh hands over its records and
// returns at once; one background thread per project brings both indexes
// to the newest records handed over (records handed over meanwhile replace
// older ones not yet started). A question that needs an index syncs it
// itself and so waits for a sync under way. The threads stop, between two
// batches of files, when the process exits.
#pragma once

#include <filesystem>

#include "brivet_core/index/file_record.h"

namespace brivet::search {

class IndexFollower {
 public:
  // Starts (or queues) bringing the indexes of `root` to `records`.
  static void follow(const std::filesystem::path& root, const FileRecords& records);
  // Returns once the indexes of `root` have taken every record handed over.
  static void wait(const std::filesystem::path& root);
};

}  // namespace brivet::search
