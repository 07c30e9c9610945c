// The local API's answers from the code index alone (GET /api/search,
// /api/references, /api/outline, /api/read): plain functions from the
// request's parameters to the reply body, the JSON the MCP tools give.
// Each brings the index up to date first. Throw HttpError: 422 for a
// missing parameter, 404 when the file or symbol is not in the index.
#pragma once

#include <cstddef>
#include <string>

#include "util/json_io.h"

namespace brivet {

Json code_search_endpoint(const std::string& query, std::size_t limit, std::size_t max_tokens);
Json code_references_endpoint(const std::string& symbol, std::size_t limit, std::size_t max_tokens);
Json code_outline_endpoint(const std::string& path, std::size_t max_tokens);
// A symbol's body when `symbol` is given, else lines `start`..`end` of `path`.
Json code_read_endpoint(const std::string& path, const std::string& symbol, int start, int end,
                        std::size_t max_tokens);

}  // namespace brivet
