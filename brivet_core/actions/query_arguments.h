// Arguments an action takes from the words of a question, for a pattern
// whose action leaves them open: "run the tests for blueprints",
// "open_file src/app.py", "show me docs/index.rst", "find the main function".
// Pure text work plus existence checks under the project root; nothing is
// read or run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

// The first word of the question that names an existing file or directory
// inside `root` (relative to it; links resolved), as written in the question.
std::optional<std::string> named_project_path(std::string_view question, const std::filesystem::path& root);

// What the question asks to test: the first word after the request that is
// not a filler and is a path (it holds a "/" or names an existing file or
// directory, inside the project or not: run_tests refuses what is outside or
// names nothing) or a test name ("run the tests for blueprints" ->
// "blueprints"); nullopt for the whole suite.
std::optional<std::string> test_target_from_query(std::string_view question, const std::filesystem::path& root);

// The symbol the question asks for: the word after "search_symbols", or the
// identifier next to "function", "class", "method" and the like, or a
// code-shaped word (snake_case, camelCase, dotted); nullopt when none.
std::optional<std::string> symbol_from_query(std::string_view question);

// `args` of the action `name` completed from the question: run_tests gets
// its test_path, search_symbols its symbol and open_file the path the
// question names. Arguments already given stay, except that open_file's
// default path gives way to an existing file the question names.
Json args_from_query(const std::string& name, Json args, std::string_view question, const std::filesystem::path& root);

}  // namespace brivet
