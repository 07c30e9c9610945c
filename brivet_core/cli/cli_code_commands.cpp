// search, refs and outline: answers from the code index alone, as text or,
// with --json, as the JSON the MCP tools give. --max-tokens is the budget
// of the text (none by default).
#include <fmt/core.h>

#include "brivet_core/cli/cli_commands.h"
#include "brivet_core/cli/cli_progress.h"
#include "brivet_core/index/built_index.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/search/code_answer_json.h"
#include "brivet_core/search/code_answers.h"
#include "util/console.h"
#include "util/paths.h"

namespace brivet {
namespace {

// Owns the records that code() points at, so this object must outlive any answer built from that
// CodeBase.
struct IndexedCode {
  FileRecords records;
  search::CodeBase code() const { return {&records, paths::project_root()}; }
};

IndexedCode indexed_code() {
  IndexedCode out;
  CodebaseIndexer indexer(paths::project_root());
  {
    Progress progress("Reading the code index...");
    // Updates the index without forcing a rebuild; the progress display ends with this scope,
    // before any answer is printed.
    indexer.update_multi_language_index(false);
  }
  // Without a built index the records stay empty.
  if (indexer.built_index) out.records = indexer.built_index->files;
  return out;
}

// A missing or non-positive --max-tokens gives 0, which means no budget for the text.
std::size_t budget(const CliOptions& o) { return o.max_tokens && *o.max_tokens > 0 ? *o.max_tokens : 0; }

int show(const CliOptions& o, const search::CodeAnswer& answer) {
  if (o.json) {
    console::print(dump_json(search::answer_json(answer)));
  } else {
    console::print(answer.text);
  }
  // The answer is printed either way; the exit status is 1 when it found nothing.
  return answer.found() ? 0 : 1;
}

int usage(const char* line) {
  console::print(line);
  return 1;
}

}  // namespace

int cmd_search(const CliOptions& o) {
  const std::string query = o.joined_args();
  if (query.empty()) return usage("Usage: brivet search <words or names> [--json] [--max-tokens N]");
  const IndexedCode indexed = indexed_code();
  return show(o, search::search_answer(indexed.code(), query, 10, budget(o)));
}

int cmd_refs(const CliOptions& o) {
  if (o.args.size() != 1) return usage("Usage: brivet refs <name | Class.name> [--json] [--max-tokens N]");
  const IndexedCode indexed = indexed_code();
  return show(o, search::references_answer(indexed.code(), o.args[0], /*calls_only=*/false, 0, budget(o)));
}

int cmd_outline(const CliOptions& o) {
  if (o.args.size() != 1) return usage("Usage: brivet outline <file> [--json] [--max-tokens N]");
  const IndexedCode indexed = indexed_code();
  return show(o, search::outline_answer(indexed.code(), o.args[0], budget(o)));
}

}  // namespace brivet
