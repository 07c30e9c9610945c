// The symbol-level lookup of CodebaseIndexer: a question that names a symbol
// of the index ("where is the Flask class defined", "how does url_for work")
// is answered with that symbol's definition instead of a list of files.
#include <algorithm>
#include <optional>
#include <tuple>
#include <string_view>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/question_words.h"
#include "brivet_core/index/source_files.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

constexpr int kTokensPerLine = 10;
constexpr int kMaxSliceLines = 40;
constexpr std::size_t kMaxOtherDefinitions = 5;

// Common words that are never taken for a symbol by their position alone.
constexpr std::string_view kStopWords[] = {
    "the", "a", "an", "is", "are", "was", "where", "what", "which", "who", "how", "why", "when", "does", "do",
    "did", "find", "show", "me", "explain", "defined", "define", "declared", "in", "of", "for", "to", "and",
    "or", "this", "that", "it", "its", "with", "from", "file", "called", "named", "code", "work"};
// Everyday words that a plain lower-case word must not be to count as a
// symbol on its own.
constexpr std::string_view kPlainWords[] = {
    "about", "after", "again", "also", "does", "doing", "done", "each", "file", "files", "from", "have", "here",
    "into", "just", "like", "list", "make", "many", "more", "most", "much", "need", "only", "other", "over",
    "project", "same", "should", "show", "some", "such", "than", "that", "their", "them", "then", "there",
    "these", "they", "this", "those", "through", "used", "uses", "using", "very", "want", "were", "what", "when",
    "where", "which", "while", "will", "with", "without", "would", "could", "your", "work", "works", "code",
    "handle", "handles", "happen", "happens", "defined", "explain", "describe", "called", "find", "tell",
    "please", "know", "write", "read", "change", "changes", "test", "tests", "example", "examples"};

