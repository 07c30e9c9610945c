#include "brivet_core/index/python_syntax.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "brivet_core/index/python_string_literal.h"

extern "C" const TSLanguage* tree_sitter_python(void);

namespace brivet::python {
namespace {

// The node kinds the walk cares about.
enum class Kind : std::uint8_t {
  other, module, block, comment,
  decorated_definition, decorator, function_definition, class_definition,
  if_statement, elif_clause, else_clause, for_statement, while_statement,
  try_statement, except_clause, except_group_clause, with_statement,
  boolean_operator,
  import_statement, import_from_statement, future_import_statement,
  dotted_name, aliased_import, relative_import, import_prefix, wildcard_import, identifier,
  print_statement, exec_statement, tuple_pattern, not_equal_py2,
  parameters, lambda_parameters, default_parameter, typed_default_parameter, typed_parameter,
  list_splat_pattern, dictionary_splat_pattern, keyword_separator, positional_separator,
  expression_statement, parenthesized_expression, string, concatenated_string, attribute,
  async_keyword,
};

// Symbol table of the grammar: symbol id -> Kind, and the field ids used.
struct Grammar {
  const TSLanguage* language = tree_sitter_python();
  std::vector<Kind> kinds;
  TSFieldId f_name, f_body, f_definition, f_parameters, f_attribute, f_module_name, f_alias;

  Grammar() {
    static const struct { const char* name; Kind kind; } named[] = {
        {"module", Kind::module}, {"block", Kind::block}, {"comment", Kind::comment},
        {"decorated_definition", Kind::decorated_definition}, {"decorator", Kind::decorator},
        {"function_definition", Kind::function_definition}, {"class_definition", Kind::class_definition},
        {"if_statement", Kind::if_statement}, {"elif_clause", Kind::elif_clause},
        {"else_clause", Kind::else_clause}, {"for_statement", Kind::for_statement},
        {"while_statement", Kind::while_statement}, {"try_statement", Kind::try_statement},
        {"except_clause", Kind::except_clause}, {"except_group_clause", Kind::except_group_clause},
        {"with_statement", Kind::with_statement}, {"boolean_operator", Kind::boolean_operator},
        {"import_statement", Kind::import_statement}, {"import_from_statement", Kind::import_from_statement},
        {"future_import_statement", Kind::future_import_statement}, {"dotted_name", Kind::dotted_name},
        {"aliased_import", Kind::aliased_import}, {"relative_import", Kind::relative_import},
        {"import_prefix", Kind::import_prefix}, {"wildcard_import", Kind::wildcard_import},
        {"identifier", Kind::identifier}, {"print_statement", Kind::print_statement},
        {"exec_statement", Kind::exec_statement}, {"tuple_pattern", Kind::tuple_pattern},
        {"parameters", Kind::parameters}, {"lambda_parameters", Kind::lambda_parameters},
        {"default_parameter", Kind::default_parameter},
        {"typed_default_parameter", Kind::typed_default_parameter},
        {"typed_parameter", Kind::typed_parameter}, {"list_splat_pattern", Kind::list_splat_pattern},
        {"dictionary_splat_pattern", Kind::dictionary_splat_pattern},
        {"keyword_separator", Kind::keyword_separator}, {"positional_separator", Kind::positional_separator},
        {"expression_statement", Kind::expression_statement},
        {"parenthesized_expression", Kind::parenthesized_expression}, {"string", Kind::string},
        {"concatenated_string", Kind::concatenated_string}, {"attribute", Kind::attribute},
    };
    const std::uint32_t count = ts_language_symbol_count(language);
    kinds.assign(count, Kind::other);
    for (std::uint32_t sym = 0; sym < count; ++sym) {
      const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(sym));
      if (name == nullptr) continue;
      const TSSymbolType type = ts_language_symbol_type(language, static_cast<TSSymbol>(sym));
      if (type == TSSymbolTypeRegular) {
        for (const auto& n : named) {
          if (std::strcmp(n.name, name) == 0) kinds[sym] = n.kind;
        }
      } else if (type == TSSymbolTypeAnonymous) {
        if (std::strcmp(name, "async") == 0) kinds[sym] = Kind::async_keyword;
        if (std::strcmp(name, "<>") == 0) kinds[sym] = Kind::not_equal_py2;
      }
    }
    f_name = field("name");
    f_body = field("body");
    f_definition = field("definition");
    f_parameters = field("parameters");
    f_attribute = field("attribute");
    f_module_name = field("module_name");
    f_alias = field("alias");
  }

