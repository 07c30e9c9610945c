// The code index of one project. `build_index` finds the project's Python
// files, indexes them (in parallel, results in walk order) into the version
// "1.0" document, keeps it in `index_data` and writes the index file; an
// index newer than every Python file is returned as stored. The lookups
// (smart context, symbol search, file record, statistics) read `index_data`
// only. An indexer is cheap and meant for one request or command.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brivet_core/index/code_index_records.h"
#include "brivet_core/index/file_record.h"
#include "brivet_core/index/source_files.h"

namespace brivet {

namespace scanners {
class BaseScanner;
struct ScanResult;
}  // namespace scanners
class TreeSnapshot;
struct BuiltIndex;

// Where the time of the last build went, in seconds. read, parse and walk
// are summed over the worker threads; the others are wall-clock time.
struct IndexBuildTiming {
  double find = 0;       // directory walk
  double read = 0;       // reading and decoding files
  double parse = 0;      // Python tokenizer and recognizer
  double walk = 0;       // syntax-tree walk and record building
  double index = 0;      // wall-clock time of the parallel read/parse/walk
  double assemble = 0;   // document and symbol map
  double write = 0;      // serialising and writing the index file
  double post_build = 0; // the post-build steps (summaries, self-description)
  double total = 0;
  int threads = 0;
};

class CodebaseIndexer {
 public:
  static constexpr const char* kIndexVersion = "1.0";
  static constexpr std::uintmax_t kMaxPythonFileSize = 512000;

  // Creates the index file's directory (with parents); reads nothing.
  explicit CodebaseIndexer(std::filesystem::path repo_path, const std::string& index_file = "brivet/index.json");
  virtual ~CodebaseIndexer() = default;

  Json build_index(bool force_rebuild = false);

  // The index of every language the project holds, version
  // "3.0-true-multi-language", built by the language scanners. The build is
  // incremental: files whose path, size and modification time are unchanged
  // since the previous build of this project in this process (or the one
  // recorded beside the index file) are not scanned again, and when nothing
  // changed nothing is rewritten. Falls back to build_index(force_rebuild)
  // when project detection fails or no scanner yields a file.
  Json build_multi_language_index(bool force_rebuild = false);
  // The same build leaving the index in `built_index` only (no document
  // tree in `index_data`): for callers that need the records, not the tree.
  // True when the index changed and was written; false when it was kept.
  bool update_multi_language_index(bool force_rebuild = false);
  // First file record whose "relative_path" is `path`, else null.
  Json get_file_index(const std::string& path) const;
  Json get_index_stats() const;

  // Files whose name, path, summary or symbols share words with the question.
  Json get_smart_context(const Json& question) const;
  // The file records a lookup searches; nullopt when there is no index.
  using IndexFiles = std::optional<FileRecords>;
  // The records of an index document of either version (its "files", read
  // as far as they go: see scanners::lenient_record); nullopt when empty.
  static IndexFiles file_records(const Json& index_data);
  // The smart-context lookup over given file records: the symbol-level
  // match when the question names a symbol, else the relevant files.
  // `root` (the project) is where a symbol's code slice is read.
  // The lookups a caller may give it to replace scanning every record (see
  // symbol_match_in for `names`): `files` ranks the files for a question,
  // best first, with a relevance each.
  using RankedFiles = std::vector<std::pair<std::shared_ptr<const FileRecord>, double>>;
  using FileRanking = std::function<RankedFiles(const std::string& question)>;
  struct Lookups;
  static Json smart_context_in(const IndexFiles& files, const Json& question,
                               const std::filesystem::path& root = {});
  static Json smart_context_in(const IndexFiles& files, const Json& question, const std::filesystem::path& root,
                               const Lookups& lookups);
  // When the question names a symbol of the records (an identifier: exact
  // case first, then any case), its definition as a "symbol_match" result:
  // file, symbol, symbol_type, line_range, line_start, line_end, docstring,
  // args, file_summary, language, code_slice (its first 40 lines, read
  // under `root`; empty without one), estimated_tokens (10 per line) and up
  // to five other_definitions. Definitions in the project's source rank
  // above tests, documentation and examples. Null when none is named.
  // A `lookup` (for example the search index's) gives the symbols that bear
  // a name in any case, so that the records are not all scanned.
  using NamedSymbols = std::vector<std::pair<std::shared_ptr<const FileRecord>, std::size_t>>;
  using NameLookup = std::function<std::optional<NamedSymbols>(const std::string& name)>;
  static Json symbol_match_in(const IndexFiles& files, const Json& question, const std::filesystem::path& root = {},
                              const NameLookup& lookup = {});
  struct Lookups {
    NameLookup names;
    FileRanking files;
  };
  // Every definition of every symbol-map name containing `query` (any case).
  Json query_symbols(const std::string& query) const;

  std::filesystem::path repo_path;   // as passed to the constructor
  std::filesystem::path index_file;  // repo_path joined with the index file name
  Json index_data = Json::object();  // empty until a build
  // The multi-language index of the last build through the refresher; the
  // lookups and statistics read it when `index_data` is empty.
  std::shared_ptr<const BuiltIndex> built_index;
  IndexBuildTiming last_build_timing;

  // Steps run after every build that writes the index, in registration
  // order. A step's exception is logged and never fails the build.
  using PostBuildStep = std::function<void(CodebaseIndexer&)>;
  static int add_post_build_step(std::string name, PostBuildStep step);  // returns an id
  static void remove_post_build_step(int id);

  // Building blocks shared by the index builds.
  std::vector<SourceFile> _find_python_files() const;
  // Definition entries per symbol name, from file records (either version).
  static Json _build_symbol_map(const Json& files);
  // One definition entry of the symbol map: where the symbol is, with the file's summary.
  static Json _symbol_map_entry(const Json& file, const Json& symbol);
  // Writes `index_data` whole to the index file and logs it.
  void _save_index();
  void _run_post_build_steps();

  // Building blocks of the multi-language build.
  // Lower-cased extensions of the project's files (the survey).
  std::set<std::string> _detect_all_file_extensions() const;
  static std::set<std::string> _survey_extensions(const TreeSnapshot& snapshot);
  // The index's "project_profile" block for the project.
  virtual Json _detect_project_profile() const;
  // One scanner per language found, then the configuration and
  // documentation scanners.
  virtual std::vector<std::unique_ptr<scanners::BaseScanner>> _create_scanners_for_all_languages(
      const std::set<std::string>& extensions) const;
  std::unique_ptr<scanners::BaseScanner> _get_scanner_for_language(const std::string& language) const;
  static Json _convert_scan_results_to_index(const std::vector<scanners::ScanResult>& results);
  static Json _build_symbol_map_from_results(const std::vector<scanners::ScanResult>& results);

 private:
  // The stored document when it is newer than every Python file; else null.
  Json _current_stored_index(std::vector<SourceFile>& files_out);
};

}  // namespace brivet
