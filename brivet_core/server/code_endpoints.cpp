/*
 * Turns the parameters of the code-index requests into JSON reply bodies. Each endpoint trims and
 * checks its required parameter first, so a blank one fails with 422 before any indexing. It then
 * refreshes the project's query index through a CodebaseIndexer on the project root, and hands the
 * records and root as a search::CodeBase to the search layer. The answer it gets back is converted
 * to JSON. Outline and read turn an answer that was not found into 404, while search and
 * references return whatever the answer holds.
 */
#include "brivet_core/server/code_endpoints.h"

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/routing/query_bookkeeping.h"
#include "brivet_core/search/code_answer_json.h"
#include "brivet_core/search/code_answers.h"
#include "brivet_core/server/http_error.h"
#include "util/paths.h"
#include "util/text.h"

namespace brivet {
namespace {

// code() points into `records`, so the Indexed must outlive every CodeBase taken from it; when the
// refresh yields no records the pointer is null.
struct Indexed {
  std::optional<FileRecords> records;
  search::CodeBase code() const { return {records ? &*records : nullptr, paths::project_root()}; }
};

Indexed indexed() {
  CodebaseIndexer indexer(paths::project_root());
  return Indexed{refresh_query_index(indexer)};
}

// Whitespace-only counts as missing, and the trimmed value is what is returned, e.g. "  foo "
// gives "foo".
std::string required(const std::string& value, const char* name) {
  std::string v = text::trim(value);
  if (v.empty()) throw HttpError(422, std::string("Missing parameter '") + name + "'");
  return v;
}

// A missing file or symbol becomes 404 with the answer's own text as the detail.
Json found_or_404(const search::CodeAnswer& answer, Json body) {
  if (!answer.found()) throw HttpError(404, answer.text);
  return body;
}

}  // namespace

Json code_search_endpoint(const std::string& query, std::size_t limit, std::size_t max_tokens) {
  const std::string q = required(query, "q");
  const Indexed index = indexed();
  const auto answer = search::search_answer(index.code(), q, limit, max_tokens);
  return search::search_json(answer);  // no results is an empty list, not an error
}

Json code_references_endpoint(const std::string& symbol, std::size_t limit, std::size_t max_tokens) {
  const std::string name = required(symbol, "symbol");
  const Indexed index = indexed();
  return search::references_json(search::references_answer(index.code(), name, false, limit, max_tokens));
}

Json code_outline_endpoint(const std::string& path, std::size_t max_tokens) {
  const std::string file = required(path, "path");
  const Indexed index = indexed();
  const auto answer = search::outline_answer(index.code(), file, max_tokens);
  return found_or_404(answer, search::outline_json(answer));
}

Json code_read_endpoint(const std::string& path, const std::string& symbol, int start, int end,
                        std::size_t max_tokens) {
  const Indexed index = indexed();
  search::CodeAnswer answer;
  // A non-blank symbol wins and `path` is then ignored; `path` is required only when no symbol is
  // given, and start and end pass through unchecked.
  if (!text::trim(symbol).empty()) {
    answer = search::symbol_body_answer(index.code(), text::trim(symbol), max_tokens);
  } else {
    answer = search::read_lines_answer(index.code(), required(path, "path"), start, end, max_tokens);
  }
  return found_or_404(answer, search::code_json(answer));
}

}  // namespace brivet
