// The multi-language index as a build keeps it: the document's header values
// and its file records as compact scan results (shared with the refresher's
// scan cache), in document order, with the symbol map as positions into
// them. The JSON document exists only as text streamed to the index file
// (write_index_file) or, for callers that need a tree, made on demand
// (to_document). Immutable once made: safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brivet_core/index/file_record.h"
#include "util/json_io.h"

namespace brivet {

// The "symbol_map" of an index: every symbol name in order of its first
// definition, with its definitions in file and symbol order.
struct SymbolMapLayout {
  struct Definition {
    std::uint32_t file;    // position in the records
    std::uint32_t symbol;  // position in that record's symbols
  };
  std::vector<std::string_view> names;  // views into the records' names
  std::vector<std::uint32_t> offsets;   // definitions of names[i]: [offsets[i], offsets[i + 1])
  std::vector<Definition> definitions;
  std::unordered_map<std::string_view, std::uint32_t> position_of;  // name -> i

  // The definitions of a name; empty when none.
  std::pair<const Definition*, const Definition*> of(std::string_view name) const;
};

struct BuiltIndex {
  static constexpr const char* kVersion = "3.0-true-multi-language";
  struct LazySymbolMap;

  // Indexes `files` (kept, not copied) of the project at `repo_path`,
  // timestamped now.
  BuiltIndex(std::string repo_path, Json project_profile, FileRecords files);
  // The same with a given timestamp (an index read back from its file).
  BuiltIndex(Json timestamp, std::string repo_path, Json project_profile, FileRecords files);

  Json timestamp;  // seconds since the epoch (a number)
  std::string repo_path;
  Json project_profile;
  FileRecords files;
  std::size_t total_symbols = 0, total_functions = 0, total_classes = 0;

  // The symbol map of the records, made on first use (by any thread) and
  // kept: a command that only reads records never pays for it.
  const SymbolMapLayout& symbol_map() const;

  // The "metadata" member of the document.
  Json metadata() const;
  // One definition of the symbol map: file, type, lines, docstring, args and the file's summary.
  static Json symbol_map_entry(const FileRecord& file, const scanners::SymbolInfo& symbol);

 private:
  std::shared_ptr<LazySymbolMap> symbol_map_;
};

// The whole document as a Json tree (large: for callers that need one).
Json to_document(const BuiltIndex& index);

// Writes the document of `index` to `path` by streaming it, the per-file
// pieces rendered on all cores; the bytes are those of
// dump_index_document(to_document(index)). Throws std::runtime_error on
// failure, leaving the old file.
void write_index_file(const std::filesystem::path& path, const BuiltIndex& index);

// Reads an index file of this version back, one file record at a time
// (the symbol map is made again from the records, not read). Throws
// std::runtime_error when the file cannot be read, is not such an index or
// holds a record of another shape.
BuiltIndex read_index_file(const std::filesystem::path& path);

}  // namespace brivet
