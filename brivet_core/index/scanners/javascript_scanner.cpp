#include "brivet_core/index/scanners/javascript_scanner.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brivet_core/index/scanners/code_text.h"
#include "brivet_core/index/scanners/doc_comments.h"
#include "brivet_core/index/scanners/text_lines.h"
#include "util/regex.h"
#include "util/text.h"

namespace brivet::scanners {
namespace fs = std::filesystem;
namespace {

using Strings = std::vector<std::string>;

// Compiled once; Regex objects are immutable and shared between threads.
// They run over the text with comments and literals blanked. Type parameters
// (?&ang), nested parentheses in parameter lists and TypeScript return types
// are allowed where declarations carry them.
struct Patterns {
  // An arrow function's or a method's declared result type. The "=>" of a
  // function type may stand in it, not one that opens a body.
  static constexpr std::string_view kResult =
      R"re((?=\S)(?:=>(?!\s*\{)|[^=;{}()<>?,]++|(?&ang)|(?&par)|(?&brc))+?)re";

  // After the parameters, group 3 is the ";" ending a declaration without a
  // body (an overload), group 4 the body's "{".
  Regex function{with_bracket_groups(
      {R"re(\b(?:export\s+)?(?:default\s+)?(?:declare\s+)?(?:async\s+)?function(?:\s*\*\s*|\s+)(\w+)\s*(?&ang)?)re",
       R"re(\s*\(((?&plist))\)(?=(?:\s*(?::\s*)re", kResult, R"re()?\s*(?:(;)|(\{)))?))re"})};
  // The name, then a parenthesised parameter list (group 2) or a single bare parameter (group 3).
  Regex arrow{with_bracket_groups(
      {R"re(\b(?:const|let|var)\s+(\w+)\s*(?::\s*(?:=>|[^=;{}()<>]++|(?&ang)|(?&par)|(?&brc))+?)?=\s*(?:async\s+)?)re",
       R"re((?:(?&ang)\s*)?(?:\(((?&plist))\)(?:\s*:\s*)re", kResult, R"re()?|(\w+))\s*=>)re"})};
  // Any name followed by a parameter list and "{" (group 3); only the name
  // is consumed, so declarations inside the list are found too.
  Regex method{with_bracket_groups(
      {R"re(\b(\w+)(?=\s*(?&ang)?\s*\(((?&plist))\)\s*(?::\s*)re", kResult, R"re(\s*)?(\{)))re"})};
  // TypeScript method signatures without a body (interface members, overloads,
  // abstract methods): a line of their own, a declared result, no "{".
  Regex method_signature{with_bracket_groups(
      {R"re((?m)^[ \t]*(?:(?:public|private|protected|static|abstract|readonly|override|declare|async|get|set))re",
       R"re([ \t]+)*(\w+)\??[ \t]*(?&ang)?[ \t]*\(((?&plist))\)[ \t]*:)re",
       R"re((?:=>(?=[ \t]*[^\s{])|[^;{}()<>=\n]++|(?&ang)|(?&par)|(?&brc))+;?[ \t]*$)re"})};
  Regex class_decl{with_bracket_groups(
      {R"re(\b(?:export\s+)?(?:default\s+)?(?:declare\s+)?(?:abstract\s+)?class\s+(?!(?:extends|implements)\b)(\w+))re",
       R"re(\s*(?&ang)?(?:\s*(?:extends|implements)\s+(?:[^{};()<>]++|(?&ang)|(?&par))*?)?\s*\{)re"})};
  Regex interface_decl{with_bracket_groups(
      {R"re(\b(?:export\s+)?(?:declare\s+)?interface\s+(\w+)\s*(?&ang)?)re",
       R"re((?:\s*extends\s+(?:[^{};()<>]++|(?&ang)|(?&par))*?)?\s*\{)re"})};
  Regex type_alias{with_bracket_groups({R"re(\b(?:export\s+)?(?:declare\s+)?type\s+(\w+)\s*(?&ang)?\s*=)re"})};
  Regex import_stmt{R"re(import\s+.*?from\s+['"]([^'"]+)['"])re"};
  Regex require_call{R"re(require\(['"]([^'"]+)['"]\))re"};
  Regex export_list{R"re(export\s+\{\s*([^}]+)\s*\})re"};
  Regex export_decl{R"re(export\s+(?:const|let|var|function|class|interface|type)\s+(\w+))re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Words that the method expressions would otherwise take for names: control
// flow, anonymous functions, and "for await (...) {".
bool is_keyword(std::string_view name) {
  return name == "if" || name == "for" || name == "while" || name == "switch" || name == "catch" ||
         name == "function" || name == "await";
}

const std::map<std::string, std::string>& dependency_table() {
  static const std::map<std::string, std::string> table = {
      {"react", "React framework"},     {"express", "Express web framework"},
      {"axios", "HTTP client"},         {"lodash", "Utility library"},
      {"moment", "Date/time library"},  {"vue", "Vue.js framework"},
      {"angular", "Angular framework"}, {"next", "Next.js framework"},
      {"typescript", "TypeScript"},     {"jest", "Jest testing"},
      {"mocha", "Mocha testing"}};
  return table;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool is_typescript_file(std::string_view filename) {
  for (const char* ending : {".ts", ".tsx", ".mts", ".cts"}) {
    if (ends_with(filename, ending)) return true;
  }
  return false;
}

// Parameter names: the list cut at the commas outside brackets, type
// annotations dropped; default values and destructuring patterns stay whole.
Strings parse_params(std::string_view text) {
  Strings out;
  for (const auto piece : split_top_level(text, ',', /*angles=*/true)) {
    const std::string p = text::trim(piece);
    if (p.empty()) continue;
    out.push_back(text::trim(std::string_view(p).substr(0, find_top_level(p, ':', /*angles=*/true))));
  }
  return out;
}

void add_unique(Strings& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Package names of the non-relative imports and requires, first appearance
// first. Found in the code; module names read from the original text.
Strings find_imports(std::string_view code, std::string_view original) {
  const Patterns& p = patterns();
  Strings imports;
  for (const Regex* regex : {&p.import_stmt, &p.require_call}) {
    for (const auto& m : regex->find_all(code)) {
      const std::string module(original_group(original, m, 1));
      if (module.starts_with('.')) continue;
      std::string name = module.substr(0, module.find('/'));  // lodash/fp -> lodash, @scope/pkg -> @scope
      if (!name.empty()) add_unique(imports, std::move(name));
    }
  }
  return imports;
}

// Local names of export lists, names of exported declarations, and "default"
// when the file has a default export.
Strings find_exports(std::string_view text) {
  const Patterns& p = patterns();
  Strings exports;
  for (const auto& m : p.export_list.find_all(text)) {
    const std::string_view list = text.substr(m.start(1), m.end(1) - m.start(1));
    for (const auto piece : text::split(list, ',')) {
      const std::string item = text::trim(piece);
      const std::string name = item.substr(0, item.find(" as "));
      if (!name.empty()) add_unique(exports, name);  // a trailing comma leaves an empty piece
    }
  }
  for (const auto& m : p.export_decl.find_all(text)) add_unique(exports, m.str(1));
  if (text.find("export default") != std::string_view::npos) add_unique(exports, "default");
  return exports;
}

Strings describe_dependencies(const Strings& imports) {
  Strings out;
  for (const auto& name : imports) {
    const auto it = dependency_table().find(text::lower(name));
    if (it != dependency_table().end()) {
      out.push_back(it->second);
    } else if (name.starts_with('@')) {
      out.push_back("Package: " + name);
    }
  }
  return out;
}

std::string summarize(const std::string& filename, const std::vector<SymbolInfo>& symbols, const Strings& imports) {
  const std::string stem = file_stem(filename);
  const std::string lower_stem = text::lower(stem);
  Strings pieces;
  if (ends_with(filename, ".tsx") || ends_with(filename, ".jsx")) {
    pieces.emplace_back("React component");
  } else if (lower_stem.find("test") != std::string::npos || lower_stem.find("spec") != std::string::npos) {
    pieces.emplace_back("Test file");
  } else {
    pieces.push_back("JavaScript module: " + stem);
  }

  Strings classes, functions, plain_imports;
  for (const auto& s : symbols) {
    if (s.type == "class" && classes.size() < 3) classes.push_back(s.name);
    if ((s.type == "function" || s.type == "method") && functions.size() < 5) functions.push_back(s.name);
  }
  for (const auto& name : imports) {
    if (!name.starts_with('@') && plain_imports.size() < 3) plain_imports.push_back(name);
  }
  if (!classes.empty()) pieces.push_back("Classes: " + text::join(classes, ", "));
  if (!functions.empty()) pieces.push_back("Functions: " + text::join(functions, ", "));
  if (!plain_imports.empty()) pieces.push_back("Imports: " + text::join(plain_imports, ", "));
  return text::join(pieces, ". ");
}

}  // namespace

JavaScriptScanner::JavaScriptScanner(fs::path repo_path)
    : BaseScanner(std::move(repo_path), "javascript", {".js", ".jsx", ".ts", ".tsx", ".mjs", ".mts", ".cts"}) {}

std::optional<ScanResult> JavaScriptScanner::scan_file(const fs::path& path) {
  const auto content = read_file(path);
  if (!content || content->empty()) return std::nullopt;
  const std::string_view original = *content;
  const std::string code_text = blank_non_code(original, CodeSyntax::javascript);
  const std::string_view code = code_text;
  const Patterns& p = patterns();
  const std::string filename = path.filename().string();
  const bool typescript = is_typescript_file(filename);
  const TextLines lines(code);

  ScanResult r;
  r.filename = filename;
  r.relative_path = relative_path(path);
  r.language = typescript ? "typescript" : "javascript";
  r.line_count = lines.count();

  auto symbol_at = [&](const RegexMatch& m, const char* type) {
    SymbolInfo s;
    s.name = m.str(1);
    s.type = type;
    s.line_start = lines.line_of(m.start());
    return s;
  };
  // The parameters in group 2 or, for a bare arrow parameter, group 3.
  auto params_of = [](const RegexMatch& m) {
    return m.matched(2) ? parse_params(m.str(2)) : Strings{m.str(3)};
  };

  // A declared function ends at its ";" when it has no body; one with a body,
  // and an arrow function whose body is a block, where that block closes;
  // any other from its line on.
  auto function_end = [&](bool declared, const RegexMatch& m, int line_start) {
    if (declared && m.matched(3)) return lines.line_of(m.start(3));
    if (declared && m.matched(4)) return lines.block_end_at(m.start(4));
    const std::size_t body = code.find_first_not_of(" \t\n", m.end());
    if (!declared && body != std::string_view::npos && code[body] == '{') return lines.block_end_at(body);
    return lines.block_end(line_start);
  };

  // Declared and arrow functions: the complexity of the declaration head up
  // to its parameter list.
  for (const Regex* regex : {&p.function, &p.arrow}) {
    for (const auto& m : regex->find_all(code)) {
      SymbolInfo s = symbol_at(m, "function");
      s.line_end = function_end(regex == &p.function, m, s.line_start);
      s.args = params_of(m);
      const std::size_t head_end = m.matched(2) ? m.end(2) + 1 : m.end();
      s.complexity_score = calculate_complexity(code.substr(m.start(), head_end - m.start()));
      r.symbols.push_back(std::move(s));
    }
  }
  // Any name followed by a parameter list and "{": class methods, and
  // declared functions a second time. In TypeScript also the signatures of
  // interface members, overloads and abstract methods, which end on their line.
  std::vector<std::pair<std::size_t, SymbolInfo>> methods;
  std::set<std::pair<int, std::string>> with_body;  // line and name
  for (const auto& m : p.method.find_all(code)) {
    if (is_keyword(m.str(1))) continue;
    SymbolInfo s = symbol_at(m, "method");
    s.line_end = lines.block_end_at(m.start(3));
    s.args = parse_params(m.str(2));
    with_body.emplace(s.line_start, s.name);
    methods.emplace_back(m.start(), std::move(s));
  }
  if (typescript) {
    for (const auto& m : p.method_signature.find_all(code)) {
      if (is_keyword(m.str(1))) continue;
      SymbolInfo s = symbol_at(m, "method");
      if (with_body.count({s.line_start, s.name}) > 0) continue;  // a head whose result type is an object type
      s.line_end = lines.line_of(m.end());
      s.args = parse_params(m.str(2));
      methods.emplace_back(m.start(1), std::move(s));
    }
    std::stable_sort(methods.begin(), methods.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  for (auto& entry : methods) r.symbols.push_back(std::move(entry.second));
  // Classes end one line past their closing brace; their score is the method
  // count of their lines, kept per line for classes sharing one.
  std::unordered_map<int, int> method_counts;
  for (const auto& m : p.class_decl.find_all(code)) {
    SymbolInfo s = symbol_at(m, "class");
    const int end = lines.block_end_at(m.end() - 1);
    s.line_end = end + 1;
    auto [count, fresh] = method_counts.try_emplace(s.line_start, 0);
    if (fresh) {
      const auto found = p.method.find_all(lines.span(s.line_start, end));
      count->second = static_cast<int>(
          std::count_if(found.begin(), found.end(), [](const RegexMatch& c) { return !is_keyword(c.str(1)); }));
    }
    s.complexity_score = count->second;
    r.symbols.push_back(std::move(s));
  }
  if (typescript) {
    for (const auto& m : p.interface_decl.find_all(code)) {
      SymbolInfo s = symbol_at(m, "interface");
      s.line_end = lines.block_end_at(m.end() - 1) + 1;
      r.symbols.push_back(std::move(s));
    }
    for (const auto& m : p.type_alias.find_all(code)) {
      SymbolInfo s = symbol_at(m, "type");
      s.line_end = s.line_start;
      r.symbols.push_back(std::move(s));
    }
  }

  r.imports = find_imports(code, original);
  r.exports = find_exports(code);
  r.dependencies = describe_dependencies(r.imports);
  r.summary = summarize(filename, r.symbols, r.imports);
  // Doc comments above the declarations, read in the original text.
  attach_doc_comments(TextLines(original), r.symbols, DocStyle::block_comments);
  return r;
}

}  // namespace brivet::scanners
