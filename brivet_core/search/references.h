// Where a name is used: identifier occurrences in a project's code, with
// comments and strings left out, calls told apart from other uses, and the
// definitions themselves left out. The index keeps, per file, which
// identifiers it holds; the lines are found again in the few files that
// hold a name when it is asked for. Like SearchIndex it follows the code
// index's file records (sync), and is safe to share between threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brivet_core/index/file_record.h"

namespace brivet::search {

struct Reference {
  std::string path;   // relative path
  int line = 0;       // 1-based
  std::string kind;   // "call" or "use"
  std::string text;   // the line, trimmed
};

struct ReferenceQuery {
  std::string name;         // "url_for", or "Config.from_envvar" to narrow to that class's
  bool calls_only = false;  // only calls
  std::size_t limit = 50;
};

struct ReferenceResult {
  std::vector<Reference> references;  // in path, then line order; at most `limit`
  std::size_t total = 0;              // all that were found
  // True when files past the shown references were counted as one use
  // each without being read (a name held by very many files).
  bool total_is_lower_bound = false;
};

class ReferenceIndex {
 public:
  ReferenceIndex();
  ~ReferenceIndex();
  ReferenceIndex(const ReferenceIndex&) = delete;
  ReferenceIndex& operator=(const ReferenceIndex&) = delete;

  static std::shared_ptr<ReferenceIndex> for_root(const std::filesystem::path& root);

  // As SearchIndex::sync: files whose record changed are read again.
  std::size_t sync(const FileRecords& records, const std::filesystem::path& root);

  // The uses of a name, read from the files under `root` that hold it.
  ReferenceResult find(const ReferenceQuery& query, const std::filesystem::path& root) const;

  // Files that hold `identifier` (exact case).
  std::size_t files_holding(std::string_view identifier) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::shared_mutex mutex_;
  std::mutex sync_mutex_;  // one sync at a time
};

// One identifier occurrence of a file's code, as the lexers see it.
struct Occurrence {
  std::string_view name;
  std::string_view qualifier;  // the name before a '.', if any ("self" in self.x)
  int line = 0;
  bool call = false;        // followed by "("
  bool definition = false;  // after def, class, function, func, fn, ...
};

// Calls `visit` for every identifier of `text` outside comments and strings,
// lexed as `language`: "python" through its tokenizer, "javascript",
// "typescript" and "go" through their blanked code text, and every other
// language the index records (Rust, Java, C/C++, C#, Ruby, PHP, Kotlin,
// Swift, Lua, Perl, shell, SQL, Haskell, OCaml, Erlang, Lisps, Fortran,
// Pascal, ...) by its comment-and-string family (search/internal/
// comment_lexers.h says which and how). Languages of prose give none.
void for_each_occurrence(std::string_view text, std::string_view language,
                         const std::function<void(const Occurrence&)>& visit);

}  // namespace brivet::search
