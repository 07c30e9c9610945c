/*
 * Finds symbols and import-like names with regular expressions alone. patterns() compiles once a
 * symbol group for each known extension, a fallback group and six import expressions. scan_file
 * reads the file and chooses a group by its suffix, or, for documentation suffixes, takes headings
 * as symbols instead. It records each match with its line number, then fills imports through
 * generic_imports and the summary through generic_summary. generic_extensions and create_scanner
 * choose which extensions a scanner named after a language covers.
 */
#include "brivet_core/index/scanners/generic_scanner.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <utility>

#include "util/regex.h"
#include "util/text.h"

namespace brivet::scanners {
namespace fs = std::filesystem;
namespace {

// `kind` becomes the type of every symbol this regex finds; group 1 or a later group holds the
// name.
struct SymbolPattern {
  std::string kind;
  Regex regex;
};
using PatternGroup = std::vector<SymbolPattern>;

// The pointers in by_extension refer to static groups inside patterns(), so they stay valid for
// the life of the program.
struct Patterns {
  std::map<std::string, const PatternGroup*> by_extension;
  PatternGroup fallback;
  std::vector<Regex> imports;
};

PatternGroup group(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  PatternGroup g;
  for (const auto& [kind, expr] : pairs) g.push_back({kind, Regex(expr)});
  return g;
}

// Compiled once; Regex objects are immutable and shared between threads.
const Patterns& patterns() {
  // A function-local static is initialised once, even when several threads call this at the same
  // time.
  static const Patterns p = [] {
    // The groups must be static: `out` is returned by value, and pointers to ordinary locals would
    // dangle.
    static const PatternGroup rust = group({{"function", R"(fn\s+(\w+)\s*\()"},
                                            {"struct", R"(struct\s+(\w+))"},
                                            {"trait", R"(trait\s+(\w+))"},
                                            {"impl", R"(impl(?:\s+<[^>]+>)?\s+(\w+))"}});
    static const PatternGroup java = group({{"class", R"(class\s+(\w+))"},
                                            {"interface", R"(interface\s+(\w+))"},
                                            {"method", R"((?:public|private|protected)?\s+\w+\s+(\w+)\s*\()"}});
    static const PatternGroup c_family = group({{"function", R"((?:void|int|float|double|char|bool|\w+)\s+(\w+)\s*\()"},
                                                {"class", R"(class\s+(\w+))"},
                                                {"struct", R"(struct\s+(\w+))"}});
    static const PatternGroup ruby = group(
        {{"class", R"(class\s+(\w+))"}, {"module", R"(module\s+(\w+))"}, {"method", R"(def\s+(\w+))"}});
    static const PatternGroup php = group({{"class", R"(class\s+(\w+))"}, {"function", R"(function\s+(\w+)\s*\()"}});
    static const PatternGroup swift = group(
        {{"class", R"(class\s+(\w+))"}, {"struct", R"(struct\s+(\w+))"}, {"func", R"(func\s+(\w+)\s*\()"}});
    static const PatternGroup kotlin = group({{"class", R"(class\s+(\w+))"}, {"fun", R"(fun\s+(\w+)\s*\()"}});
    Patterns out;
    // The lookup is exact on file_suffix; a suffix with no key here, such as ".cc", uses the
    // fallback group. ".cs" shares the Java group.
    out.by_extension = {{".rs", &rust},     {".java", &java},   {".cs", &java},     {".cpp", &c_family},
                        {".hpp", &c_family}, {".h", &c_family},  {".c", &c_family},  {".rb", &ruby},
                        {".php", &php},     {".swift", &swift}, {".kt", &kotlin},   {".kts", &kotlin}};
    // This is a four-way alternation with a group in each branch, which is why symbol_name takes
    // the first group that matched.
    out.fallback = group({{"function", R"(function\s+(\w+)|def\s+(\w+)|fn\s+(\w+)|func\s+(\w+))"},
                          {"class", R"(class\s+(\w+))"}});
    // Group 1 of each expression is the name. Every expression scans the whole text, comments and
    // strings included.
    for (const char* expr : {R"(import\s+['"]([^'"]+)['"])", R"(import\s+(\w+))", R"(from\s+(\w+)\s+import)",
                             R"(#include\s+[<"]([^>"]+)[>"])", R"(use\s+(\w+))", R"(require\s+['"]([^'"]+)['"])"}) {
      out.imports.emplace_back(expr);
    }
    return out;
  }();
  return p;
}

// Group 1, or for an alternation the first group that took part.
std::string symbol_name(const RegexMatch& m) {
  // An empty string results when no group took part.
  for (std::size_t i = 1; i < m.groups.size(); ++i) {
    if (m.matched(i)) return m.str(i);
  }
  return "";
}

std::string capitalized(std::string s) {
  // The whole name is lowered first, so "cpp" and "CPP" both give "Cpp".
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// "class" becomes "classes"; every other kind just gains an "s", as in "struct" to "structs".
std::string plural(const std::string& kind) { return kind == "class" ? "classes" : kind + "s"; }

}  // namespace

std::string generic_summary(const std::string& language, const std::string& stem,
                            const std::vector<SymbolInfo>& symbols) {
  // This first piece is the same one summary_head builds.
  std::vector<std::string> pieces{capitalized(language) + " file: " + stem};
  // A linear search is used, keeping kinds in order of first appearance; duplicate names are kept.
  std::vector<std::pair<std::string, std::vector<std::string>>> by_kind;  // kinds in order of first appearance
  for (const auto& s : symbols) {
    auto it = std::find_if(by_kind.begin(), by_kind.end(), [&](const auto& k) { return k.first == s.type; });
    if (it == by_kind.end()) {
      by_kind.emplace_back(s.type, std::vector<std::string>{});
      it = std::prev(by_kind.end());
    }
    it->second.push_back(s.name);
  }
  for (const auto& [kind, names] : by_kind) {
    // Up to three names are listed; more are only counted. With structs A and B and five functions
    // the result is "Rust file: lib. Structs: A, B. 5 functions".
    if (names.size() <= 3) {
      std::string p = plural(kind);
      // plural always appends at least one character, so p[0] exists.
      p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
      pieces.push_back(p + ": " + text::join(names, ", "));
    } else {
      pieces.push_back(std::to_string(names.size()) + " " + text::lower(plural(kind)));
    }
  }
  return text::join(pieces, ". ");
}

// Results are ordered by expression first, then by position in the text.
std::vector<std::string> generic_imports(const std::string& text) {
  std::vector<std::string> imports;
  for (const auto& regex : patterns().imports) {
    for (const auto& m : regex.find_all(text)) {
      std::string name = m.str(1);
      // A name already found by an earlier expression or match is dropped; "from os import x" is
      // matched by two expressions but kept once.
      if (!name.empty() && std::find(imports.begin(), imports.end(), name) == imports.end()) {
        imports.push_back(std::move(name));
      }
    }
  }
  return imports;
}

namespace {

// The caller lower-cases the suffix, so ".MD" counts too.
bool documentation_suffix(const std::string& suffix) {
  return suffix == ".md" || suffix == ".markdown" || suffix == ".rst" || suffix == ".txt" || suffix == ".adoc";
}

// A line made of one repeated punctuation character (a reST or setext underline).
bool underline(std::string_view line, std::size_t at_least) {
  // An underline needs at least three characters and at least the title's length: the title
  // "Intro" needs five.
  if (line.size() < std::max<std::size_t>(at_least, 3)) return false;
  const char c = line.front();
  if (std::string_view("=-~^*+#'\"`:._").find(c) == std::string_view::npos) return false;
  return line.find_first_not_of(c) == std::string_view::npos;
}

// The headings of a documentation file (Markdown "#" and underlined
// headings, reStructuredText underlined titles), outside fenced code; each
// spans the lines up to the next heading. Words of the prose are no symbols.
std::vector<SymbolInfo> heading_symbols(const std::string& text) {
  std::vector<std::string_view> lines;
  // The views point into `text`, which outlives them inside this function.
  for (const std::string_view l : text::split(text, '\n')) lines.push_back(l);
  std::vector<SymbolInfo> out;
  bool fenced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Strips the carriage return of CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = text::trim(line);
    // Fence lines toggle the state and are never headings themselves; "```" and "~~~" toggle the
    // same flag.
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced || trimmed.empty()) continue;
    std::string title;
    // The untrimmed line is tested, so an indented "#" does not count as a heading.
    if (line.starts_with("#")) {
      const std::size_t hashes = line.find_first_not_of('#');
      // The heading needs one to six "#" followed by a space, so "#tag" and "####### x" are
      // skipped.
      if (hashes == std::string_view::npos || hashes > 6 || line[hashes] != ' ') continue;
      // Closing hashes are trimmed afterwards: "## Usage ##" gives "Usage".
      title = text::trim(line.substr(hashes));
      while (!title.empty() && title.back() == '#') title.pop_back();
      title = text::trim(title);
    } else if (i + 1 < lines.size() && !underline(trimmed, 1) &&
               underline(text::trim(lines[i + 1]), text::trim(line).size())) {
      // The current line cannot itself be an underline; this keeps a "===" line above a longer
      // "=====" line from becoming a title.
      title = trimmed;
    }
    // Titles over 200 characters are treated as prose.
    if (title.empty() || title.size() > 200) continue;
    SymbolInfo s;
    s.name = title;
    s.type = "heading";
    s.line_start = static_cast<int>(i) + 1;
    out.push_back(std::move(s));
  }
  const int last = static_cast<int>(lines.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k].line_end = k + 1 < out.size() ? std::max(out[k].line_start, out[k + 1].line_start - 1) : last;
  }
  return out;
}

}  // namespace

