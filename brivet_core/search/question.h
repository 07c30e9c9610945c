// What a plain-English question about code asks for: its intent, the name
// or phrase it is about, and the words in it that look like code. Names are
// taken only from words that look like code (backticks, quotes, "()",
// snake_case, camelCase, dotted, or next to a kind word such as "class");
// ordinary words are left to the ranked search. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivet::search {

enum class Intent {
  definition,   // "where is X defined", "find the X class"
  explanation,  // "what does X do", "explain X", "how does X work"
  usage,        // "who calls X", "where is X used", "references to X"
  listing,      // "list the middleware", "which routers are available"
  read_range,   // "show lines 990-1020 of app.py", "app.py:990-1020"
  read_symbol,  // "the body of Flask.url_for", "show the code of url_for"
  outline,      // "outline of app.py", "what is in app.py"
  concept_search,  // anything else: a ranked search
};

const char* intent_name(Intent intent);

struct Question {
  Intent intent = Intent::concept_search;
  // The name, path or phrase the question is about ("url_for", "app.py",
  // "middleware"); empty when it names nothing in particular.
  std::string subject;
  // Words of the question that look like code, in order ("Config.from_envvar").
  std::vector<std::string> code_words;
  // Plain words next to a kind word ("the Flask class"), in order: names
  // when the index has them.
  std::vector<std::string> kind_named;
  int line_from = 0;  // read_range: 1-based, inclusive
  int line_to = 0;
};

Question understand(std::string_view question);

// A word that looks like code on its own: `marked` (backticks, quotes, a
// call's "()"), snake_case, camelCase, a dotted name, or with a '$'.
bool code_like(std::string_view word, bool marked = false);

}  // namespace brivet::search
