/*
 * Turns a natural-language question about code into a Question: an intent, a subject, maybe a line
 * range, plus the words that look like code and the plain words named beside a kind word.
 * understand() first sorts the words, then tries intents in a fixed order (a line range, an
 * outline, a symbol's body, usages, a whole file, a listing, a definition or explanation) and
 * returns at the first that fits; a question that fits none is a concept search. Phrases are
 * tested against the lower-cased words joined with single spaces and padded, so only whole words
 * match.
 */
#include "brivet_core/search/question.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "util/text.h"

namespace brivet::search {
namespace {

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

struct Word {
  std::string text;   // identifier characters, inner dots, slashes and colons kept
  std::string lower;
  bool marked = false;
};

std::vector<Word> words_of(std::string_view question) {
  std::vector<Word> out;
  for (const std::string& raw : text::split_whitespace(question)) {
    std::string_view w = raw;
    bool marked = false;
    // Leading '.' and '/' are kept, so "./src/a.py" keeps its start; a leading quote or backquote
    // marks the word as quoted.
    while (!w.empty() && !ident_char(w.front()) && w.front() != '.' && w.front() != '/') {
      marked = marked || w.front() == '`' || w.front() == '\'' || w.front() == '"';
      w.remove_prefix(1);
    }
    // Trailing dots go too, so "a.py." gives "a.py"; a closing ')' also marks, so "foo()" is taken
    // as code.
    while (!w.empty() && !ident_char(w.back())) {
      marked = marked || w.back() == '`' || w.back() == ')' || w.back() == '\'' || w.back() == '"';
      w.remove_suffix(1);
    }
    if (w.empty()) continue;
    out.push_back({std::string(w), text::lower(w), marked});
  }
  return out;
}

bool is_kind_word(std::string_view w) {
  static constexpr std::array<std::string_view, 13> kinds = {
      "class", "function", "method", "def", "func", "struct", "interface",
      "type",  "enum",     "trait",  "constant", "variable", "fn"};
  return std::find(kinds.begin(), kinds.end(), w) != kinds.end();
}

// Words that never name what a question is about.
bool filler(std::string_view w) {
  static constexpr std::array<std::string_view, 44> words = {
      "the",  "a",     "an",    "is",    "are",    "was",   "where", "what",  "which", "who",  "how",
      "why",  "when",  "does",  "do",    "did",    "find",  "show",  "me",    "explain", "defined", "define",
      "declared", "in", "of",   "for",   "to",     "and",   "or",    "this",  "that",  "it",   "its",
      "with", "from",  "called", "named", "code",  "work",  "works", "please", "all",  "used", "use"};
  return std::find(words.begin(), words.end(), w) != words.end();
}

// "990-1020", "990:1020", "990..1020" or "990" -> lines.
bool parse_range(std::string_view text, int& from, int& to) {
  // Splits at the first '-' or ':'; with neither, "990" gives 990 to 990. Dots leading the second
  // part are dropped. `from` and `to` may be written even when it returns false.
  const std::size_t sep = text.find_first_of("-:");
  const std::string a(text.substr(0, sep));
  std::string b = sep == std::string_view::npos ? a : std::string(text.substr(sep + 1));
  if (b.starts_with(".")) b.erase(0, b.find_first_not_of('.'));
  auto number = [](const std::string& s, int& out) {
    // At most nine digits keeps atoi within an int; 0 and "20-10" are refused.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::atoi(s.c_str());
    return out > 0;
  };
  return number(a, from) && number(b, to) && to >= from;
}

// Any '/' makes a path; else only a listed extension after the last dot: "main.rs" is one, ".env"
// and "os.path" are not.
bool looks_like_path(std::string_view w) {
  if (w.find('/') != std::string_view::npos) return true;
  const std::size_t dot = w.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= w.size()) return false;
  static constexpr std::array<std::string_view, 24> exts = {
      "py", "js", "ts", "tsx", "jsx", "go", "rs", "java", "kt", "c", "h", "cc", "cpp", "hpp",
      "cs", "rb", "php", "swift", "md", "rst", "txt", "json", "yaml", "toml"};
  return std::find(exts.begin(), exts.end(), w.substr(dot + 1)) != exts.end();
}

// Spaces around each phrase stop "use" matching "user"; a phrase of several words matches because
// padded holds single spaces.
bool has_phrase(const std::string& padded, std::initializer_list<const char*> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](const char* p) { return padded.find(std::string(" ") + p + " ") != std::string::npos; });
}

}  // namespace

