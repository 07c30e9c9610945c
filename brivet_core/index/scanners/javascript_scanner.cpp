#include "brivet_core/index/scanners/javascript_scanner.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brivet_core/index/scanners/text_lines.h"
#include "util/regex.h"
#include "util/text.h"

namespace brivet::scanners {
namespace fs = std::filesystem;
namespace {

using Strings = std::vector<std::string>;

// Compiled once; Regex objects are immutable and shared between threads.
struct Patterns {
  Regex function{R"re((?:export\s+)?(?:async\s+)?function\s+(\w+)\s*\(([^)]*)\))re"};
  Regex arrow{R"re((?:const|let|var)\s+(\w+)\s*=\s*(?:async\s+)?\(([^)]*)\)\s*=>)re"};
  Regex method{R"re((\w+)\s*\(([^)]*)\)\s*\{)re"};
  Regex class_decl{R"re((?:export\s+)?(?:default\s+)?class\s+(\w+)(?:\s+extends\s+\w+)?\s*\{)re"};
  Regex class_method{R"re((?:async\s+)?(\w+)\s*\([^)]*\)\s*\{)re"};
  Regex interface_decl{R"re((?:export\s+)?interface\s+(\w+)(?:\s+extends\s+[\w,\s]+)?\s*\{)re"};
  Regex type_alias{R"re((?:export\s+)?type\s+(\w+)\s*=)re"};
  Regex import_stmt{R"re(import\s+.*?from\s+['"]([^'"]+)['"])re"};
  Regex require_call{R"re(require\(['"]([^'"]+)['"]\))re"};
  Regex export_list{R"re(export\s+\{\s*([^}]+)\s*\})re"};
  Regex export_decl{R"re(export\s+(?:const|let|var|function|class|interface|type)\s+(\w+))re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Control-flow keywords that the method expressions would otherwise take for names.
bool is_keyword(std::string_view name) {
  return name == "if" || name == "for" || name == "while" || name == "switch" || name == "catch";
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

// Parameter names: pieces between commas, type annotations dropped; default
// values stay attached and destructuring patterns are split like any list.
Strings parse_params(std::string_view text) {
  Strings out;
  for (const auto piece : text::split(text, ',')) {
    const std::string p = text::trim(piece);
    if (p.empty()) continue;
    out.push_back(text::trim(std::string_view(p).substr(0, p.find(':'))));
  }
  return out;
}

void add_unique(Strings& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Package names of the non-relative imports and requires, first appearance first.
Strings find_imports(std::string_view text) {
  const Patterns& p = patterns();
  Strings imports;
  for (const Regex* regex : {&p.import_stmt, &p.require_call}) {
    for (const auto& m : regex->find_all(text)) {
      const std::string module = m.str(1);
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
    : BaseScanner(std::move(repo_path), "javascript", {".js", ".jsx", ".ts", ".tsx", ".mjs"}) {}

std::optional<ScanResult> JavaScriptScanner::scan_file(const fs::path& path) {
  const auto content = read_file(path);
  if (!content || content->empty()) return std::nullopt;
  const std::string_view text = *content;
  const Patterns& p = patterns();
  const std::string filename = path.filename().string();
  const bool typescript = ends_with(filename, ".ts") || ends_with(filename, ".tsx");
  const TextLines lines(text, BraceRule::every_brace);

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

  // Declared and arrow functions: the complexity of the declaration head only.
  for (const Regex* regex : {&p.function, &p.arrow}) {
    for (const auto& m : regex->find_all(text)) {
      SymbolInfo s = symbol_at(m, "function");
      s.line_end = lines.block_end(s.line_start);
      s.args = parse_params(m.str(2));
      s.complexity_score = calculate_complexity(m.str(0));
      r.symbols.push_back(std::move(s));
    }
  }
  // Any name followed by a parameter list and "{": class methods, and
  // declared functions a second time.
  for (const auto& m : p.method.find_all(text)) {
    if (is_keyword(m.str(1))) continue;
    SymbolInfo s = symbol_at(m, "method");
    s.line_end = lines.block_end(s.line_start);
    s.args = parse_params(m.str(2));
    r.symbols.push_back(std::move(s));
  }
  // Classes end one line past their closing brace; their score is the method
  // count of their lines, kept per line for classes sharing one.
  std::unordered_map<int, int> method_counts;
  for (const auto& m : p.class_decl.find_all(text)) {
    SymbolInfo s = symbol_at(m, "class");
    const int end = lines.block_end(s.line_start);
    s.line_end = end + 1;
    auto [count, fresh] = method_counts.try_emplace(s.line_start, 0);
    if (fresh) {
      const auto methods = p.class_method.find_all(lines.span(s.line_start, end));
      count->second = static_cast<int>(
          std::count_if(methods.begin(), methods.end(), [](const RegexMatch& c) { return !is_keyword(c.str(1)); }));
    }
    s.complexity_score = count->second;
    r.symbols.push_back(std::move(s));
  }
  if (typescript) {
    for (const auto& m : p.interface_decl.find_all(text)) {
      SymbolInfo s = symbol_at(m, "interface");
      s.line_end = lines.block_end(s.line_start) + 1;
      r.symbols.push_back(std::move(s));
    }
    for (const auto& m : p.type_alias.find_all(text)) {
      SymbolInfo s = symbol_at(m, "type");
      s.line_end = s.line_start;
      r.symbols.push_back(std::move(s));
    }
  }

  r.imports = find_imports(text);
  r.exports = find_exports(text);
  r.dependencies = describe_dependencies(r.imports);
  r.summary = summarize(filename, r.symbols, r.imports);
  return r;
}

}  // namespace brivet::scanners
