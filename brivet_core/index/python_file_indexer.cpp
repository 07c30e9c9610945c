/*
 * Builds the index record for one Python module from the result of python::parse_module. Functions
 * (async ones too) and classes become symbols in the order of parsed.definitions, and their
 * decorators, parameters and complexity scores are taken from the parser. Import names are reduced
 * to their first dotted component, kept once each in first-seen order, and then matched against a
 * fixed table of known dependencies. The summary is built from a phrase chosen by the file stem
 * plus the first class and function names. index_python_source parses the text first and returns
 * no record when the parse reports a syntax error.
 */
#include "brivet_core/index/python_file_indexer.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "brivet_core/index/python_string_literal.h"
#include "util/text.h"

namespace brivet {
namespace {

// Imports the dependency list recognises, with their descriptions.
const std::pair<const char*, const char*> kKnownDependencies[] = {
    {"brivet", "Brivet core modules"},
    {"torch", "PyTorch ML framework"},
    {"transformers", "Hugging Face transformers"},
    {"fastapi", "FastAPI web framework"},
    {"pydantic", "Data validation"},
    {"pathlib", "Path manipulation"},
    {"json", "JSON handling"},
    {"logging", "Logging framework"},
    {"typing", "Type hints"},
    {"asyncio", "Async operations"},
    {"pytest", "Testing framework"},
};

// Kind phrases by what the lower-cased stem contains; the first match wins.
const std::pair<const char*, const char*> kSummaryPhrases[] = {
    {"mini_rag", "Mini RAG pattern matching and caching system"},
    {"gemma", "Gemma AI model integration"},
    {"api", "API server and endpoints"},
    {"cli", "Command-line interface"},
    {"config", "Configuration management"},
    {"test", "Test suite"},
};

// With no dot, find gives npos and substr(0, npos) keeps the whole string, so "os.path" gives "os"
// and "sys" stays "sys".
std::string first_component(const std::string& dotted) { return dotted.substr(0, dotted.find('.')); }

// Python's Path.stem: the name without its last extension.
std::string stem_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A leading-dot name such as ".env" and a name ending in a dot are kept whole; "a.tar.gz" gives
  // "a.tar".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

// The record fields every definition shares; decorators of the forms
// `keep` accepts.
SymbolInfo definition_symbol(const python::Definition& d, const char* type,
                             bool (*keep)(python::DecoratorForm)) {
  SymbolInfo s;
  s.name = d.name;
  s.type = type;
  s.line_start = d.line_start;
  s.line_end = d.line_end;
  if (d.docstring) s.docstring = python::clean_docstring(*d.docstring);
  std::vector<std::string> decorators;
  for (const auto& dec : d.decorators) {
    if (keep(dec.form)) decorators.push_back(dec.name);
  }
  s.decorators = std::move(decorators);
  return s;
}

// Functions keep name and attribute decorators; classes only plain names.
SymbolInfo function_symbol(const python::Definition& d) {
  // Call-form decorators such as @app.route("/") have the other form and are dropped here; only
  // the plain name or the final attribute name is kept.
  SymbolInfo s = definition_symbol(d, "function", [](python::DecoratorForm f) { return f != python::DecoratorForm::other; });
  s.args = d.positional_args;
  s.complexity_score = function_complexity(d.branches);
  return s;
}

SymbolInfo class_symbol(const python::Definition& d) {
  SymbolInfo s = definition_symbol(d, "class", [](python::DecoratorForm f) { return f == python::DecoratorForm::name; });
  // The class score is the count of plain def statements directly in its indented body, as counted
  // by the recognizer; async defs and nested definitions are not included.
  s.complexity_score = d.direct_methods;
  return s;
}

}  // namespace

int function_complexity(const python::BranchCounts& c) {
  // Async for, try-star, with and except clauses are not counted. For example, 2 ifs, 1 for and 3
  // and/or operands give 1+2+1+3 = 7; 12 or more gives 10.
  const int score = 1 + c.if_statements + c.for_loops + c.while_loops + c.try_statements + c.boolean_operators;
  return std::min(score, 10);
}

std::string summary_phrase(const std::string& stem) {
  // Needles are matched as substrings of the lower-cased stem in table order, so "mini_rag_api"
  // gets the mini_rag phrase and "latest" gets "Test suite".
  const std::string lowered = text::lower(stem);
  for (const auto& [needle, phrase] : kSummaryPhrases) {
    if (lowered.find(needle) != std::string::npos) return phrase;
  }
  return "Python module: " + stem;
}

std::string python_summary(const python::ParsedModule& parsed, std::string phrase, std::size_t max_classes,
                           std::size_t max_functions) {
  std::vector<std::string> classes, functions;
  for (const auto& d : parsed.definitions) {
    // Nested definitions are listed too, because parsed.definitions holds definitions at every
    // level; the caps apply separately to each list.
    const bool function = d.kind == python::DefinitionKind::function || d.kind == python::DefinitionKind::async_function;
    if (function && functions.size() < max_functions) functions.push_back(d.name);
    if (d.kind == python::DefinitionKind::class_definition && classes.size() < max_classes) classes.push_back(d.name);
  }
  std::vector<std::string> pieces{std::move(phrase)};
  if (!classes.empty()) pieces.push_back("Classes: " + text::join(classes, ", "));
  if (!functions.empty()) pieces.push_back("Functions: " + text::join(functions, ", "));
  return text::join(pieces, ". ");
}

FileIndex make_python_file_index(const python::ParsedModule& parsed, std::string_view text,
                                 const std::string& filename, const std::string& relative_path,
                                 const std::string& last_modified) {
  FileIndex f;
  f.filename = filename;
  f.relative_path = relative_path;
  f.last_modified = last_modified;
  // The count is newlines plus one, so empty text counts as 1 line and "a\nb\n" counts as 3.
  f.line_count = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;

  for (const auto& d : parsed.definitions) {
    // Coroutines (async def) are functions too.
    if (d.kind == python::DefinitionKind::function || d.kind == python::DefinitionKind::async_function) {
      f.symbols.push_back(function_symbol(d));
    }
    if (d.kind == python::DefinitionKind::class_definition) f.symbols.push_back(class_symbol(d));
  }

  std::unordered_set<std::string> seen;
  auto add_import = [&](std::string name) {
    if (seen.insert(name).second) f.imports.push_back(std::move(name));
  };
  for (const auto& imp : parsed.imports) {
    // "import os.path, sys" adds os and sys; "from .pkg import x" adds pkg; "from . import x" has
    // an empty module and adds nothing.
    if (!imp.from_import) {
      for (const auto& n : imp.names) add_import(first_component(n.name));
    } else if (!imp.module.empty()) {
      add_import(first_component(imp.module));
    }
  }
  // Dependencies follow the order of the imports. The table names are distinct, so each import
  // adds at most one description.
  for (const auto& name : f.imports) {
    for (const auto& [module, description] : kKnownDependencies) {
      if (name == module) f.dependencies.emplace_back(description);
    }
  }

  f.summary = python_summary(parsed, summary_phrase(stem_of(filename)), 3, 5);
  return f;
}

std::optional<FileIndex> index_python_source(std::string_view text, const std::string& filename,
                                             const std::string& relative_path,
                                             const std::string& last_modified) {
  const python::ParsedModule parsed = python::parse_module(text);
  // A syntax error yields no record at all, even if the parser has partly filled parsed.
  if (parsed.syntax_error) return std::nullopt;
  return make_python_file_index(parsed, text, filename, relative_path, last_modified);
}

}  // namespace brivet
