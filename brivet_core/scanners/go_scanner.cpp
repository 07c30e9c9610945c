#include "brivet_core/scanners/go_scanner.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const std::size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string join(const Strings& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The braces of a line in order (+1 for "{", -1 for "}") outside
// double-quoted strings; a quote preceded by a backslash does not open or
// close one, and no string continues past the line. Raw strings, runes and
// comments are not recognised.
void brace_steps(std::string_view line, std::vector<int>& steps) {
  steps.clear();
  bool in_string = false;
  for (std::size_t j = 0; j < line.size(); ++j) {
    const char c = line[j];
    if (c == '"' && (j == 0 || line[j - 1] != '\\')) {
      in_string = !in_string;
    } else if (!in_string && c == '{') {
      steps.push_back(1);
    } else if (!in_string && c == '}') {
      steps.push_back(-1);
    }
  }
}

// The text split at "\n", line numbers of offsets, and block ends.
class Lines {
 public:
  explicit Lines(std::string_view text) : lines_(split(text, '\n')) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') breaks_.push_back(i);
    }
    find_block_ends();
  }

  int count() const { return static_cast<int>(lines_.size()); }
  std::string_view line(int number) const { return lines_[static_cast<std::size_t>(number - 1)]; }

  // 1 + the line breaks before `offset`.
  int line_of(std::size_t offset) const {
    return 1 + static_cast<int>(std::lower_bound(breaks_.begin(), breaks_.end(), offset) - breaks_.begin());
  }

  // Line of the "}" that closes the first block opened from the start of
  // `start_line` on; `start_line` when the block never closes.
  int block_end(int start_line) const { return block_ends_[static_cast<std::size_t>(start_line - 1)]; }

 private:
  // From a line's start the count can only return to 0 at a "}" once a "{"
  // has raised it, so a line's block ends at the first "}" after which the
  // running brace total is back at its value at that line's start. One
  // backward pass finds this for every line, keeping files with many
  // unclosed blocks linear.
  void find_block_ends() {
    const std::size_t n = lines_.size();
    std::vector<int> start_total(n);
    std::vector<int> steps;
    int total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      start_total[i] = total;
      brace_steps(lines_[i], steps);
      for (const int s : steps) total += s;
    }
    block_ends_.resize(n);
    std::unordered_map<int, int> next_close;  // total after a "}" -> first line holding such a "}"
    std::vector<int> closes;
    for (std::size_t i = n; i-- > 0;) {
      brace_steps(lines_[i], steps);
      closes.clear();
      int t = start_total[i];
      for (const int s : steps) {
        t += s;
        if (s < 0) closes.push_back(t);
      }
      for (auto c = closes.rbegin(); c != closes.rend(); ++c) next_close[*c] = static_cast<int>(i) + 1;
      const auto found = next_close.find(start_total[i]);
      block_ends_[i] = found == next_close.end() ? static_cast<int>(i) + 1 : found->second;
    }
  }

  std::vector<std::string_view> lines_;
  std::vector<std::size_t> breaks_;
  std::vector<int> block_ends_;
};

// The first word of each comma-separated parameter: names, or the type of
// an unnamed parameter.
Strings parse_params(std::string_view text) {
  Strings out;
  for (const auto piece : split(text, ',')) {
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
    for (const auto line : split(body, '\n')) {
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
  if (!structs.empty()) pieces.push_back("Structs: " + join(structs, ", "));
  if (!interfaces.empty()) pieces.push_back("Interfaces: " + join(interfaces, ", "));
  if (!functions.empty()) pieces.push_back("Functions: " + join(functions, ", "));
  if (methods > 0) pieces.push_back(std::to_string(methods) + " methods");
  return join(pieces, ". ");
}

}  // namespace

GoScanner::GoScanner(fs::path repo_path) : BaseScanner(std::move(repo_path), "go", {".go"}) {}

std::optional<ScanResult> GoScanner::scan_file(const fs::path& path) {
  const auto content = read_file(path);
  if (!content || content->empty()) return std::nullopt;
  const std::string_view text = *content;
  const Patterns& p = patterns();
  const std::string filename = path.filename().string();
  Lines lines(text);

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
