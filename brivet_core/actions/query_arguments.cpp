#include "brivet_core/actions/query_arguments.h"

#include <algorithm>
#include <vector>

#include "brivet_core/index/question_words.h"
#include "brivet_core/index/source_files.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

// Words around a request to run tests that do not say what to test.
constexpr std::string_view kTestFillers[] = {
    "run", "runs", "execute", "start", "launch", "trigger", "kick", "off", "run_tests", "the", "a", "an", "all",
    "my", "our", "this", "project", "project's", "test", "tests", "testing", "unit", "integration", "suite",
    "for", "in", "of", "on", "at", "named", "called", "matching", "about", "please", "with", "and", "me", "only",
    "just", "again", "now", "whole", "entire", "every", "can", "you", "could", "would", "i", "want", "to",
    "that", "those", "these", "which", "is", "are", "file", "do", "does", "go", "ahead", "kindly", "it", "them",
    "some", "quickly"};
constexpr std::string_view kSymbolFillers[] = {"the", "a", "an", "where", "is", "find",
                                                             "show", "me", "search", "for", "locate", "called",
                                                             "named"};

template <std::size_t N>
bool one_of(const std::string_view (&words)[N], std::string_view w) {
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

bool is_identifier(std::string_view w) {
  if (w.empty() || (w[0] >= '0' && w[0] <= '9')) return false;
  return std::all_of(w.begin(), w.end(), [](char c) { return is_identifier_char(c) || c == '.'; }) && w.front() != '.' &&
         w.back() != '.';
}

// Whether the last path component of `w` is only dots ("..", "tests/..").
bool ends_in_dots_component(std::string_view w) {
  const auto slash = w.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? w : w.substr(slash + 1);
  return !last.empty() && last.find_first_not_of('.') == std::string_view::npos;
}

// The question's words without surrounding quotes, brackets and sentence
// punctuation; inner characters ("docs/index.rst", "url_for") stay, and so
// do the dots of ".." ("../..").
std::vector<std::string> words_of(std::string_view question) {
  std::vector<std::string> out;
  for (const std::string& raw : text::split_whitespace(question)) {
    std::string_view w = raw;
    auto strip = [](char c) { return std::string_view("`'\"()[]{}<>,;:!?").find(c) != std::string_view::npos; };
    while (!w.empty() && strip(w.front())) w.remove_prefix(1);
    while (!w.empty() && (strip(w.back()) || (w.back() == '.' && !ends_in_dots_component(w)))) w.remove_suffix(1);
    if (!w.empty()) out.emplace_back(w);
  }
  return out;
}

bool names_project_path(const std::string& word, const fs::path& root) {
  if (word.empty() || word.find('\0') != std::string::npos) return false;
  const fs::path p = fs::path(word).is_absolute() ? fs::path(word) : root / word;
  std::error_code ec;
  return fs::exists(p, ec) && ProjectBounds(root).contains(p);
}

// Whether `word` names an existing file or directory, wherever it leads.
bool names_path(const std::string& word, const fs::path& root) {
  if (word.empty() || word.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::exists(fs::path(word).is_absolute() ? fs::path(word) : root / word, ec);
}

bool looks_like_path(std::string_view w) {
  return w.find('/') != std::string_view::npos || (w.find('.') != std::string_view::npos && w.front() != '.');
}

}  // namespace

std::optional<std::string> named_project_path(std::string_view question, const fs::path& root) {
  for (const std::string& w : words_of(question)) {
    if (looks_like_path(w) && names_project_path(w, root)) return w;
  }
  return std::nullopt;
}

std::optional<std::string> test_target_from_query(std::string_view question, const fs::path& root,
                                                  const NamesTestSubject& names_test) {
  for (const std::string& w : words_of(question)) {
    if (one_of(kTestFillers, text::lower(w))) continue;
    // A path is the target wherever it leads: run_tests refuses one outside
    // the project or one that names nothing.
    if (w.find('/') != std::string::npos || names_path(w, root)) return w;
    // A name filter only from a word the index knows; an ordinary word
    // would select no test at all.
    if (is_identifier(w) && w.find('.') == std::string::npos && names_test && names_test(w)) return w;
  }
  return std::nullopt;
}

std::optional<std::string> symbol_from_query(std::string_view question) {
  const std::vector<std::string> words = words_of(question);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (text::lower(words[i]) == "search_symbols" && is_identifier(words[i + 1])) return words[i + 1];
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_symbol_kind_word(text::lower(words[i]))) continue;
    // "the main function": the word before; "function main", "class called
    // Flask": the word after.
    if (i > 0 && is_identifier(words[i - 1]) && !one_of(kSymbolFillers, text::lower(words[i - 1]))) {
      return words[i - 1];
    }
    for (std::size_t j = i + 1; j < words.size() && j <= i + 2; ++j) {
      if (one_of(kSymbolFillers, text::lower(words[j]))) continue;
      if (is_identifier(words[j])) return words[j];
      break;
    }
  }
  for (const std::string& w : words) {
    if (is_identifier(w) && text::lower(w) != "search_symbols" && looks_like_code(w)) return w;
  }
  return std::nullopt;
}

Json args_from_query(const std::string& name, Json args, std::string_view question, const fs::path& root,
                     const NamesTestSubject& names_test) {
  if (!args.is_object()) return args;
  const bool open = !args.contains("path") || args["path"].is_null();
  if (name == "run_tests" && (!args.contains("test_path") || args["test_path"].is_null())) {
    if (auto target = test_target_from_query(question, root, names_test)) args["test_path"] = *target;
  } else if (name == "search_symbols" && (!args.contains("symbol") || args["symbol"].is_null())) {
    if (auto symbol = symbol_from_query(question)) args["symbol"] = *symbol;
  } else if (name == "open_file") {
    if (auto path = named_project_path(question, root)) {
      args["path"] = *path;
    } else if (open) {
      // A file the project lacks still gets its plain "File not found".
      for (const std::string& w : words_of(question)) {
        if (looks_like_path(w) && text::lower(w) != "open_file") {
          args["path"] = w;
          break;
        }
      }
    }
  }
  return args;
}

}  // namespace brivet
