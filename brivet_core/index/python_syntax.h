// The Python syntax layer: one pass of the project's own Python 3.13
// tokenizer and recognizer over a module gives its definitions (in the
// breadth-first order of Python's own syntax tree, with docstring, positional
// parameters, decorators and branch counts) and its import statements.
// Plain records only. Safe to call from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivet::python {

enum class DefinitionKind { function, async_function, class_definition };

// One decorator: a bare name (@property), an attribute access
// (@abc.abstractmethod: name is the last attribute) or any other expression.
enum class DecoratorForm { name, attribute, other };
struct Decorator {
  DecoratorForm form = DecoratorForm::other;
  std::string name;  // empty for DecoratorForm::other
};

// Statements and operations counted inside a definition: its whole subtree,
// nested definitions, parameters and decorators included.
struct BranchCounts {
  int if_statements = 0;      // each if and each elif
  int for_loops = 0;          // plain for loops (not async for)
  int async_for_loops = 0;
  int while_loops = 0;
  int try_statements = 0;       // try statements with plain except handlers (or none)
  int try_star_statements = 0;  // try statements with except* handlers
  int except_clauses = 0;     // except and except* handlers
  int with_statements = 0;    // with and async with
  int boolean_operators = 0;  // per and/or expression: operands - 1
};

struct Definition {
  DefinitionKind kind = DefinitionKind::function;
  std::string name;
  int line_start = 0;  // 1-based line of the def (or async) / class keyword
  int line_end = 0;    // 1-based last line of the body's last statement
  int level = 0;       // depth in Python's syntax tree; module statements are 1
  int parent = -1;     // index of the enclosing definition, -1 at module level
  // Value of the body's first statement when it is a plain string literal
  // expression (not bytes, not an f-string); not yet cleaned.
  std::optional<std::string> docstring;
  // Ordinary positional parameters in order (positional-only, keyword-only
  // and variadic ones left out). Empty for classes.
  std::vector<std::string> positional_args;
  std::vector<Decorator> decorators;
  BranchCounts branches;
  int direct_methods = 0;  // plain function definitions standing directly in the body
};

struct ImportedName {
  std::string name;   // dotted name as Python reads it ("a.b"), or "*"
  std::string alias;  // empty without "as"
};

// `import a.b as c, d` (from_import false: `names` are the modules) or
// `from ..pkg.sub import x` (module "pkg.sub", relative_level 2).
struct Import {
  bool from_import = false;
  std::string module;      // from-imports only; empty for "from . import x"
  int relative_level = 0;  // number of leading points
  std::vector<ImportedName> names;
  int line = 0;
};

struct ParsedModule {
  // True when Python 3.13's parser would refuse the source (Python 2 code
  // included); the other members are then empty.
  bool syntax_error = false;
  std::vector<Definition> definitions;  // breadth-first, each level in source order
  std::vector<Import> imports;          // source order
  double parse_seconds = 0;             // time spent tokenizing and recognizing
};

// Parses UTF-8 Python source (line ends already "\n"; a leading byte order
// mark is skipped). Never throws for bad input.
ParsedModule parse_module(std::string_view source);

}  // namespace brivet::python
