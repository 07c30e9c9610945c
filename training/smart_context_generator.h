// The self-analysis context generator: turns the self-analysis index into
// the smart context file ("data/smart_context_summaries.json" by default):
// overview, module summaries, function index, entry points, architecture,
// fixed guides and a token savings estimate. Also answers a one-line
// context for a query and renders the token savings report.
#pragma once

#include <filesystem>
#include <string>

#include "training/codebase_indexer.h"
#include "util/json_io.h"

namespace brivet::training {

class SmartContextGenerator {
 public:
  // `settings` may hold "smart_context_output"; its directory is created here.
  explicit SmartContextGenerator(const CodebaseIndexer& indexer, const Json& settings = Json::object());

  // Builds the context from the indexer's index_data (or loads the stored
  // file while it is not older than the index) and keeps it in context_data.
  Json generate_smart_context(bool force_regenerate = false);

  std::string get_context_for_query(const std::string& query) const;
  std::string get_token_savings_report() const;
  Json get_learning_insights() const;

  const std::filesystem::path& output_path() const { return output_; }

  Json context_data = Json::object();

  // The module summaries of an index, public for tests.
  static Json _generate_module_summaries(const Json& index);

 private:
  const CodebaseIndexer& indexer_;
  std::filesystem::path output_;
};

}  // namespace brivet::training
