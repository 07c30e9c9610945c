/*
 * Turns one Python source file into a ScanResult. scan_file reads the text strictly and passes it
 * to the syntax layer's parse_module; unless parsing reports a syntax error, scan_text maps each
 * parsed definition to a function or class symbol and each import to a deduplicated module name. A
 * failed read becomes an exception, so any std::exception on the way is caught and logged, and the
 * caller gets either a result or nullopt. The two free functions are separate helpers: one scores
 * a function from its branch counts, the other counts lines by splitlines rules over UTF-8 bytes.
 */
#include "brivet_core/index/scanners/python_scanner.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brivet_core/index/python_file_indexer.h"
#include "brivet_core/index/python_string_literal.h"
#include "brivet_core/index/source_files.h"
#include "util/log.h"

namespace brivet::scanners {
namespace fs = std::filesystem;
namespace {

const log::Logger& logger() {
  static const log::Logger l("brivet_core.scanners.python_scanner");
  return l;
}

// The fields functions and classes share; a definition without an end line
// ends where it starts.
SymbolInfo definition_symbol(const python::Definition& d, const char* type) {
  SymbolInfo s;
  s.name = d.name;
  s.type = type;
  s.line_start = d.line_start;
  // A definition with line_start 12 and line_end 0 gets line_end 12.
  s.line_end = d.line_end > 0 ? d.line_end : d.line_start;
  if (d.docstring) s.docstring = python::clean_docstring(*d.docstring);
  return s;
}

SymbolInfo function_symbol(const python::Definition& d) {
  SymbolInfo s = definition_symbol(d, "function");
  s.args = d.positional_args;
  std::vector<std::string> decorators;
  for (const auto& dec : d.decorators) {
    // Decorators of form other are dropped; the rest keep their order and only their name.
    if (dec.form != python::DecoratorForm::other) decorators.push_back(dec.name);
  }
  s.decorators = std::move(decorators);
  s.complexity_score = python_function_complexity(d.branches);
  return s;
}

SymbolInfo class_symbol(const python::Definition& d) {
  SymbolInfo s = definition_symbol(d, "class");
  // A class scores the number of its direct methods, not branches.
  s.complexity_score = d.direct_methods;
  return s;
}

ScanResult scan_text(const std::string& text, const python::ParsedModule& parsed, const std::string& filename,
                     std::string relative) {
  ScanResult r;
  r.filename = filename;
  r.relative_path = std::move(relative);
  r.language = "python";
  r.line_count = python_line_count(text);

  // Definitions of any other kind give no symbol, and symbols keep the order of
  // parsed.definitions.
  for (const auto& d : parsed.definitions) {
    // Coroutines (async def) are functions too.
    if (d.kind == python::DefinitionKind::function || d.kind == python::DefinitionKind::async_function) {
      r.symbols.push_back(function_symbol(d));
    }
    if (d.kind == python::DefinitionKind::class_definition) r.symbols.push_back(class_symbol(d));
  }

  // Each module name is kept once, at its first appearance: importing os twice gives one entry.
  std::unordered_set<std::string> seen;
  auto add_import = [&](const std::string& name) {
    if (!name.empty() && seen.insert(name).second) r.imports.push_back(name);
  };
  for (const auto& imp : parsed.imports) {
    if (imp.from_import) {
      add_import(imp.module);  // empty for "from . import x": nothing
    } else {
      // A plain import adds each of its names, while a from-import adds only its module.
      for (const auto& n : imp.names) add_import(n.name);
    }
  }

  r.summary = python_summary(parsed, "Python module: " + file_stem(filename), 3, 3);
  return r;
}

}  // namespace

PythonScanner::PythonScanner(fs::path repo_path) : BaseScanner(std::move(repo_path), "python", {".py"}) {}

std::optional<ScanResult> PythonScanner::scan_file(const fs::path& path) {
  try {
    std::string error;
    const auto text = read_source_text_strict(path, error);
    // Throwing here sends a failed read through the same catch and log line as every other
    // failure.
    if (!text) throw std::runtime_error(error);
    const python::ParsedModule parsed = python::parse_module(*text);
    // A syntax error gives nullopt, never a partial result.
    if (parsed.syntax_error) {
      logger().warning("Syntax error in " + path.string() + ": invalid syntax");
      return std::nullopt;
    }
    return scan_text(*text, parsed, path.filename().string(), relative_path(path));
  } catch (const std::exception& e) {
    logger().warning("Failed to scan " + path.string() + ": " + e.what());
    return std::nullopt;
  }
}

int python_function_complexity(const python::BranchCounts& c) {
  // Two ifs, one for loop, one except clause and one boolean operator give 1 + 2 + 1 + 1 + 1 = 6.
  return 1 + c.if_statements + c.while_loops + c.for_loops + c.except_clauses + c.boolean_operators;
}

int python_line_count(std::string_view text) {
  // Line boundaries of str.splitlines(): \n \r \v \f \x1c \x1d \x1e, and
  // U+0085, U+2028, U+2029 (CR has already become \n). Bytes that cannot
  // start one are skipped through a table.
  static constexpr auto kMayBreak = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : {'\n', '\r', '\v', '\f', '\x1c', '\x1d', '\x1e', '\xC2', '\xE2'}) t[c] = true;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  int lines = 0;
  // Decides whether text after the last break counts as one more line.
  bool open = false;  // characters since the last break
  std::size_t i = 0;
  while (i < size) {
    if (!kMayBreak[p[i]]) {
      open = true;
      ++i;
      continue;
    }
    std::size_t n = 0;  // length of the break here, 0 for none
    if (p[i] == 0xC2) {
      // A lead byte only counts as a break together with the rest of its sequence, checked within
      // the text's bounds.
      n = i + 1 < size && p[i + 1] == 0x85 ? 2 : 0;
    } else if (p[i] == 0xE2) {
      n = i + 2 < size && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9) ? 3 : 0;
    } else {
      n = 1;
    }
    // A lead byte without its continuation is ordinary text, so it opens a line.
    if (n == 0) {
      open = true;
      ++i;
    } else {
      ++lines;
      open = false;
      i += n;
    }
  }
  // Text that does not end in a break still counts its last line: "a\nb" gives 2, "a\n" gives 1,
  // empty text gives 0.
  return lines + (open ? 1 : 0);
}

}  // namespace brivet::scanners
