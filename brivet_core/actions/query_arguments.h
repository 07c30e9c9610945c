// Arguments an action takes from the words of a question, for a pattern
// whose action leaves them open: "run the tests for blueprints",
// "open_file src/app.py", "show me docs/index.rst", "find the main function".
// Pure text work plus existence checks under the project root and the
// caller's answer to whether a word names a test subject; nothing is read
// or run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

// The first word of the question that names an existing file or directory
// inside `root` (relative to it; links resolved), as written in the question.
std::optional<std::string> named_project_path(std::string_view question, const std::filesystem::path& root);

// Whether a word names a test, a test file or a tested symbol of the
// project (test_subjects.h); an empty function: no word does.
using NamesTestSubject = std::function<bool(std::string_view word)>;

// What the question asks to test: the first word after the request that is
// not a filler and is a path (it holds a "/" or names an existing file or
// directory, inside the project or not: run_tests refuses what is outside or
// names nothing) or an identifier that `names_test` accepts ("run the tests
// for blueprints" -> "blueprints" when tests/test_blueprints.py is indexed);
// other words are passed over. nullopt for the whole suite.
std::optional<std::string> test_target_from_query(std::string_view question, const std::filesystem::path& root,
                                                  const NamesTestSubject& names_test);

// The symbol the question asks for: the word after "search_symbols", or the
// identifier next to "function", "class", "method" and the like, or a
// code-shaped word (snake_case, camelCase, dotted); nullopt when none.
std::optional<std::string> symbol_from_query(std::string_view question);

// `args` of the action `name` completed from the question: run_tests gets
// its test_path, search_symbols its symbol and open_file the path the
// question names. Arguments already given stay, except that open_file's
// default path gives way to an existing file the question names.
Json args_from_query(const std::string& name, Json args, std::string_view question, const std::filesystem::path& root,
                     const NamesTestSubject& names_test = {});

}  // namespace brivet
