// Ranked search over a project's code: one document per symbol and one per
// file, with fields (the name split into words, the qualified name
// "Class.method", the path, the signature, the docstring, and the words of
// the code and comments the symbol's own lines hold), ranked with BM25F and
// priors that put project source above tests, examples and documentation.
//
// Each document's terms are weighed once, when its file is indexed, into
// one impact per term, so that a search adds impacts over the few lists of
// its words. The index follows the code index's file records: sync()
// re-indexes only the files whose record changed (records not rescanned are
// the same objects), so keeping it current costs what the changed files
// cost. Also answers which symbols bear a name, without scanning them all.
// Safe to share between threads: searches run in parallel; a sync applies
// its changes in batches of files under an exclusive lock, so a search
// during a large first sync sees the files indexed so far.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brivet_core/index/file_record.h"

namespace brivet::search {
namespace internal {
struct IndexImpl;
}

struct SearchHit {
  std::string path;        // relative path of the file
  std::string symbol;      // "Class.method" for a method, the name otherwise; empty for a file
  std::string kind;        // the symbol's type ("method" for a function in a class), or "file"
  int line_start = 0;      // 1-based; 1 for a file
  int line_end = 0;
  double score = 0;
  std::string doc;         // the docstring's first sentence, or the file's summary
  int symbol_index = -1;   // position in the file record's symbols; -1 for a file
  std::shared_ptr<const FileRecord> record;  // the file's record
};

// A symbol of a file record, which it keeps alive.
struct SymbolRef {
  std::shared_ptr<const FileRecord> file;
  std::size_t symbol = 0;  // index in file->symbols
};

struct SearchOptions {
  std::size_t limit = 10;
  bool symbols = true;  // symbol documents
  bool files = true;    // file documents
};

class SearchIndex {
 public:
  SearchIndex();
  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // The index of the project at `root`, shared by every caller in the process.
  static std::shared_ptr<SearchIndex> for_root(const std::filesystem::path& root);

  // Brings the index to `records`: files added, changed (another record
  // object) or gone are indexed again or removed. The words of the code are
  // read from the files under `root` (none when it is empty). Returns the
  // number of files indexed. A set `stop` ends a long sync between two
  // batches of files; the next sync takes up what is left.
  // With a root that holds Brivet's data folder, the first sync of a new
  // index starts from the image of the index kept there, indexing only the
  // files changed since; a sync writes that image again when there is none
  // or when much has changed since it was written.
  std::size_t sync(const FileRecords& records, const std::filesystem::path& root,
                   const std::atomic<bool>* stop = nullptr);
  // True when the index is synced with exactly `records` and no sync runs.
  bool current_for(const FileRecords& records) const;

  // The best documents for `query` (plain English, names, or both), best
  // first. Empty when no term of the query is in the index.
  std::vector<SearchHit> search(std::string_view query, const SearchOptions& options = {}) const;

  // The symbols named `name` or "Type.name" (exact case, or any case when
  // `exact_case` is false), in index order; nullopt when the name has no
  // term to look it up by (a stopword or a number), for the caller to scan.
  std::optional<std::vector<SymbolRef>> definitions(std::string_view name, bool exact_case) const;

  // How many symbols have `word` (a term, see terms.h) in their name: the
  // rarer a word is among names, the more a question's use of it names one.
  std::size_t name_frequency(std::string_view term) const;
  // Documents in the index (symbols and files), and the memory it holds.
  std::size_t documents() const;
  std::size_t memory_bytes() const;

 private:
  // Reads the image into the empty index; the records it reused.
  std::optional<FileRecords> load_image(const FileRecords& records, const std::filesystem::path& root);
  void save_image_if_due(const std::filesystem::path& root, std::size_t files_changed);

  std::unique_ptr<internal::IndexImpl> impl_;
  bool image_tried_ = false;             // under sync_mutex_
  std::size_t changed_since_image_ = 0;  // under sync_mutex_; SIZE_MAX without an image
  mutable std::shared_mutex mutex_;
  mutable std::mutex sync_mutex_;  // one sync at a time
};

// Where a path stands among a project's files, for ranking: its source
// (1.0) above tests and examples (0.6) and documentation files (0.35).
double path_prior(std::string_view relative_path);

}  // namespace brivet::search
