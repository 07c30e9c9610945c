// Function names by kind: the function index categories of the smart
// context and the ranking of a module's key functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet::training {

// Category of a public function name; nullopt for names starting with "_".
std::optional<std::string> function_category(const std::string& name);

// Category name -> "path:function" entries over the index's files in order,
// each category cut to its first 20, categories in order of first entry.
Json build_function_index(const Json& index);

// Names with a telling word ("main", "get_", "gemma", ...) first, then the
// rest; duplicates dropped at later occurrences; at most 10.
std::vector<std::string> key_functions(const std::vector<std::string>& names);

}  // namespace brivet::training
