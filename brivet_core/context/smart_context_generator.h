// Lightweight summaries of the code index for cheap context: per-file and
// per-symbol summaries with token estimates, a few architectural counts,
// fixed example questions and phrase-to-definition mappings, written to
// "brivet/context_index.json" under the project root.
#pragma once

#include <filesystem>
#include <string>

#include "util/json_io.h"

namespace brivet {

class CodebaseIndexer;
struct BuiltIndex;

class SmartContextGenerator {
 public:
  // Creates the summaries file's directory.
  explicit SmartContextGenerator(std::filesystem::path project_root,
                                 const std::string& context_file = "brivet/context_index.json");

  // Builds, keeps and writes the summaries; without `force_regenerate` a
  // stored file at least as new as the index is returned instead.
  Json generate_summaries(const Json& index_data, bool force_regenerate = false);
  // The same document for a multi-language index, streamed to the file
  // (the sections are never held whole; `context_data` is left empty).
  // Returns the document's timestamp.
  Json write_summaries(const BuiltIndex& index);
  // Looks a question up in the summaries (phrase, symbol, file, no match).
  Json get_context_for_query(const std::string& question) const;
  Json get_usage_patterns() const;
  Json get_architectural_insights() const;

  // The sections of the summaries document.
  static Json file_summaries(const Json& index_data);
  static Json symbol_summaries(const Json& index_data);
  static Json architectural_insights(const Json& index_data);
  static Json query_mappings(const Json& index_data);

  std::filesystem::path project_root;
  std::filesystem::path context_file;
  Json context_data = Json::object();
};

// The index build's summaries step (from the indexer's built_index when it
// has one, else from its index_data): the document, or for a built index
// only its timestamp; {} after logging any failure.
Json _generate_smart_context(CodebaseIndexer& indexer);

}  // namespace brivet
