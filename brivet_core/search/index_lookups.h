// The search index's lookups for the code index's own answers (the symbol
// of a definition question, the files of a smart-context question), so
// that those answers use its ranking and never scan every symbol.
#pragma once

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/search/code_answers.h"

namespace brivet::search {

// Lookups over the search index of `code`'s root, given only while it holds
// exactly `code`'s records (else the caller's own scan answers). With
// `sync`, the index is first brought to the records (waiting for that);
// without, a question asked while the index is still being made is
// answered by the scan.
CodebaseIndexer::Lookups index_lookups(const CodeBase& code, bool sync);

}  // namespace brivet::search
