// The JSON forms of code answers, shared by the MCP tools, the command
// line's --json output and the local API: search results, references, an
// outline and a piece of code, each with "omitted" (entries the budget or
// the limit left out) and "text" (what a person reads).
#pragma once

#include "brivet_core/search/code_answers.h"
#include "util/json_io.h"

namespace brivet::search {

// {"results": [{"path", "symbol", "kind", "line_start", "line_end", "score", "doc"}], "omitted", "text"}
Json search_json(const CodeAnswer& answer);
// {"references": [{"path", "line", "kind", "text"}], "omitted", "text"}
Json references_json(const CodeAnswer& answer);
// {"path", "symbols": [{"symbol", "kind", "line_start", "line_end"}], "omitted", "text"}
Json outline_json(const CodeAnswer& answer);
// {"path", "line_start", "line_end", "omitted", "text"}
Json code_json(const CodeAnswer& answer);
// The form of the answer's kind; {"error": text} when nothing was found.
Json answer_json(const CodeAnswer& answer);

}  // namespace brivet::search
