#include "brivet_core/index/scanners/go_scanner.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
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
  Regex function{R"re(func\s+(\w+)\s*\(([^)]*)\)(?:\s*\(([^)]*)\)|\s+(\w+))?\s*\{)re"};
  Regex method{R"re(func\s+\((\w+)\s+\*?(\w+)\)\s+(\w+)\s*\(([^)]*)\)(?:\s*\(([^)]*)\)|\s+(\w+))?\s*\{)re"};
  Regex struct_decl{R"re(type\s+(\w+)\s+struct\s*\{)re"};
  Regex interface_decl{R"re(type\s+(\w+)\s+interface\s*\{)re"};
  Regex single_import{R"re(import\s+"([^"]+)")re"};
  Regex import_block{R"re(import\s*\((.*?)\))re", RegexOptions{.dotall = true}};
  Regex quoted_path{R"re("([^"]+)")re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

const std::map<std::string, std::string>& dependency_table() {
  static const std::map<std::string, std::string> table = {
      {"gin", "Gin web framework"}, {"echo", "Echo web framework"}, {"mux", "Gorilla Mux router"},
      {"gorm", "GORM ORM"},         {"jwt", "JWT authentication"},  {"postgres", "PostgreSQL driver"},
      {"mysql", "MySQL driver"},    {"redis", "Redis client"},      {"grpc", "gRPC framework"}};
  return table;
}

// The first word of each comma-separated parameter: names, or the type of
// an unnamed parameter.
Strings parse_params(std::string_view text) {
  Strings out;
  for (const auto piece : text::split(text, ',')) {
    auto words = text::split_whitespace(piece);
    if (!words.empty()) out.push_back(std::move(words.front()));
  }
  return out;
}

// The parenthesised result list's text, else the single result word.
std::optional<std::string> return_type(const RegexMatch& m, std::size_t list_group) {
  for (const std::size_t g : {list_group, list_group + 1}) {
    if (m.matched(g) && m.end(g) > m.start(g)) return m.str(g);
  }
  return std::nullopt;
}

// Go's export rule: the name (after its last ".") starts with an upper-case letter.
bool is_exported(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view base =
      dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
  if (base.empty()) return false;
  std::size_t len = 1;  // bytes of the first UTF-8 character
  while (len < base.size() && (static_cast<unsigned char>(base[len]) & 0xC0) == 0x80) ++len;
  const std::string_view first = base.substr(0, len);
  return text::lower(first) != first;
}

void add_import(Strings& imports, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (!name.empty() && std::find(imports.begin(), imports.end(), name) == imports.end()) imports.push_back(name);
}

// Last path segments of the single imports, then of each import block's lines.
Strings find_imports(std::string_view text) {
  const Patterns& p = patterns();
  Strings imports;
  for (const auto& m : p.single_import.find_all(text)) add_import(imports, m.str(1));
  for (const auto& block : p.import_block.find_all(text)) {
    const std::string_view body = text.substr(block.start(1), block.end(1) - block.start(1));
    for (const auto line : text::split(body, '\n')) {
      if (const auto path = p.quoted_path.search(line)) add_import(imports, path->str(1));
    }
  }
  return imports;
}

std::string summarize(const std::string& stem, const std::vector<SymbolInfo>& symbols) {
  Strings pieces;
  if (stem == "main") {
    pieces.emplace_back("Main package entry point");
  } else if (stem.find("_test") != std::string::npos) {
    pieces.emplace_back("Test file");
  } else {
    pieces.push_back("Go package: " + stem);
  }
  Strings structs, interfaces, functions;
  int methods = 0;
  for (const auto& s : symbols) {
    if (s.type == "struct" && structs.size() < 3) structs.push_back(s.name);
    if (s.type == "interface" && interfaces.size() < 3) interfaces.push_back(s.name);
    if (s.type == "function" && functions.size() < 5) functions.push_back(s.name);
    if (s.type == "method") ++methods;
  }
  if (!structs.empty()) pieces.push_back("Structs: " + text::join(structs, ", "));
  if (!interfaces.empty()) pieces.push_back("Interfaces: " + text::join(interfaces, ", "));
  if (!functions.empty()) pieces.push_back("Functions: " + text::join(functions, ", "));
  if (methods > 0) pieces.push_back(std::to_string(methods) + " methods");
  return text::join(pieces, ". ");
}

}  // namespace

GoScanner::GoScanner(fs::path repo_path) : BaseScanner(std::move(repo_path), "go", {".go"}) {}

std::optional<ScanResult> GoScanner::scan_file(const fs::path& path) {
  const auto content = read_file(path);
  if (!content || content->empty()) return std::nullopt;
  const std::string_view text = *content;
  const Patterns& p = patterns();
  const std::string filename = path.filename().string();
  const TextLines lines(text, BraceRule::outside_double_quoted_strings);

  ScanResult r;
  r.filename = filename;
  r.relative_path = relative_path(path);
  r.language = "go";
  r.line_count = lines.count();

  auto symbol_at = [&](const RegexMatch& m, std::string name, const char* type) {
    SymbolInfo s;
    s.name = std::move(name);
    s.type = type;
    s.line_start = lines.line_of(m.start());
    return s;
  };

  for (const auto& m : p.function.find_all(text)) {
    SymbolInfo s = symbol_at(m, m.str(1), "function");
    s.line_end = lines.block_end(s.line_start);
    s.args = parse_params(m.str(2));
    s.return_type = return_type(m, 3);
    s.complexity_score = calculate_complexity(m.str(0));
    r.symbols.push_back(std::move(s));
  }
  // Structs score their field lines (neither blank nor comments) and end one
  // line past the closing brace.
  for (const auto& m : p.struct_decl.find_all(text)) {
    SymbolInfo s = symbol_at(m, m.str(1), "struct");
    const int end = lines.block_end(s.line_start);
    s.line_end = end + 1;
    int fields = 0;
    for (int n = s.line_start + 1; n < end; ++n) {
      const std::string l = text::trim(lines.line(n));
      if (!l.empty() && !l.starts_with("//")) ++fields;
    }
    s.complexity_score = fields;
    r.symbols.push_back(std::move(s));
  }
  // Interfaces score the lines holding a parenthesised list (the method lines).
  for (const auto& m : p.interface_decl.find_all(text)) {
    SymbolInfo s = symbol_at(m, m.str(1), "interface");
    const int end = lines.block_end(s.line_start);
    s.line_end = end + 1;
    int methods = 0;
    for (int n = s.line_start + 1; n <= end; ++n) {
      const std::string_view l = lines.line(n);
      if (l.find('(') != std::string_view::npos && l.find(')') != std::string_view::npos) ++methods;
    }
    s.complexity_score = methods;
    r.symbols.push_back(std::move(s));
  }
  for (const auto& m : p.method.find_all(text)) {
    SymbolInfo s = symbol_at(m, m.str(2) + "." + m.str(3), "method");
    s.line_end = lines.block_end(s.line_start);
    Strings args{m.str(1)};
    for (auto& a : parse_params(m.str(4))) args.push_back(std::move(a));
    s.args = std::move(args);
    s.return_type = return_type(m, 5);
    s.complexity_score = calculate_complexity(m.str(0));
    r.symbols.push_back(std::move(s));
  }

  r.imports = find_imports(text);
  for (const auto& s : r.symbols) {
    if (is_exported(s.name)) r.exports.push_back(s.name);
  }
  for (const auto& name : r.imports) {
    const auto it = dependency_table().find(text::lower(name));
    r.dependencies.push_back(it != dependency_table().end() ? it->second : "Package: " + name);
  }
  r.summary = summarize(file_stem(filename), r.symbols);
  return r;
}

}  // namespace brivet::scanners
