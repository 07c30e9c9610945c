// The self-description: what Brivet is and how agents must use it (fixed
// texts) plus a summary of the analysed code base, stored as
// "brivet_self_description.json" in the project root.
#pragma once

#include <filesystem>
#include <vector>

#include "util/json_io.h"

namespace brivet {

class CodebaseIndexer;
struct BuiltIndex;

class SelfDescriptionGenerator {
 public:
  // `is_first_run` is whether the description file is missing right now.
  SelfDescriptionGenerator(std::filesystem::path project_root, Json config = Json::object());

  // Assembles the document from the index, writes the file, returns it.
  Json generate_self_description(const Json& index_data);
  // The same from a multi-language index's records.
  Json generate_self_description_of(const BuiltIndex& index);
  // The stored document; {} when there is no file. Throws on a bad file.
  Json load_description() const;
  // True without a file, else whether `index_timestamp` is newer than the
  // stored "last_indexed".
  bool needs_update(double index_timestamp) const;

  // The computed parts of the document.
  static Json codebase_summary(const Json& index_data);
  static Json built_codebase_summary(const BuiltIndex& index);
  // The index's "modules" when it has them, else its top-level folders.
  static Json key_modules(const Json& index_data);
  static Json built_key_modules(const BuiltIndex& index);

  std::filesystem::path project_root;
 private:
  struct FileSummary;
  static Json folder_modules(const std::vector<FileSummary>& files, const Json& profile);
  Json describe(Json codebase_summary, Json key_modules);

 public:
  Json config;
  std::filesystem::path description_file;
  bool is_first_run = false;
};

// The index build's last step: regenerates the description when it is older
// than the indexer's index. Returns it, or {} after logging any failure.
Json generate_self_description(CodebaseIndexer& indexer);

}  // namespace brivet
