#include "brivet_core/index/scanners/go_scanner.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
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
// They run over the text with comments and literals blanked.
struct Patterns {
  // A result list in parentheses (first group) or a single result type of
  // any form (second group): *Server, []byte, map[K]V, <-chan struct{},
  // func(int) error; then the body's "{", or the line's end for a function
  // declared without a body (implemented in assembly).
  static constexpr std::string_view kResults =
      R"re([ \t]*(?:\(((?&plist))\)|)re"
      R"re(((?=[^\s(){}])(?:(?:struct|interface)[ \t]*\{[ \t]*\}|[^\n(){}\[\]]|(?&brk)|(?&par))+))?)re"
      R"re([ \t]*(?:\{|(?m:$)))re";

  // The head up to the parameter list stays on one line, so that a function
  // type ("type F func(int)") is not read as the start of a declaration.
  Regex function{with_bracket_groups({R"re(\bfunc[ \t]+(\w+)[ \t]*(?&brk)?[ \t]*\(((?&plist))\))re", kResults})};
  // Receiver name (optional), receiver type (type parameters allowed), method
  // name; a function literal returning a function type is not a method.
  Regex method{with_bracket_groups(
      {R"re(\bfunc[ \t]*\([ \t]*(?:(\w+)[ \t]+)?\*?[ \t]*(\w+)[ \t]*(?&brk)?[ \t]*\))re",
       R"re([ \t]*(?!func\b)(\w+)[ \t]*\(((?&plist))\))re", kResults})};
  // A type declaration: the name, type parameters, and a struct or interface
  // body, or any other type. Alone after "type", or in a "type ( ... )"
  // group at a line's start or after a ";".
  static constexpr std::string_view kTypeSpec =
      R"re((\w+)\s*(?&brk)?[ \t]+(?:=[ \t]*)?(?:(struct)\s*\{|(interface)\s*\{|(?=\S)))re";
  Regex type_decl{with_bracket_groups({R"re(\btype[ \t]+)re", kTypeSpec})};
  Regex type_group{with_bracket_groups({R"re(\btype\s*\(((?&plist))\))re"})};
  Regex grouped_type_decl{with_bracket_groups({R"re((?m)(?:^|;|\A)[ \t]*)re", kTypeSpec})};
  Regex package_clause{R"re(\bpackage\s+(\w+))re"};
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

// The first word of each parameter (the list cut at the commas outside
// brackets): names, or the type of an unnamed parameter.
Strings parse_params(std::string_view text) {
  Strings out;
  for (const auto piece : split_top_level(text, ',', /*angles=*/false)) {
    auto words = text::split_whitespace(piece);
    if (!words.empty()) out.push_back(std::move(words.front()));
  }
  return out;
}

// The parenthesised result list's text, else the single result type.
std::optional<std::string> return_type(const RegexMatch& m, std::size_t list_group) {
  for (const std::size_t g : {list_group, list_group + 1}) {
    if (!m.matched(g)) continue;
    std::string type = text::trim(m.str(g));
    if (!type.empty()) return type;
  }
  return std::nullopt;
}

struct TypeDecl {
  std::size_t offset;
  std::string name;
  const char* kind;   // "struct", "interface" or "type"
  std::size_t brace;  // the body's "{" of a struct or interface
};

// Every type declaration, single or in a "type ( ... )" group, in text order.
std::vector<TypeDecl> find_type_decls(std::string_view code) {
  const Patterns& p = patterns();
  std::vector<TypeDecl> out;
  auto add = [&](const RegexMatch& m, std::size_t base, std::size_t offset) {
    const char* kind = m.matched(2) ? "struct" : m.matched(3) ? "interface" : "type";
    out.push_back({base + offset, m.str(1), kind, base + m.end() - 1});
  };
  for (const auto& m : p.type_decl.find_all(code)) add(m, 0, m.start());
  for (const auto& group : p.type_group.find_all(code)) {
    const std::string_view body = code.substr(group.start(1), group.end(1) - group.start(1));
    // Only declarations outside the brackets of the group's members count.
    std::size_t k = 0;
    int depth = 0;
    for (const auto& m : p.grouped_type_decl.find_all(body)) {
      for (; k < m.start(1); ++k) {
        const char c = body[k];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
      }
      if (depth == 0) add(m, group.start(1), m.start(1));
    }
  }
  std::sort(out.begin(), out.end(), [](const TypeDecl& a, const TypeDecl& b) { return a.offset < b.offset; });
  return out;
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

// Last path segments of the single imports, then of each import block's
// lines. Found in the code; paths read from the original text.
Strings find_imports(std::string_view code, std::string_view original) {
  const Patterns& p = patterns();
  Strings imports;
  for (const auto& m : p.single_import.find_all(code)) add_import(imports, original_group(original, m, 1));
  for (const auto& block : p.import_block.find_all(code)) {
    const std::string_view body = code.substr(block.start(1), block.end(1) - block.start(1));
    for (const auto line : text::split(body, '\n')) {
      if (const auto path = p.quoted_path.search(line)) {
        add_import(imports, original_group(original, *path, 1, static_cast<std::size_t>(line.data() - code.data())));
      }
    }
  }
  return imports;
}

// `package_name` is the file's package clause, or its stem when it has none.
std::string summarize(const std::string& stem, const std::string& package_name,
                      const std::vector<SymbolInfo>& symbols) {
  Strings pieces;
  if (stem == "main") {
    pieces.emplace_back("Main package entry point");
  } else if (stem.find("_test") != std::string::npos) {
    pieces.emplace_back("Test file");
  } else {
    pieces.push_back("Go package: " + package_name);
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
  const std::string_view original = *content;
  const std::string code_text = blank_non_code(original, CodeSyntax::go);
  const std::string_view code = code_text;
  const Patterns& p = patterns();
  const std::string filename = path.filename().string();
  const TextLines lines(code);

  ScanResult r;
  r.filename = filename;
  r.relative_path = relative_path(path);
  r.language = "go";
  r.line_count = lines.count();

  auto symbol_at = [&](std::size_t offset, std::string name, const char* type) {
    SymbolInfo s;
    s.name = std::move(name);
    s.type = type;
    s.line_start = lines.line_of(offset);
    return s;
  };
  // The declaration head's complexity: the match up to the parameter list's end.
  auto head_complexity = [&](const RegexMatch& m, std::size_t params_group) {
    return calculate_complexity(code.substr(m.start(), m.end(params_group) + 1 - m.start()));
  };

  // Where the body's "{" closes; a declaration without a body ends with its head.
  auto line_end = [&](const RegexMatch& m) {
    return code[m.end() - 1] == '{' ? lines.block_end_at(m.end() - 1) : lines.line_of(m.end());
  };

  for (const auto& m : p.function.find_all(code)) {
    SymbolInfo s = symbol_at(m.start(), m.str(1), "function");
    s.line_end = line_end(m);
    s.args = parse_params(m.str(2));
    s.return_type = return_type(m, 3);
    s.complexity_score = head_complexity(m, 2);
    r.symbols.push_back(std::move(s));
  }
  const std::vector<TypeDecl> types = find_type_decls(code);
  // Structs score their field lines (not blank) and end one line past the
  // closing brace.
  for (const auto& t : types) {
    if (std::string_view(t.kind) != "struct") continue;
    SymbolInfo s = symbol_at(t.offset, t.name, "struct");
    const int end = lines.block_end_at(t.brace);
    s.line_end = end + 1;
    int fields = 0;
    for (int n = s.line_start + 1; n < end; ++n) {
      if (!text::trim(lines.line(n)).empty()) ++fields;
    }
    s.complexity_score = fields;
    r.symbols.push_back(std::move(s));
  }
  // Interfaces score the lines holding a parenthesised list (the method lines).
  for (const auto& t : types) {
    if (std::string_view(t.kind) != "interface") continue;
    SymbolInfo s = symbol_at(t.offset, t.name, "interface");
    const int end = lines.block_end_at(t.brace);
    s.line_end = end + 1;
    int methods = 0;
    for (int n = s.line_start + 1; n <= end; ++n) {
      const std::string_view l = lines.line(n);
      if (l.find('(') != std::string_view::npos && l.find(')') != std::string_view::npos) ++methods;
    }
    s.complexity_score = methods;
    r.symbols.push_back(std::move(s));
  }
  // Other named types (function, map, slice types, aliases): one line.
  for (const auto& t : types) {
    if (std::string_view(t.kind) != "type") continue;
    SymbolInfo s = symbol_at(t.offset, t.name, "type");
    s.line_end = s.line_start;
    r.symbols.push_back(std::move(s));
  }
  for (const auto& m : p.method.find_all(code)) {
    SymbolInfo s = symbol_at(m.start(), m.str(2) + "." + m.str(3), "method");
    s.line_end = line_end(m);
    Strings args;
    if (m.matched(1)) args.push_back(m.str(1));
    for (auto& a : parse_params(m.str(4))) args.push_back(std::move(a));
    s.args = std::move(args);
    s.return_type = return_type(m, 5);
    s.complexity_score = head_complexity(m, 4);
    r.symbols.push_back(std::move(s));
  }

  r.imports = find_imports(code, original);
  for (const auto& s : r.symbols) {
    if (is_exported(s.name)) r.exports.push_back(s.name);
  }
  for (const auto& name : r.imports) {
    const auto it = dependency_table().find(text::lower(name));
    r.dependencies.push_back(it != dependency_table().end() ? it->second : "Package: " + name);
  }
  const std::string stem = file_stem(filename);
  const auto package_clause = p.package_clause.search(code);
  r.summary = summarize(stem, package_clause ? package_clause->str(1) : stem, r.symbols);
  // Doc comments above the declarations, read in the original text.
  attach_doc_comments(TextLines(original), r.symbols, DocStyle::line_comments);
  return r;
}

}  // namespace brivet::scanners