GenericScanner::GenericScanner(fs::path repo_path, std::string language, std::vector<std::string> extensions)
    : BaseScanner(std::move(repo_path), std::move(language), std::move(extensions)) {}

std::optional<ScanResult> GenericScanner::scan_file(const fs::path& path) {
  const auto text = read_file(path);
  if (!text || text->empty()) return std::nullopt;
  const Patterns& p = patterns();
  const std::string filename = path.filename().string();

  ScanResult r;
  r.filename = filename;
  r.relative_path = relative_path(path);
  r.language = language();
  // The count is newlines plus one, so a file that ends with a newline counts an empty last line.
  r.line_count = static_cast<int>(std::count(text->begin(), text->end(), '\n')) + 1;

  const auto found = p.by_extension.find(file_suffix(filename));
  const PatternGroup& symbol_patterns = found == p.by_extension.end() ? p.fallback : *found->second;
  // Documentation files get headings in place of regex symbols, whatever group the lookup chose.
  const bool documentation = documentation_suffix(text::lower(file_suffix(filename)));
  if (documentation) r.symbols = heading_symbols(*text);
  // Static, so the range-for over the conditional binds to an object that outlives the loop.
  static const PatternGroup kNoPatterns;
  for (const auto& [kind, regex] : documentation ? kNoPatterns : symbol_patterns) {
    std::size_t counted_to = 0;  // matches come in text order: count line breaks incrementally
    int line = 1;
    for (const auto& m : regex.find_all(*text)) {
      line += static_cast<int>(std::count(text->begin() + static_cast<std::ptrdiff_t>(counted_to),
                                          text->begin() + static_cast<std::ptrdiff_t>(m.start()), '\n'));
      counted_to = m.start();
      SymbolInfo s;
      s.name = symbol_name(m);
      s.type = kind;
      s.line_start = line;
      // The span is always the match line plus one, with no search for a block end. Symbols are
      // grouped by pattern, not sorted by line.
      s.line_end = line + 1;
      r.symbols.push_back(std::move(s));
    }
  }

  // Import expressions also run on documentation files.
  r.imports = generic_imports(*text);
  r.summary = generic_summary(language(), file_stem(filename), r.symbols);
  return r;
}