const char* intent_name(Intent intent) {
  switch (intent) {
    case Intent::definition: return "definition";
    case Intent::explanation: return "explanation";
    case Intent::usage: return "usage";
    case Intent::listing: return "listing";
    case Intent::read_range: return "read_range";
    case Intent::read_symbol: return "read_symbol";
    case Intent::outline: return "outline";
    case Intent::concept_search: return "concept";
  }
  // Reached only for a value outside the enumerators.
  return "concept";
}

bool code_like(std::string_view w, bool marked) {
  if (w.empty()) return false;
  if (marked) return true;
  // A marked word, or one with '_' or '$', is code; so is a dotted one like "os.path", or a lower
  // letter followed by a capital: "getName" is code, "Name" and "URL" are not.
  if (w.find('_') != std::string_view::npos || w.find('$') != std::string_view::npos) return true;
  // Dotted: every part an identifier of two characters or more ("os.path", not "e.g").
  if (w.find('.') != std::string_view::npos) {
    bool dotted = true;
    for (const std::string_view part : text::split(w, '.')) dotted = dotted && part.size() >= 2;
    if (dotted) return true;
  }
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] >= 'A' && w[i] <= 'Z' && w[i - 1] >= 'a' && w[i - 1] <= 'z') return true;
  }
  return false;
}