  TSFieldId field(const char* name) const {
    const TSFieldId id = ts_language_field_id_for_name(language, name, static_cast<std::uint32_t>(std::strlen(name)));
    if (id == 0) throw std::runtime_error(std::string("python grammar lacks field ") + name);
    return id;
  }

  Kind kind(TSNode node) const {
    if (ts_node_is_null(node)) return Kind::other;
    const TSSymbol sym = ts_node_symbol(node);
    return sym < kinds.size() ? kinds[sym] : Kind::other;
  }
};

const Grammar& grammar() {
  static const Grammar g;
  return g;
}

// One parser per thread, reused across files.
struct ParserHolder {
  TSParser* parser = ts_parser_new();
  ParserHolder() {
    if (!ts_parser_set_language(parser, grammar().language)) {
      throw std::runtime_error("tree-sitter runtime refuses the python grammar version");
    }
  }
  ~ParserHolder() { ts_parser_delete(parser); }
};

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// Children of a node, comments left out (they are extras and may sit anywhere).
template <typename F>
void for_each_child(TSNode node, F&& f) {
  const Grammar& g = grammar();
  TSTreeCursor cur = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cur)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cur);
      if (g.kind(child) != Kind::comment) {
        if (!f(child)) break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cur));
  }
  ts_tree_cursor_delete(&cur);
}

TSNode first_named_child(TSNode node) {
  TSNode found{};
  for_each_child(node, [&](TSNode child) {
    if (!ts_node_is_named(child)) return true;
    found = child;
    return false;
  });
  return found;
}

TSNode unwrap_parens(TSNode node) {
  while (!ts_node_is_null(node) && grammar().kind(node) == Kind::parenthesized_expression) {
    node = first_named_child(node);
  }
  return node;
}

class Walker {
 public:
  explicit Walker(std::string_view src)
      : src_(src),
        g_(grammar()),
        // Python 2 forms that can hide inside expressions; without them the
        // expressions of module-level statements need no walk.
        walk_module_expressions_(src.find("<>") != std::string_view::npos ||
                                 src.find("lambda (") != std::string_view::npos) {}