std::string GenericScanner::summary_head(const std::string& filename) const {
  return capitalized(language()) + " file: " + file_stem(filename);
}

std::vector<std::string> generic_extensions(const std::string& language) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"rust", {".rs"}},
      {"java", {".java"}},
      {"cpp", {".cpp", ".hpp", ".h", ".cc"}},
      {"c", {".c", ".h"}},
      {"ruby", {".rb"}},
      {"php", {".php"}},
      {"csharp", {".cs"}},
      {"swift", {".swift"}},
      {"kotlin", {".kt", ".kts"}},
  };
  // The name is lowered, so "Rust" and "rust" match; an unknown name gives an empty list.
  const auto it = table.find(text::lower(language));
  return it == table.end() ? std::vector<std::string>{} : it->second;
}

std::unique_ptr<GenericScanner> create_scanner(const std::string& language, const fs::path& repo_path,
                                               std::optional<std::vector<std::string>> extensions) {
  // Given extensions win even when the vector is empty, because only a disengaged optional falls
  // back to the table.
  std::vector<std::string> exts = extensions ? std::move(*extensions) : generic_extensions(language);
  // The language is passed as given, without lowering; capitalized() normalises it in summaries.
  return std::make_unique<GenericScanner>(repo_path, language, std::move(exts));
}

}  // namespace brivet::scanners