Question understand(std::string_view question) {
  Question q;
  const std::vector<Word> words = words_of(question);
  std::string padded = " ";
  for (const Word& w : words) padded += w.lower + " ";

  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    // An unmarked path is not a code word, so "main.py" does not become the name asked for; a
    // quoted path does.
    if (looks_like_path(w.text) && !w.marked) continue;
    if (code_like(w.text, w.marked)) {
      q.code_words.push_back(w.text);
      continue;
    }
    if (filler(w.lower) || is_kind_word(w.lower)) continue;
    // A plain word is named by kind when a kind word follows it ("the parser class") or,
    // capitalised, comes right after one ("class Parser").
    const bool before_kind = i + 1 < words.size() && is_kind_word(words[i + 1].lower);
    const bool after_kind = i > 0 && is_kind_word(words[i - 1].lower) && w.text.front() >= 'A' && w.text.front() <= 'Z';
    if (before_kind || after_kind) q.kind_named.push_back(w.text);
  }

  // Reading: a path with a line range, "lines N-M of path", "path:N-M".
  std::string path;
  for (const Word& w : words) {
    // Only the first colon splits, and a match returns at once, so no later intent is tried.
    const std::size_t colon = w.text.find(':');
    if (colon != std::string::npos && looks_like_path(w.text.substr(0, colon)) &&
        parse_range(w.text.substr(colon + 1), q.line_from, q.line_to)) {
      q.intent = Intent::read_range;
      q.subject = w.text.substr(0, colon);
      return q;
    }
    // The first path word is kept for the later forms.
    if (path.empty() && looks_like_path(w.text)) path = w.text;
  }
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if ((words[i].lower == "lines" || words[i].lower == "line") && !path.empty() &&
        parse_range(words[i + 1].text, q.line_from, q.line_to)) {
      q.intent = Intent::read_range;
      q.subject = path;
      return q;
    }
  }
  if (!path.empty() && has_phrase(padded, {"outline", "structure", "symbols", "overview", "contents", "what is in",
                                           "what's in", "whats in", "summarize", "summary"})) {
    q.intent = Intent::outline;
    q.subject = path;
    return q;
  }
  // The first code word wins, then the first word named by kind.
  const std::string name = !q.code_words.empty() ? q.code_words.front()
                           : !q.kind_named.empty() ? q.kind_named.front()
                                                   : std::string();
  // "read foo_bar" reads a symbol; "read a.py" has no name and falls to the whole-file read below.
  if (has_phrase(padded, {"body", "source", "source code", "implementation", "code of", "show the code",
                          "read"}) &&
      !name.empty()) {
    q.intent = Intent::read_symbol;
    q.subject = name;
    return q;
  }
  // Needs both a usage word and an asking word; "callers", "usages" and "references" are both at
  // once.
  if (has_phrase(padded, {"calls", "call", "callers", "caller", "called", "usages", "usage", "uses", "used",
                          "references", "referenced", "invokes", "invoked"}) &&
      (has_phrase(padded, {"who", "what", "where", "which", "find", "show", "list", "all", "callers", "usages",
                           "references"}))) {
    q.intent = Intent::usage;
    // The name the question is about: a code word, else the word after the verb.
    q.subject = name;
    if (q.subject.empty()) {
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& v = words[i].lower;
        // In "who calls parse", the first word after "calls" that is neither filler nor a kind
        // word, "parse", becomes the subject.
        if (v == "calls" || v == "call" || v == "uses" || v == "of" || v == "to" || v == "invokes") {
          std::size_t j = i + 1;
          while (j < words.size() && filler(words[j].lower)) ++j;
          if (j < words.size() && !is_kind_word(words[j].lower)) {
            q.subject = words[j].text;
            break;
          }
        }
      }
    }
    if (!q.subject.empty()) return q;
    // Without a subject the tests go on: a later branch may still return another intent, else
    // concept search stands at the end.
    q.intent = Intent::concept_search;
  }
  if (!path.empty() && name.empty() && has_phrase(padded, {"show", "open", "read", "display", "cat"})) {
    q.intent = Intent::read_range;
    q.subject = path;
    q.line_from = 1;
    // 0 for line_to means to the end of the file.
    q.line_to = 0;  // the whole file, within the budget
    return q;
  }
  if (has_phrase(padded, {"list", "which", "what are the", "all the", "available", "enumerate"}) && name.empty()) {
    q.intent = Intent::listing;
    std::string subject;
    for (const Word& w : words) {
      // What remains is the subject: "list all the endpoints" gives "endpoints".
      if (filler(w.lower) || w.lower == "list" || w.lower == "available" || w.lower == "there" ||
          w.lower == "exist" || w.lower == "enumerate" || w.lower == "project" || w.lower == "repo") {
        continue;
      }
      if (!subject.empty()) subject += ' ';
      subject += w.text;
    }
    q.subject = subject;
    return q;
  }
  if (!name.empty()) {
    if (has_phrase(padded, {"defined", "declared", "definition", "located", "where is", "where are", "find"})) {
      q.intent = Intent::definition;
    } else if (has_phrase(padded, {"what does", "explain", "how does", "what is", "describe", "purpose"})) {
      q.intent = Intent::explanation;
    } else {
      // A name with no telling phrase is taken as asked for by definition.
      q.intent = Intent::definition;
    }
    q.subject = name;
    return q;
  }
  // A plain word asked for by definition: the index may know it as a rare name.
  if (has_phrase(padded, {"defined", "declared", "definition of"})) {
    // "where is parser defined" has no code word and gives "parser", the first word neither filler
    // nor a kind word.
    for (const Word& w : words) {
      if (!filler(w.lower) && !is_kind_word(w.lower) && w.lower != "definition") {
        q.intent = Intent::definition;
        q.subject = w.text;
        return q;
      }
    }
  }
  q.intent = Intent::concept_search;
  return q;
}

}  // namespace brivet::search