  ParsedModule run(TSNode root) {
    // A frame per node on the cursor's path. `depth` is, for the module and
    // blocks, the depth of the statements they hold, else the node's own.
    struct Frame {
      Kind kind;
      int depth;
      int scope;       // innermost definition this node belongs to
      bool owns_def;   // this node created definition `scope`
      int elifs;       // if statements: elif clauses met so far
    };
    std::vector<Frame> stack;
    stack.push_back({Kind::module, 1, -1, false, 0});

    TSTreeCursor cur = ts_tree_cursor_new(root);
    bool skip_children = false;
    for (;;) {
      if (!skip_children && ts_tree_cursor_goto_first_child(&cur)) {
        skip_children = enter(ts_tree_cursor_current_node(&cur), stack);
        if (out_.syntax_error) break;
        continue;
      }
      bool done = false;
      for (;;) {
        leave(stack.back());
        stack.pop_back();
        if (stack.empty()) {
          done = true;
          break;
        }
        if (ts_tree_cursor_goto_next_sibling(&cur)) {
          skip_children = enter(ts_tree_cursor_current_node(&cur), stack);
          break;
        }
        ts_tree_cursor_goto_parent(&cur);
      }
      if (done || out_.syntax_error) break;
    }
    ts_tree_cursor_delete(&cur);
    if (out_.syntax_error) {
      ParsedModule refused;
      refused.syntax_error = true;
      return refused;
    }

    // Breadth-first order of Python's tree: by level, each level in source
    // order (the walk created them in source order). Parent links follow.
    std::vector<int> order(out_.definitions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return out_.definitions[a].level < out_.definitions[b].level;
    });
    std::vector<int> new_index(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) new_index[order[i]] = static_cast<int>(i);
    std::vector<Definition> sorted;
    sorted.reserve(order.size());
    for (int old : order) {
      sorted.push_back(std::move(out_.definitions[old]));
      if (sorted.back().parent >= 0) sorted.back().parent = new_index[sorted.back().parent];
    }
    out_.definitions = std::move(sorted);
    return std::move(out_);
  }

 private:
  template <typename Frame>
  bool enter(TSNode node, std::vector<Frame>& stack) {
    Frame& parent = stack.back();
    const Kind kind = g_.kind(node);
    Frame f{kind, parent.depth, parent.scope, false, 0};
    bool skip = false;
    switch (kind) {
      case Kind::block: f.depth = parent.depth + 1; break;
      case Kind::elif_clause:
        ++parent.elifs;  // an elif is an if nested in the previous one's else
        f.depth = parent.depth + parent.elifs;
        count_in(f.scope, &BranchCounts::if_statements);
        break;
      case Kind::else_clause:
        if (parent.kind == Kind::if_statement) f.depth = parent.depth + parent.elifs;
        break;
      case Kind::except_clause:
      case Kind::except_group_clause:
        f.depth = parent.depth + 1;  // the handler is a node of its own
        count_in(f.scope, &BranchCounts::except_clauses);
        break;
      case Kind::decorated_definition: {
        const TSNode def = ts_node_child_by_field_id(node, g_.f_definition);
        if (!ts_node_is_null(def)) {
          const int index = add_definition(def, node, f.depth, parent.scope);
          if (index >= 0) f.scope = index, f.owns_def = true;
        }
        break;
      }
      case Kind::function_definition:
      case Kind::class_definition:
        if (parent.kind != Kind::decorated_definition || !parent.owns_def) {
          const int index = add_definition(node, TSNode{}, f.depth, parent.scope);
          if (index >= 0) f.scope = index, f.owns_def = true;
        }
        break;
      case Kind::if_statement: count_in(f.scope, &BranchCounts::if_statements); break;
      case Kind::for_statement: {
        const TSNode first = ts_node_child(node, 0);
        const bool is_async = !ts_node_is_null(first) && g_.kind(first) == Kind::async_keyword;
        count_in(f.scope, is_async ? &BranchCounts::async_for_loops : &BranchCounts::for_loops);
        break;
      }
      case Kind::while_statement: count_in(f.scope, &BranchCounts::while_loops); break;
      case Kind::try_statement:
        count_in(f.scope, has_star_handler(node) ? &BranchCounts::try_star_statements
                                                 : &BranchCounts::try_statements);
        break;
      case Kind::with_statement: count_in(f.scope, &BranchCounts::with_statements); break;
      case Kind::boolean_operator: count_in(f.scope, &BranchCounts::boolean_operators); break;
      case Kind::import_statement:
      case Kind::import_from_statement:
      case Kind::future_import_statement:
        add_import(node, kind);
        skip = true;
        break;
      case Kind::print_statement:
        if (is_python2_print(node)) out_.syntax_error = true;
        break;
      case Kind::exec_statement:
      case Kind::not_equal_py2:
        out_.syntax_error = true;  // Python 2 forms the grammar still accepts
        break;
      case Kind::tuple_pattern:
        if (parent.kind == Kind::parameters || parent.kind == Kind::lambda_parameters ||
            parent.kind == Kind::default_parameter) {
          out_.syntax_error = true;  // Python 2 tuple parameters
        }
        break;
      case Kind::expression_statement:
        skip = f.scope < 0 && !walk_module_expressions_;  // nothing to count outside definitions
        break;
      case Kind::string:
        skip = !is_formatted_string(node);  // only f-string fields hold expressions
        break;
      case Kind::comment:
      case Kind::identifier:
        skip = true;
        break;
      default: break;
    }
    stack.push_back(f);
    return skip;
  }

  template <typename Frame>
  void leave(const Frame& f) {
    if (!f.owns_def) return;
    const Definition& d = out_.definitions[f.scope];
    if (d.parent < 0) return;
    BranchCounts& p = out_.definitions[d.parent].branches;
    const BranchCounts& c = d.branches;
    p.if_statements += c.if_statements;
    p.for_loops += c.for_loops;
    p.async_for_loops += c.async_for_loops;
    p.while_loops += c.while_loops;
    p.try_statements += c.try_statements;
    p.try_star_statements += c.try_star_statements;
    p.except_clauses += c.except_clauses;
    p.with_statements += c.with_statements;
    p.boolean_operators += c.boolean_operators;
  }

  // except* handlers: the grammar reads "except* E" as its own clause but
  // "except *E" as a plain clause whose value starts with a star.
  bool has_star_handler(TSNode try_node) const {
    bool found = false;
    for_each_child(try_node, [&](TSNode child) {
      const Kind k = g_.kind(child);
      if (k == Kind::except_group_clause) {
        found = true;
      } else if (k == Kind::except_clause) {
        std::size_t i = ts_node_start_byte(child) + 6;  // after "except"
        while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\\' || src_[i] == '\n')) ++i;
        found = i < src_.size() && src_[i] == '*';
      }
      return !found;
    });
    return found;
  }

  // The grammar reads `print >> f, x`, `print (a), b` or `print -x` as a
  // print statement, yet Python 3 reads them as expressions. Only a print
  // followed by the start of a new operand (print "x", print x) is Python 2.
  bool is_python2_print(TSNode node) const {
    const std::uint32_t start = ts_node_start_byte(node) + 5;  // after "print"
    std::size_t i = start;
    while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\\' || src_[i] == '\n')) ++i;
    if (i >= src_.size()) return false;
    const auto c = static_cast<unsigned char>(src_[i]);
    return std::isalnum(c) || c == '_' || c == '"' || c == '\'' || c == '{' || c == '~' || c == '`' || c >= 0x80;
  }

  bool is_formatted_string(TSNode node) const {
    for (std::size_t i = ts_node_start_byte(node); i < src_.size(); ++i) {
      const char c = src_[i];
      if (c == 'f' || c == 'F') return true;
      if (c == '"' || c == '\'') return false;
    }
    return false;
  }

  void count_in(int scope, int BranchCounts::*member) {
    if (scope >= 0) ++(out_.definitions[scope].branches.*member);
  }

  std::string text(TSNode node) const {
    if (ts_node_is_null(node)) return {};
    const std::uint32_t b = ts_node_start_byte(node), e = ts_node_end_byte(node);
    if (b >= e || e > src_.size()) return {};
    return std::string(src_.substr(b, e - b));
  }

  // `def` is the function/class node; `wrapper` its decorated_definition, if
  // any. Returns the new definition's index, or -1.
  int add_definition(TSNode def, TSNode wrapper, int level, int parent) {
    const Kind kind = g_.kind(def);
    if (kind != Kind::function_definition && kind != Kind::class_definition) return -1;
    Definition d;
    const TSNode first = ts_node_child(def, 0);
    d.kind = kind == Kind::class_definition ? DefinitionKind::class_definition
             : (!ts_node_is_null(first) && g_.kind(first) == Kind::async_keyword) ? DefinitionKind::async_function
                                                                                  : DefinitionKind::function;
    d.name = text(ts_node_child_by_field_id(def, g_.f_name));
    d.line_start = static_cast<int>(ts_node_start_point(def).row) + 1;
    d.line_end = last_line(def);
    d.level = level;
    d.parent = parent;
    const TSNode body = ts_node_child_by_field_id(def, g_.f_body);
    if (!ts_node_is_null(body)) {
      d.docstring = docstring(body);
      d.direct_methods = count_direct_methods(body);
    }
    if (kind == Kind::function_definition) {
      const TSNode params = ts_node_child_by_field_id(def, g_.f_parameters);
      if (!ts_node_is_null(params)) d.positional_args = positional_args(params);
    }
    if (!ts_node_is_null(wrapper)) {
      for_each_child(wrapper, [&](TSNode child) {
        if (g_.kind(child) == Kind::decorator) d.decorators.push_back(decorator(child));
        return true;
      });
    }
    out_.definitions.push_back(std::move(d));
    return static_cast<int>(out_.definitions.size()) - 1;
  }

  // Line of the last token that is not a comment: Python ends a definition
  // with its last statement, while tree-sitter's block may run over the
  // comments that follow it.
  int last_line(TSNode node) const {
    for (;;) {
      TSNode last{};
      for_each_child(node, [&](TSNode child) {
        last = child;
        return true;
      });
      if (ts_node_is_null(last)) return static_cast<int>(ts_node_end_point(node).row) + 1;
      node = last;
    }
  }

  std::optional<std::string> docstring(TSNode body) const {
    TSNode first{};
    for_each_child(body, [&](TSNode child) {
      first = child;
      return false;
    });
    if (ts_node_is_null(first) || g_.kind(first) != Kind::expression_statement) return std::nullopt;
    if (ts_node_child_count(first) != 1) return std::nullopt;  // e.g. "a", "b" is a tuple
    const TSNode expr = unwrap_parens(first_named_child(first));
    if (ts_node_is_null(expr)) return std::nullopt;
    const Kind kind = g_.kind(expr);
    if (kind == Kind::string) {
      StringLiteral lit = decode_string_literal(text(expr));
      if (lit.kind != LiteralKind::text) return std::nullopt;
      return std::move(lit.value);
    }
    if (kind == Kind::concatenated_string) {
      std::string value;
      bool ok = true;
      for_each_child(expr, [&](TSNode part) {
        const StringLiteral lit = decode_string_literal(text(part));
        ok = lit.kind == LiteralKind::text;
        value += lit.value;
        return ok;
      });
      if (ok) return value;
    }
    return std::nullopt;
  }

  int count_direct_methods(TSNode body) const {
    int n = 0;
    for_each_child(body, [&](TSNode stmt) {
      TSNode def = stmt;
      if (g_.kind(stmt) == Kind::decorated_definition) def = ts_node_child_by_field_id(stmt, g_.f_definition);
      if (!ts_node_is_null(def) && g_.kind(def) == Kind::function_definition) {
        const TSNode first = ts_node_child(def, 0);
        if (ts_node_is_null(first) || g_.kind(first) != Kind::async_keyword) ++n;
      }
      return true;
    });
    return n;
  }

  std::vector<std::string> positional_args(TSNode params) const {
    std::vector<std::string> names;
    for_each_child(params, [&](TSNode p) {
      switch (g_.kind(p)) {
        case Kind::identifier: names.push_back(text(p)); return true;
        case Kind::default_parameter:
        case Kind::typed_default_parameter: {
          const TSNode name = ts_node_child_by_field_id(p, g_.f_name);
          if (!ts_node_is_null(name) && g_.kind(name) == Kind::identifier) names.push_back(text(name));
          return true;
        }
        case Kind::typed_parameter: {
          const TSNode inner = first_named_child(p);
          if (ts_node_is_null(inner) || g_.kind(inner) != Kind::identifier) return false;  // *a: T, **k: T
          names.push_back(text(inner));
          return true;
        }
        case Kind::positional_separator: names.clear(); return true;  // those were positional-only
        case Kind::list_splat_pattern:
        case Kind::dictionary_splat_pattern:
        case Kind::keyword_separator: return false;  // keyword-only parameters follow
        default: return true;
      }
    });
    return names;
  }

  Decorator decorator(TSNode node) const {
    Decorator d;
    const TSNode expr = unwrap_parens(first_named_child(node));
    if (ts_node_is_null(expr)) return d;
    if (g_.kind(expr) == Kind::identifier) {
      d.form = DecoratorForm::name;
      d.name = text(expr);
    } else if (g_.kind(expr) == Kind::attribute) {
      d.form = DecoratorForm::attribute;
      d.name = text(ts_node_child_by_field_id(expr, g_.f_attribute));
    }
    return d;
  }

  // "a . b" is read as Python reads it: the identifiers joined by points.
  std::string dotted(TSNode node) const {
    if (g_.kind(node) != Kind::dotted_name) return text(node);
    std::string out;
    for_each_child(node, [&](TSNode part) {
      if (g_.kind(part) == Kind::identifier) {
        if (!out.empty()) out += '.';
        out += text(part);
      }
      return true;
    });
    return out;
  }

  ImportedName imported_name(TSNode node) const {
    if (g_.kind(node) == Kind::aliased_import) {
      return {dotted(ts_node_child_by_field_id(node, g_.f_name)), text(ts_node_child_by_field_id(node, g_.f_alias))};
    }
    if (g_.kind(node) == Kind::wildcard_import) return {"*", ""};
    return {dotted(node), ""};
  }

  void add_import(TSNode node, Kind kind) {
    Import imp;
    imp.line = static_cast<int>(ts_node_start_point(node).row) + 1;
    imp.from_import = kind != Kind::import_statement;
    if (kind == Kind::future_import_statement) imp.module = "__future__";
    TSNode module{};
    if (kind == Kind::import_from_statement) {
      module = ts_node_child_by_field_id(node, g_.f_module_name);
      if (!ts_node_is_null(module) && g_.kind(module) == Kind::relative_import) {
        for_each_child(module, [&](TSNode part) {
          if (g_.kind(part) == Kind::import_prefix) {
            const std::string dots = text(part);
            imp.relative_level += static_cast<int>(std::count(dots.begin(), dots.end(), '.'));
          } else if (g_.kind(part) == Kind::dotted_name) {
            imp.module = dotted(part);
          }
          return true;
        });
      } else if (!ts_node_is_null(module)) {
        imp.module = dotted(module);
      }
    }
    for_each_child(node, [&](TSNode child) {
      const Kind k = g_.kind(child);
      const bool is_module = !ts_node_is_null(module) && ts_node_eq(child, module);
      if (!is_module && (k == Kind::dotted_name || k == Kind::aliased_import || k == Kind::wildcard_import)) {
        imp.names.push_back(imported_name(child));
      }
      return true;
    });
    out_.imports.push_back(std::move(imp));
  }

  std::string_view src_;
  const Grammar& g_;
  bool walk_module_expressions_;
  ParsedModule out_;
};

}  // namespace

ParsedModule parse_module(std::string_view source) {
  thread_local ParserHolder holder;
  ParsedModule result;
  // Python refuses NUL characters in source.
  if (source.find('\0') != std::string_view::npos) {
    result.syntax_error = true;
    return result;
  }
  // A leading byte order mark is not part of the code.
  std::size_t offset = 0;
  if (source.substr(0, 3) == "\xEF\xBB\xBF") offset = 3;
  const std::string_view code = source.substr(offset);
  if (code.size() > UINT32_MAX) throw std::runtime_error("source too large");

  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(holder.parser, nullptr, code.data(), static_cast<std::uint32_t>(code.size())));
  result.parse_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!tree) {
    ts_parser_reset(holder.parser);
    throw std::runtime_error("parser gave no tree");
  }
  const TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) {
    result.syntax_error = true;
    return result;
  }
  ParsedModule walked = Walker(code).run(root);
  walked.parse_seconds = result.parse_seconds;
  return walked;
}

}  // namespace brivet::python