template <std::size_t N>
bool one_of(const std::string_view (&words)[N], std::string_view w) {
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

struct Token {
  std::string text;     // identifier characters and inner dots
  bool code_marked;     // backticks, quotes or a call's "()"
};

// Question words with their punctuation stripped; "Type.method", "url_for()"
// and `name` keep their identifier.
std::vector<Token> tokens_of(std::string_view question) {
  std::vector<Token> out;
  for (const std::string& raw : text::split_whitespace(question)) {
    std::string_view w = raw;
    bool marked = false;
    while (!w.empty() && !is_identifier_char(w.front())) {
      marked = marked || w.front() == '`' || w.front() == '\'' || w.front() == '"';
      w.remove_prefix(1);
    }
    while (!w.empty() && !is_identifier_char(w.back())) {
      marked = marked || w.back() == '`' || w.back() == ')';
      w.remove_suffix(1);
    }
    if (w.empty()) continue;
    out.push_back({std::string(w), marked});
  }
  return out;
}

struct Candidate {
  std::string name;
  bool exact_case_only;  // a plain word: only a symbol of exactly that name
};

// The words of the question that may name a symbol, best first.
std::vector<Candidate> candidates(std::string_view question) {
  const std::vector<Token> tokens = tokens_of(question);
  std::vector<std::pair<int, std::string>> ranked;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& w = tokens[i].text;
    if (w.size() < 2) continue;
    const std::string low = text::lower(w);
    if (is_symbol_kind_word(low)) continue;
    auto kind_at = [&](std::size_t j) { return j < tokens.size() && is_symbol_kind_word(text::lower(tokens[j].text)); };
    const bool near_kind = kind_at(i + 1) || (i > 0 && kind_at(i - 1)) ||
                           (i > 1 && kind_at(i - 2) && text::lower(tokens[i - 1].text) == "called");
    int rank = 0;
    if (tokens[i].code_marked || looks_like_code(w)) {
      rank = 3;
    } else if (one_of(kStopWords, low)) {
      continue;
    } else if (near_kind) {
      rank = 2;
    } else if (i > 0 && w[0] >= 'A' && w[0] <= 'Z') {
      rank = 1;
    } else if (w == low && w.size() >= 4 && !one_of(kPlainWords, low)) {
      rank = 0;
    } else {
      continue;
    }
    ranked.emplace_back(rank, w);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Candidate> out;
  for (auto& [rank, w] : ranked) out.push_back({std::move(w), rank == 0});
  return out;
}

// Tests, documentation and examples rank below the project's own source.
bool secondary_path(std::string_view path) {
  const std::string p = "/" + text::lower(path);
  for (const char* dir : {"/test/", "/tests/", "/testing/", "/__tests__/", "/spec/", "/docs/", "/doc/", "/examples/",
                          "/example/", "/samples/", "/benchmarks/", "/bench/", "/testdata/", "/fixtures/"}) {
    if (p.find(dir) != std::string::npos) return true;
  }
  const std::string name = p.substr(p.rfind('/') + 1);
  return name.starts_with("test_") || name.starts_with("conftest") || name.find("_test.") != std::string::npos ||
         name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos;
}

struct Definition {
  std::shared_ptr<const FileRecord> file;
  const scanners::SymbolInfo* symbol;
};
using NamedSymbols = CodebaseIndexer::NamedSymbols;

// The symbol's name is `wanted`, or ends in ".wanted" (a method recorded as
// "Type.method" is found by its own name).
bool names_match(std::string_view symbol, std::string_view wanted) {
  if (symbol.size() == wanted.size()) return symbol == wanted;
  // The '.' is tested first: most names have none there.
  return symbol.size() > wanted.size() && symbol[symbol.size() - wanted.size() - 1] == '.' && symbol.ends_with(wanted);
}

// The definitions of `wanted` among the symbols a lookup gave (`named`), or
// among all the records when there was none.
std::vector<Definition> definitions_of(const FileRecords& files, const std::optional<NamedSymbols>& named,
                                       const std::string& wanted, bool exact_case) {
  const std::string lowered = exact_case ? std::string() : text::lower(wanted);
  std::vector<Definition> out;
  if (named) {
    for (const auto& [file, i] : *named) {
      const scanners::SymbolInfo& s = file->symbols[i];
      const bool match = exact_case ? names_match(s.name, wanted) : names_match(text::lower(s.name), lowered);
      if (match) out.push_back({file, &s});
    }
    return out;
  }
  for (const auto& file : files) {
    if (!file) continue;
    for (const scanners::SymbolInfo& s : file->symbols) {
      const bool match = exact_case ? names_match(s.name, wanted) : names_match(text::lower(s.name), lowered);
      if (match) out.push_back({file, &s});
    }
  }
  return out;
}

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The symbol's first lines, read from a regular file of the project; empty
// when unreadable.
std::string code_slice(const fs::path& root, const std::string& relative, int first, int last) {
  if (root.empty() || relative.empty() || first < 1) return "";
  const fs::path path = root / relative;
  if (!ProjectBounds(root).contains(path)) return "";
  std::string error;
  const std::optional<std::string> content = read_regular_file(path, error);
  if (!content) return "";
  last = std::min(last, first + kMaxSliceLines - 1);
  std::string out;
  std::size_t start = 0;
  for (int n = 1; n <= last && start < content->size(); ++n) {
    std::size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    if (n >= first) out += text::drop_invalid_utf8(std::string_view(*content).substr(start, end - start)) + "\n";
    start = end + 1;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

Json CodebaseIndexer::symbol_match_in(const IndexFiles& files, const Json& question, const fs::path& root,
                                      const NameLookup& lookup) {
  if (!files || !question.is_string()) return nullptr;
  const std::string& q = question.get_ref<const std::string&>();
  const std::string lowered = " " + text::lower(q) + " ";
  std::string wanted_kind;
  for (const char* kind : {"class", "struct", "interface", "function", "method", "type", "enum", "trait"}) {
    if (lowered.find(std::string(" ") + kind + " ") != std::string::npos) {
      wanted_kind = kind;
      break;
    }
  }
  for (const Candidate& candidate : candidates(q)) {
    const std::string& name = candidate.name;
    // The lookup gives the symbols of the name in any case, once for both tries.
    const std::optional<NamedSymbols> named = lookup ? lookup(name) : std::nullopt;
    std::vector<Definition> found = definitions_of(*files, named, name, true);
    if (found.empty() && !candidate.exact_case_only) found = definitions_of(*files, named, name, false);
    if (found.empty()) continue;
    // Each definition's rank, made once: a name such as __init__ has thousands.
    using Rank = std::tuple<bool, bool, bool, std::size_t, std::string_view>;
    std::vector<std::pair<Rank, std::size_t>> ranked;
    ranked.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Definition& d = found[i];
      const std::string& path = d.file->relative_path;
      ranked.push_back({Rank(secondary_path(path), !wanted_kind.empty() && d.symbol->type != wanted_kind,
                             d.symbol->name != name, path.size(), path),
                        i});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t shown = std::min(ranked.size(), kMaxOtherDefinitions + 1);
    std::vector<Definition> best;
    for (std::size_t i = 0; i < shown; ++i) best.push_back(found[ranked[i].second]);
    found = std::move(best);
    const FileRecord& file = *found.front().file;
    const scanners::SymbolInfo& symbol = *found.front().symbol;
    const std::string& path = file.relative_path;
    const int start = symbol.line_start;
    const int end = std::max(start, symbol.line_end);
    Json others = Json::array();
    for (std::size_t i = 1; i < found.size() && others.size() < kMaxOtherDefinitions; ++i) {
      const scanners::SymbolInfo& other = *found[i].symbol;
      others.push_back(Json{{"file", found[i].file->relative_path},
                            {"symbol", other.name},
                            {"symbol_type", other.type},
                            {"line_start", other.line_start},
                            {"line_end", other.line_end}});
    }
    return Json{{"type", "symbol_match"},
                {"query", q},
                {"file", path},
                {"symbol", symbol.name},
                {"symbol_type", symbol.type},
                {"line_range", std::to_string(start) + "-" + std::to_string(end)},
                {"line_start", start},
                {"line_end", end},
                {"docstring", or_null(symbol.docstring)},
                {"args", or_null(symbol.args)},
                {"file_summary", file.summary},
                {"language", or_null(file.language)},
                {"code_slice", code_slice(root, path, start, end)},
                {"estimated_tokens", (end - start + 1) * kTokensPerLine},
                {"other_definitions", std::move(others)}};
  }
  return nullptr;
}

}  // namespace brivet
