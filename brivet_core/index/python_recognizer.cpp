/*
 * A recursive-descent recognizer that checks a token stream against Python's grammar and, while
 * doing so, records imports and definitions into a ParsedModule. Each grammar rule is a member
 * function that consumes tokens through i_; Expr results carry only the facts that assignment, del
 * and decorator checks need. Any violation throws SyntaxError, and recognize turns that into
 * false, leaving out holding whatever was recorded before the error. Branch counts go to the
 * innermost open definition (scope_) and are added to its parent when the definition closes.
 * Statement, expression, pattern, f-string and power nesting are bounded by a Nest guard.
 */
#include "brivet_core/index/python_recognizer.h"

#include <cstring>

#include "brivet_core/index/python_string_literal.h"

namespace brivet::python {
namespace {

// Thrown by fail and Nest, and caught only in recognize, so the first error abandons the whole
// parse.
struct SyntaxError {};

// Nesting of expressions, patterns and statements beyond which a file is
// refused, as Python refuses what overflows its parser.
constexpr int kMaxNesting = 800;

// What an expression is, as far as targets and decorators care.
enum class Shape : std::uint8_t { name, attribute, subscript, call, starred, tuple, list, other };

// The default Expr (shape other, all flags false) is what operators, calls and literals produce:
// it is neither an assignment target nor a del target.
struct Expr {
  Shape shape = Shape::other;
  bool target = false;      // valid assignment (star) target
  bool del_target = false;  // valid del target
  bool parens = false;      // written in parentheses
  bool walrus = false;      // an unparenthesized named expression
};

// Names, attributes and subscripts are valid both as assignment targets and as del targets.
Expr simple(Shape shape) { return Expr{shape, true, true, false, false}; }

// What a statement was, for the body that holds it.
struct Statement {
  // Only expression statements fill the token range; definition() uses it to read a docstring.
  enum Kind : std::uint8_t { other, function, async_function, class_def, expression } kind = other;
  std::uint32_t first = 0, last = 0;  // expression statements: token range [first, last)
};

// This relies on the augmented-assignment tokens being contiguous in Tok, from plusequal through
// atequal.
bool is_augassign(Tok t) { return t >= Tok::plusequal && t <= Tok::atequal; }

// Binary operator precedence for | ^ & shifts + - * / // % @ (0: not one).
int binary_precedence(Tok t) {
  // Higher numbers bind tighter, so in "a | b * c" the * (6) is grouped before the | (1).
  switch (t) {
    case Tok::vbar: return 1;
    case Tok::circumflex: return 2;
    case Tok::amper: return 3;
    case Tok::leftshift: case Tok::rightshift: return 4;
    case Tok::plus: case Tok::minus: return 5;
    case Tok::star: case Tok::slash: case Tok::doubleslash: case Tok::percent: case Tok::at: return 6;
    default: return 0;
  }
}

class Recognizer {
 public:
  // recognize has already checked that tokens ends with an end token, so kind() never reads past
  // the array.
  Recognizer(std::string_view src, const std::vector<Token>& tokens, ParsedModule& out)
      : src_(src), t_(tokens.data()), count_(tokens.size()), out_(out) {}

  // Top-level statements are at level 1; block() passes level + 1 to its body, so a definition's
  // level follows its syntactic depth.
  void file() {
    while (kind() != Tok::end) statement(1);
  }

 private:
  // ------------------------------------------------------------ tokens
  Tok kind() const { return t_[i_].kind; }
  // Past the array, peek reports end rather than reading out of bounds.
  Tok peek(std::size_t k = 1) const { return i_ + k < count_ ? t_[i_ + k].kind : Tok::end; }
  std::string_view text(std::size_t index) const {
    return src_.substr(t_[index].begin, t_[index].end - t_[index].begin);
  }
  bool is_name(std::string_view word) const { return kind() == Tok::name && text(i_) == word; }
  void advance() {
    // Advance stops at end, so a loop waiting for some other token stops there and fails in
    // expect().
    if (kind() != Tok::end) ++i_;
  }
  bool accept(Tok k) {
    if (kind() != k) return false;
    ++i_;
    return true;
  }
  void expect(Tok k) {
    if (kind() != k) fail();
    ++i_;
  }
  [[noreturn]] static void fail() { throw SyntaxError{}; }

  // Counts one nesting level for as long as the guard lives. Each parenthesis goes through
  // expression(), so roughly 800 nested parentheses are enough to refuse a file.
  struct Nest {
    explicit Nest(int& depth) : d(depth) {
      if (++d > kMaxNesting) throw SyntaxError{};
    }
    ~Nest() { --d; }
    int& d;
  };

  void count(int BranchCounts::*member) {
    // When no definition is open (scope_ is -1), module-level branches are not recorded.
    if (scope_ >= 0) ++(out_.definitions[scope_].branches.*member);
  }

  // ------------------------------------------------------------ statements
  // A statement at `level`; the NEWLINE ending it is consumed.
  Statement statement(int level) {
    Nest nest(depth_);
    switch (kind()) {
      case Tok::kw_if: if_statement(level); return {};
      case Tok::kw_while: while_statement(level); return {};
      case Tok::kw_for: for_statement(level, false); return {};
      case Tok::kw_try: try_statement(level); return {};
      case Tok::kw_with: with_statement(level); return {};
      // A leading '@' can only start decorators, and decorators only come before def or class, so
      // it goes to definition().
      case Tok::kw_def: case Tok::kw_class: case Tok::at: return definition(level);
      case Tok::kw_async:
        switch (peek()) {
          case Tok::kw_def: return definition(level);
          // The 'async' is skipped here; for_statement and with_statement then skip 'for' or
          // 'with' themselves.
          case Tok::kw_for: advance(); for_statement(level, true); return {};
          case Tok::kw_with: advance(); with_statement(level); return {};
          default: fail();
        }
        break;
      case Tok::name:
        // 'match' is a soft keyword: "match = 1" or "match(x)" remains an ordinary statement.
        if (is_name("match") && match_statement_ahead()) {
          match_statement(level);
          return {};
        }
        break;
      default: break;
    }
    return simple_statements();
  }

  Statement simple_statements() {
    // Only the first statement's kind is returned, so in '"doc"; x = 1' the string still counts as
    // the docstring.
    Statement first = simple_statement();
    while (accept(Tok::semi)) {
      // A trailing semicolon before the newline is allowed.
      if (kind() == Tok::newline) break;
      simple_statement();
    }
    expect(Tok::newline);
    return first;
  }

  bool end_of_simple() const { return kind() == Tok::semi || kind() == Tok::newline; }

  Statement simple_statement() {
    switch (kind()) {
      case Tok::kw_pass: case Tok::kw_break: case Tok::kw_continue: advance(); return {};
      case Tok::kw_return:
        advance();
        if (!end_of_simple()) star_expressions();
        return {};
      case Tok::kw_raise:
        advance();
        if (!end_of_simple()) {
          expression();
          if (accept(Tok::kw_from)) expression();
        }
        return {};
      case Tok::kw_global: case Tok::kw_nonlocal:
        advance();
        do expect(Tok::name); while (accept(Tok::comma));
        return {};
      case Tok::kw_del: {
        advance();
        const Expr e = star_expressions();
        // "del a, b[0]" passes. A starred item or a call such as "del f()" has no del_target and
        // fails.
        if (!e.del_target) fail();
        return {};
      }
      case Tok::kw_assert:
        advance();
        expression();
        if (accept(Tok::comma)) expression();
        return {};
      case Tok::kw_import: import_statement(); return {};
      case Tok::kw_from: from_import_statement(); return {};
      case Tok::name:
        // "type X = int" is an alias; "type(x)" has '(' after the name and is read as an
        // expression.
        if (is_name("type") && peek() == Tok::name) {
          type_alias();
          return {};
        }
        break;
      default: break;
    }
    // The start of a possible expression statement, saved so a docstring can be re-read from its
    // tokens.
    const std::uint32_t first = static_cast<std::uint32_t>(i_);
    Expr e = kind() == Tok::kw_yield ? yield_expression() : star_expressions();
    // In "a = b = c", each expression before an '=' must be a target; the last one is the value
    // and is not checked.
    if (kind() == Tok::equal) {
      while (accept(Tok::equal)) {
        if (!e.target) fail();
        e = kind() == Tok::kw_yield ? yield_expression() : star_expressions();
      }
    } else if (is_augassign(kind())) {
      // Augmented and annotated assignment need a single name, attribute or subscript: "a, b += 1"
      // and "x := 1 += 2" fail.
      if (!single_target(e)) fail();
      advance();
      if (kind() == Tok::kw_yield) {
        yield_expression();
      } else {
        star_expressions();
      }
    } else if (kind() == Tok::colon) {
      if (!single_target(e)) fail();
      advance();
      expression();
      if (accept(Tok::equal)) {
        if (kind() == Tok::kw_yield) {
          yield_expression();
        } else {
          star_expressions();
        }
      }
    } else {
      // Only a statement with no assignment reaches here; the range [first, i_) covers its tokens.
      return Statement{Statement::expression, first, static_cast<std::uint32_t>(i_)};
    }
    return {};
  }

  static bool single_target(const Expr& e) {
    return (e.shape == Shape::name || e.shape == Shape::attribute || e.shape == Shape::subscript) && !e.walrus;
  }

  void type_alias() {
    advance();  // type
    expect(Tok::name);
    if (kind() == Tok::lsqb) type_parameters();
    expect(Tok::equal);
    expression();
  }

  // dotted_name: NAME ('.' NAME)*, read as Python reads it.
  std::string dotted_name() {
    expect(Tok::name);
    // Reads the text of the NAME that expect() has just consumed; the same pattern recurs below.
    std::string name(text(i_ - 1));
    while (accept(Tok::dot)) {
      expect(Tok::name);
      name += '.';
      name += text(i_ - 1);
    }
    return name;
  }

  void import_statement() {
    Import imp;
    // The import's line is that of its 'import' or 'from' keyword.
    imp.line = static_cast<int>(t_[i_].line);
    advance();
    do {
      ImportedName n;
      n.name = dotted_name();
      if (accept(Tok::kw_as)) {
        expect(Tok::name);
        n.alias = std::string(text(i_ - 1));
      }
      imp.names.push_back(std::move(n));
    } while (accept(Tok::comma));
    out_.imports.push_back(std::move(imp));
  }

  void from_import_statement() {
    Import imp;
    imp.from_import = true;
    imp.line = static_cast<int>(t_[i_].line);
    advance();
    for (;;) {
      if (accept(Tok::dot)) {
        imp.relative_level += 1;
      } else if (accept(Tok::ellipsis)) {
        // The tokenizer reads '...' as a single ellipsis token, so it adds three levels: "from ...
        // import x" has level 3.
        imp.relative_level += 3;
      } else {
        break;
      }
    }
    if (kind() == Tok::name) {
      imp.module = dotted_name();
    } else if (imp.relative_level == 0) {
      fail();
    }
    expect(Tok::kw_import);
    if (accept(Tok::star)) {
      // A star import is recorded as the single name "*" with no alias.
      imp.names.push_back({"*", ""});
    } else {
      const bool parens = accept(Tok::lpar);
      for (;;) {
        expect(Tok::name);
        ImportedName n{std::string(text(i_ - 1)), ""};
        if (accept(Tok::kw_as)) {
          expect(Tok::name);
          n.alias = std::string(text(i_ - 1));
        }
        imp.names.push_back(std::move(n));
        if (!accept(Tok::comma)) break;
        // A trailing comma is accepted only inside parentheses; "from a import b," fails at the
        // next expect(name).
        if (parens && kind() == Tok::rpar) break;
      }
      if (parens) expect(Tok::rpar);
    }
    out_.imports.push_back(std::move(imp));
  }

  // ':' then an indented block or simple statements on the same line.
  // `body` (may be null) collects what a definition needs of its body.
  struct Body {
    Statement first;
    int direct_methods = 0;
  };
  // In a one-line body such as "def f(): pass", direct_methods stays 0, because simple statements
  // cannot contain a def.
  void block(int level, Body* body = nullptr) {
    expect(Tok::colon);
    if (!accept(Tok::newline)) {
      const Statement s = simple_statements();
      if (body) body->first = s;
      return;
    }
    expect(Tok::indent);
    bool first = true;
    // The indented body ends at the matching DEDENT token from the tokenizer; each statement
    // inside is read at the same level.
    while (!accept(Tok::dedent)) {
      const Statement s = statement(level);
      if (body) {
        if (first) body->first = s;
        if (s.kind == Statement::function) ++body->direct_methods;
      }
      first = false;
    }
  }

  void if_statement(int level) {
    advance();
    count(&BranchCounts::if_statements);
    named_expression();
    block(level + 1);
    // Each elif is treated as nested one deeper, so a def under the second elif of a top-level if
    // gets level 4 instead of 3.
    int depth = level;
    while (kind() == Tok::kw_elif) {
      advance();
      ++depth;  // an elif is an if inside the previous one's else
      count(&BranchCounts::if_statements);
      named_expression();
      block(depth + 1);
    }
    if (accept(Tok::kw_else)) block(depth + 1);
  }

  void while_statement(int level) {
    advance();
    count(&BranchCounts::while_loops);
    named_expression();
    block(level + 1);
    if (accept(Tok::kw_else)) block(level + 1);
  }

  void for_statement(int level, bool is_async) {
    advance();
    // Async for is counted separately, and function_complexity ignores it.
    count(is_async ? &BranchCounts::async_for_loops : &BranchCounts::for_loops);
    star_targets();
    expect(Tok::kw_in);
    star_expressions();
    block(level + 1);
    if (accept(Tok::kw_else)) block(level + 1);
  }

  void try_statement(int level) {
    advance();
    block(level + 1);
    // A try with only finally still counts as a try statement, but has no except clauses.
    if (accept(Tok::kw_finally)) {
      count(&BranchCounts::try_statements);
      block(level + 1);
      return;
    }
    if (kind() != Tok::kw_except) fail();
    const bool star = peek() == Tok::star;
    count(star ? &BranchCounts::try_star_statements : &BranchCounts::try_statements);
    while (kind() == Tok::kw_except) {
      advance();
      if (accept(Tok::star) != star) fail();
      count(&BranchCounts::except_clauses);
      // Only a plain except may omit the exception expression; except* always parses one.
      if (kind() != Tok::colon || star) {
        expression();
        if (accept(Tok::kw_as)) expect(Tok::name);
      }
      // Handlers sit at level + 2, because in the tree each handler is a node under the try
      // statement.
      block(level + 2);  // the handler is a node of its own
    }
    if (accept(Tok::kw_else)) block(level + 1);
    if (accept(Tok::kw_finally)) block(level + 1);
  }

  void with_statement(int level) {
    advance();
    count(&BranchCounts::with_statements);
    if (kind() == Tok::lpar && parenthesized_with_items()) {
      advance();
      for (;;) {
        with_item();
        if (!accept(Tok::comma)) break;
        if (kind() == Tok::rpar) break;
      }
      expect(Tok::rpar);
    } else {
      do with_item(); while (accept(Tok::comma));
    }
    block(level + 1);
  }

  // `with (` opens a list of items when the parentheses are followed by ':'
  // and hold an `as` of their own; else they belong to an expression.
  bool parenthesized_with_items() const {
    // Scans ahead without consuming tokens. "with (open(a) as f, open(b) as g):" has an 'as' at
    // depth 1 and the ')' is followed by ':', so it is read as an item list; "with (a, b):" has no
    // 'as' and is read as a tuple expression.
    int depth = 0;
    bool has_as = false;
    for (std::size_t j = i_; j < count_; ++j) {
      const Tok k = t_[j].kind;
      if (k == Tok::lpar || k == Tok::lsqb || k == Tok::lbrace) {
        ++depth;
      } else if (k == Tok::rpar || k == Tok::rsqb || k == Tok::rbrace) {
        // The scan ends at the bracket that closes the outermost parenthesis.
        if (--depth == 0) return has_as && j + 1 < count_ && t_[j + 1].kind == Tok::colon;
      } else if (k == Tok::kw_as && depth == 1) {
        has_as = true;
      } else if (k == Tok::newline || k == Tok::end) {
        return false;
      }
    }
    return false;
  }

  void with_item() {
    expression();
    if (accept(Tok::kw_as)) star_target();
  }

  // A definition, its decorators first.
  Statement definition(int level) {
    // The slot is reserved before the body is read, so a nested definition comes after its parent
    // and can record the parent's index. Indexes are used instead of references because nested
    // emplace_back calls may reallocate the vector.
    const int index = static_cast<int>(out_.definitions.size());
    out_.definitions.emplace_back();
    out_.definitions[index].level = level;
    out_.definitions[index].parent = scope_;
    const int parent = scope_;
    // scope_ is set before the decorators are read, so and/or operators inside the decorators
    // count toward this definition.
    scope_ = index;
    std::vector<Decorator> decorators;
    while (kind() == Tok::at) {
      advance();
      decorators.push_back(decorator());
      expect(Tok::newline);
    }
    Statement result;
    DefinitionKind dkind;
    // line_start is the line of def/async/class, after any decorators.
    const int line = static_cast<int>(t_[i_].line);
    if (accept(Tok::kw_async)) {
      if (kind() != Tok::kw_def) fail();
      dkind = DefinitionKind::async_function;
      result.kind = Statement::async_function;
    } else if (kind() == Tok::kw_def) {
      dkind = DefinitionKind::function;
      result.kind = Statement::function;
    } else if (kind() == Tok::kw_class) {
      dkind = DefinitionKind::class_definition;
      result.kind = Statement::class_def;
    } else {
      fail();
    }
    advance();
    expect(Tok::name);
    std::string name(text(i_ - 1));
    if (kind() == Tok::lsqb) type_parameters();
    std::vector<std::string> positional;
    if (dkind == DefinitionKind::class_definition) {
      // Class bases are parsed as call arguments, but a generator argument is not allowed.
      if (accept(Tok::lpar)) arguments(false);
    } else {
      expect(Tok::lpar);
      parameters(Tok::rpar, true, &positional);
      expect(Tok::rpar);
      if (accept(Tok::rarrow)) expression();
    }
    Body body;
    block(level + 1, &body);

    // The reference is taken again here because nested definitions may have grown the vector.
    Definition& d = out_.definitions[index];
    d.kind = dkind;
    d.name = std::move(name);
    d.line_start = line;
    d.line_end = last_line();
    d.positional_args = std::move(positional);
    d.decorators = std::move(decorators);
    d.direct_methods = body.direct_methods;
    // A docstring is read only when the body's first statement is an expression statement;
    // anything else leaves it empty.
    if (body.first.kind == Statement::expression) d.docstring = docstring(body.first.first, body.first.last);
    scope_ = parent;
    // A child's counts are complete by now and are added to the parent, so a function's score
    // includes the branches of the functions nested inside it.
    if (parent >= 0) {
      BranchCounts& p = out_.definitions[parent].branches;
      const BranchCounts& c = out_.definitions[index].branches;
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
    return result;
  }

  // Last line of the last token before the current position that is not a
  // NEWLINE, INDENT or DEDENT (a string may span lines).
  int last_line() const {
    std::size_t j = i_;
    while (j > 0) {
      --j;
      const Tok k = t_[j].kind;
      if (k == Tok::newline || k == Tok::indent || k == Tok::dedent) continue;
      int line = static_cast<int>(t_[j].line);
      if (k == Tok::string) {
        for (std::uint32_t b = t_[j].begin; b < t_[j].end; ++b) line += src_[b] == '\n' ? 1 : 0;
      }
      return line;
    }
    return 1;
  }

  // The value of an expression statement made only of plain string literals,
  // possibly in parentheses.
  std::optional<std::string> docstring(std::uint32_t first, std::uint32_t last) const {
    // Parentheses are stripped from both ends, so ("a" "b") gives "ab". An empty range, or one
    // made only of parentheses, gives no docstring.
    std::size_t b = first, e = last;
    while (b < e && t_[b].kind == Tok::lpar) ++b;
    while (e > b && t_[e - 1].kind == Tok::rpar) --e;
    if (b >= e) return std::nullopt;
    std::string value;
    for (std::size_t j = b; j < e; ++j) {
      // Bytes literals and f-strings are not docstrings; one such piece rejects the whole
      // statement.
      if (t_[j].kind != Tok::string || (t_[j].flags & kStrBytes)) return std::nullopt;
      const StringLiteral lit = decode_string_literal(text(j));
      if (lit.kind != LiteralKind::text) return std::nullopt;
      value += lit.value;
    }
    return value;
  }

  Decorator decorator() {
    const std::size_t b = i_;
    const Expr e = named_expression();
    // Parentheses around the whole expression do not change its form: a name
    // is then the only name token, an attribute's name the last token
    // before the closing parentheses.
    Decorator d;
    // A named expression, a call or any other shape keeps the Decorator's default form and an
    // empty name.
    if (e.walrus) return d;
    if (e.shape == Shape::name) {
      std::size_t j = b;
      while (t_[j].kind != Tok::name) ++j;
      d.form = DecoratorForm::name;
      d.name = std::string(text(j));
    } else if (e.shape == Shape::attribute) {
      // Working backwards past closing parentheses, "@(a.b)" gives "b".
      std::size_t j = i_ - 1;
      while (t_[j].kind == Tok::rpar) --j;
      d.form = DecoratorForm::attribute;
      d.name = std::string(text(j));
    }
    return d;
  }

  // Parameters of a def (annotations allowed) or a lambda, up to `close`.
  // `positional` receives the ordinary positional parameters.
  void parameters(Tok close, bool annotations, std::vector<std::string>* positional) {
    bool any = false, slash = false, star = false, bare_star = false, kwargs = false, defaults = false;
    int after_star = 0;
    while (kind() != close) {
      if (kwargs) fail();
      if (accept(Tok::slash)) {
        // '/' must follow at least one parameter and must come before any '*'.
        if (slash || star || !any) fail();
        slash = true;
        // In "def f(a, /, b)" the recorded list becomes just ["b"].
        if (positional) positional->clear();  // those were positional-only
      } else if (accept(Tok::star)) {
        if (star) fail();
        star = true;
        if (accept(Tok::name)) {
          // An annotation on *args may itself be starred, as in "*args: *Ts".
          if (annotations && accept(Tok::colon)) star_expression();
        } else {
          bare_star = true;
        }
      } else if (accept(Tok::doublestar)) {
        expect(Tok::name);
        if (annotations && accept(Tok::colon)) expression();
        kwargs = true;
      } else {
        expect(Tok::name);
        const std::size_t name = i_ - 1;
        if (annotations && accept(Tok::colon)) expression();
        const bool has_default = accept(Tok::equal);
        if (has_default) expression();
        // Keyword-only parameters after '*' are checked for their count but are never recorded as
        // positional.
        if (star) {
          ++after_star;
        } else {
          if (has_default) {
            defaults = true;
          } else if (defaults) {
            fail();  // a parameter without a default after one with a default
          }
          if (positional) positional->emplace_back(text(name));
        }
        any = true;
      }
      if (!accept(Tok::comma)) break;
    }
    if (kind() != close) fail();
    // A bare '*' must have at least one keyword-only parameter after it: "def f(*):" fails.
    if (bare_star && after_star == 0) fail();
  }

  void type_parameters() {
    expect(Tok::lsqb);
    do {
      // Allows a trailing comma, as in "[T, U,]".
      if (kind() == Tok::rsqb) break;
      if (accept(Tok::star)) {
        expect(Tok::name);
        if (accept(Tok::equal)) star_expression();
      } else if (accept(Tok::doublestar)) {
        expect(Tok::name);
        if (accept(Tok::equal)) expression();
      } else {
        expect(Tok::name);
        if (accept(Tok::colon)) expression();
        if (accept(Tok::equal)) expression();
      }
    } while (accept(Tok::comma));
    // If the token just before is '[', no parameter was read, so "[]" fails.
    if (t_[i_ - 1].kind == Tok::lsqb) fail();  // empty list
    expect(Tok::rsqb);
  }

  // ------------------------------------------------------------ match
  // A statement starting with the name `match` is a match statement when its
  // logical line ends with ':' (no other statement can).
  bool match_statement_ahead() const {
    // Quick rejections such as "match = 1", "match.x" or "match, y = p" keep these as ordinary
    // statements without scanning the whole line.
    const Tok next = peek();
    if (next == Tok::newline || next == Tok::equal || next == Tok::dot || next == Tok::colon ||
        next == Tok::comma || next == Tok::semi || next == Tok::rpar || is_augassign(next)) {
      return false;
    }
    for (std::size_t j = i_ + 1; j < count_; ++j) {
      // The decision rests only on whether the logical line ends with ':'.
      if (t_[j].kind == Tok::newline || t_[j].kind == Tok::end) return t_[j - 1].kind == Tok::colon;
    }
    return false;
  }

  void match_statement(int level) {
    advance();  // match
    const Expr first = star_named_expression();
    if (accept(Tok::comma)) {
      while (kind() != Tok::colon) {
        star_named_expression();
        if (!accept(Tok::comma)) break;
      }
    } else if (first.shape == Shape::starred) {
      // "match *a:" fails, while "match *a, b:" is accepted as a tuple subject.
      fail();
    }
    expect(Tok::colon);
    expect(Tok::newline);
    expect(Tok::indent);
    do {
      // The block must contain at least one statement, and every statement in it must begin with
      // 'case'.
      if (!is_name("case")) fail();
      advance();
      patterns();
      if (accept(Tok::kw_if)) named_expression();
      // Case bodies sit at level + 2, one deeper than the match statement's own block would be.
      block(level + 2);  // the case is a node of its own
    } while (!accept(Tok::dedent));
  }

  void patterns() {
    const bool star = maybe_star_pattern();
    if (accept(Tok::comma)) {
      while (kind() != Tok::colon && kind() != Tok::kw_if) {
        maybe_star_pattern();
        if (!accept(Tok::comma)) break;
      }
    } else if (star) {
      // A lone star pattern is refused at the top level: "case *a:" fails, while "case *a, b:" is
      // accepted.
      fail();
    }
  }

  // Returns true for a star pattern.
  bool maybe_star_pattern() {
    if (accept(Tok::star)) {
      expect(Tok::name);
      return true;
    }
    pattern();
    return false;
  }

  void pattern() {
    Nest nest(depth_);
    closed_pattern();
    while (accept(Tok::vbar)) closed_pattern();
    if (accept(Tok::kw_as)) {
      expect(Tok::name);
      // "case x as _:" fails because '_' cannot be captured with as.
      if (text(i_ - 1) == "_") fail();
    }
  }

  // A number, signed, possibly a complex literal; returns false when there
  // is no number.
  bool number_pattern() {
    const bool negative = accept(Tok::minus);
    if (kind() != Tok::number) {
      if (negative) fail();
      return false;
    }
    // OR-ing in 0x20 lower-cases an ASCII letter, so both "2j" and "2J" count as imaginary.
    const bool imaginary = (text(i_).back() | 0x20) == 'j';
    advance();
    if (kind() == Tok::plus || kind() == Tok::minus) {
      // A complex literal must be real plus or minus imaginary: "1+2j" is accepted, while "1j+2"
      // and "1+2" fail.
      if (imaginary) fail();  // real number required
      advance();
      if (kind() != Tok::number || (text(i_).back() | 0x20) != 'j') fail();
      advance();
    }
    return true;
  }

  void dotted_value() {
    while (accept(Tok::dot)) expect(Tok::name);
  }

  void closed_pattern() {
    if (number_pattern()) return;
    switch (kind()) {
      case Tok::string: case Tok::fstring_start: strings(); return;
      case Tok::kw_none: case Tok::kw_true: case Tok::kw_false: advance(); return;
      case Tok::name:
        // This covers captures, dotted value patterns such as Color.RED, and class patterns such
        // as Point(x=1).
        advance();
        dotted_value();
        if (accept(Tok::lpar)) class_pattern_arguments();
        return;
      case Tok::lpar: {
        advance();
        // "case ():" matches an empty sequence.
        if (accept(Tok::rpar)) return;
        const bool star = maybe_star_pattern();
        if (accept(Tok::comma)) {
          while (kind() != Tok::rpar) {
            maybe_star_pattern();
            if (!accept(Tok::comma)) break;
          }
        } else if (star) {
          // "(*a)" fails, since a parenthesized group holding only a star pattern is not a
          // sequence.
          fail();
        }
        expect(Tok::rpar);
        return;
      }
      case Tok::lsqb:
        advance();
        while (kind() != Tok::rsqb) {
          maybe_star_pattern();
          if (!accept(Tok::comma)) break;
        }
        expect(Tok::rsqb);
        return;
      case Tok::lbrace:
        advance();
        while (kind() != Tok::rbrace) {
          if (accept(Tok::doublestar)) {
            expect(Tok::name);
            // "**rest" must be the last entry; only a trailing comma may follow it, and "**_"
            // fails.
            if (text(i_ - 1) == "_") fail();
            accept(Tok::comma);
            break;
          }
          if (!number_pattern()) {
            if (kind() == Tok::string || kind() == Tok::fstring_start) {
              strings();
            } else if (kind() == Tok::kw_none || kind() == Tok::kw_true || kind() == Tok::kw_false) {
              advance();
            } else {
              expect(Tok::name);
              // A bare name cannot be a mapping key: "{x: 1}" fails, while "{C.x: 1}" is accepted.
              if (kind() != Tok::dot) fail();
              dotted_value();
            }
          }
          expect(Tok::colon);
          pattern();
          if (!accept(Tok::comma)) break;
        }
        expect(Tok::rbrace);
        return;
      default: fail();
    }
  }

  void class_pattern_arguments() {
    bool keywords = false;
    while (kind() != Tok::rpar) {
      // "x=pat" is a keyword pattern; once one appears, a positional pattern after it fails.
      if (kind() == Tok::name && peek() == Tok::equal) {
        advance(), advance();
        keywords = true;
      } else if (keywords) {
        fail();  // positional patterns after keyword patterns
      }
      pattern();
      if (!accept(Tok::comma)) break;
    }
    expect(Tok::rpar);
  }

  // ------------------------------------------------------------ targets
  void star_targets() {
    for (;;) {
      star_target();
      if (!accept(Tok::comma)) return;
      // Allows a trailing comma before 'in' or '=', as in "for a, in b".
      if (kind() == Tok::kw_in || kind() == Tok::equal) return;
    }
  }

  void star_target() {
    if (accept(Tok::star)) {
      // "* *a" (two single stars) fails; the tokenizer reads "**" as doublestar, which primary()
      // then rejects.
      if (kind() == Tok::star) fail();
    }
    // Parenthesized tuples and lists count as targets only when all their items are targets.
    if (!primary().target) fail();
  }

  // ------------------------------------------------------------ expressions
  Expr yield_expression() {
    advance();  // yield
    if (accept(Tok::kw_from)) {
      expression();
    } else if (starts_expression(kind()) || kind() == Tok::star) {
      star_expressions();
    }
    return {};
  }

  // star_expression (',' star_expression)* [','] — a tuple when there is a comma.
  Expr star_expressions() {
    const Expr first = star_expression();
    if (kind() != Tok::comma) return first;
    // A starred item can be assigned to, but not deleted.
    bool target = first.target, del = first.del_target && first.shape != Shape::starred;
    while (accept(Tok::comma)) {
      // Allows a trailing comma, as in "x = 1,", and still forms a tuple.
      if (!starts_expression(kind()) && kind() != Tok::star) break;
      const Expr e = star_expression();
      target = target && e.target;
      del = del && e.del_target && e.shape != Shape::starred;
    }
    return Expr{Shape::tuple, target, del, false, false};
  }

  static bool starts_expression(Tok k) {
    switch (k) {
      case Tok::name: case Tok::number: case Tok::string: case Tok::fstring_start: case Tok::kw_false:
      case Tok::kw_none: case Tok::kw_true: case Tok::kw_await: case Tok::kw_lambda: case Tok::kw_not:
      case Tok::lpar: case Tok::lsqb: case Tok::lbrace: case Tok::plus: case Tok::minus: case Tok::tilde:
      case Tok::ellipsis:
        return true;
      default: return false;
    }
  }

  Expr star_expression() {
    if (accept(Tok::star)) {
      const Expr e = binary(1);
      // "*a" is a target when its operand is a target; a doubly starred operand is not.
      return Expr{Shape::starred, e.target && e.shape != Shape::starred, false, false, false};
    }
    return expression();
  }

  Expr star_named_expression() {
    if (accept(Tok::star)) {
      const Expr e = binary(1);
      return Expr{Shape::starred, e.target, false, false, false};
    }
    return named_expression();
  }

  Expr named_expression() {
    // Only "NAME :=" starts a named expression, and the result is never a target.
    if (kind() == Tok::name && peek() == Tok::colonequal) {
      advance(), advance();
      expression();
      Expr e;
      e.walrus = true;
      return e;
    }
    return expression();
  }

  Expr expression() {
    Nest nest(depth_);
    // Lambda parameters have no annotations and end at ':'; their names are not recorded.
    if (kind() == Tok::kw_lambda) {
      advance();
      parameters(Tok::colon, false, nullptr);
      expect(Tok::colon);
      expression();
      return {};
    }
    Expr e = disjunction();
    if (accept(Tok::kw_if)) {
      disjunction();
      expect(Tok::kw_else);
      expression();
      return {};
    }
    return e;
  }

  Expr disjunction() {
    Expr e = conjunction();
    while (accept(Tok::kw_or)) {
      count(&BranchCounts::boolean_operators);
      conjunction();
      // Every and/or operand is counted on the innermost definition, and the result is no longer a
      // target.
      e = Expr{};
    }
    return e;
  }

  Expr conjunction() {
    Expr e = inversion();
    while (accept(Tok::kw_and)) {
      count(&BranchCounts::boolean_operators);
      inversion();
      e = Expr{};
    }
    return e;
  }

  Expr inversion() {
    bool negated = false;
    while (accept(Tok::kw_not)) negated = true;
    Expr e = comparison();
    return negated ? Expr{} : e;
  }

  Expr comparison() {
    Expr e = binary(1);
    for (;;) {
      switch (kind()) {
        case Tok::eqequal: case Tok::notequal: case Tok::less: case Tok::lessequal: case Tok::greater:
        case Tok::greaterequal: case Tok::kw_in:
          advance();
          break;
        case Tok::kw_not:
          // A 'not' that is not followed by 'in' ends the comparison and is left for the caller.
          if (peek() != Tok::kw_in) return e;
          advance(), advance();
          break;
        case Tok::kw_is:
          advance();
          accept(Tok::kw_not);
          break;
        default: return e;
      }
      binary(1);
      e = Expr{};
    }
  }

  // Binary operators by precedence climbing: the recursion depth is bounded
  // by the number of precedence levels, not by the length of a chain.
  Expr binary(int min_precedence) {
    Expr e = factor();
    for (;;) {
      const int p = binary_precedence(kind());
      // For "a - b - c", the inner binary(6) reads only b and then returns at the second '-' (5 <
      // 6), so this loop joins the terms from the left.
      if (p == 0 || p < min_precedence) return e;
      advance();
      binary(p + 1);
      e = Expr{};
    }
  }

  Expr factor() {
    bool unary = false;
    while (kind() == Tok::plus || kind() == Tok::minus || kind() == Tok::tilde) {
      advance();
      unary = true;
    }
    Expr e = kind() == Tok::kw_await ? (advance(), primary(), Expr{}) : primary();
    // '**' groups to the right through factor(), so a chain like 2**2**2 grows the recursion,
    // which the Nest bounds.
    if (kind() == Tok::doublestar) {
      Nest nest(depth_);
      advance();
      factor();
      e = Expr{};
    }
    return unary ? Expr{} : e;
  }

  Expr primary() {
    Expr e = atom();
    for (;;) {
      switch (kind()) {
        case Tok::dot:
          advance();
          expect(Tok::name);
          // Postfix operators chain, and only the last one decides the shape: "f().x = 1" is a
          // valid target, while "a.f() = 1" is not.
          e = simple(Shape::attribute);
          break;
        case Tok::lpar:
          advance();
          arguments(true);
          e = Expr{Shape::call, false, false, false, false};
          break;
        case Tok::lsqb:
          advance();
          slices();
          e = simple(Shape::subscript);
          break;
        default: return e;
      }
    }
  }

  // After '(' of a call (or of class bases): arguments and the ')'.
  void arguments(bool generator_allowed) {
    bool keywords = false, double_star = false, first = true;
    while (kind() != Tok::rpar) {
      if (accept(Tok::star)) {
        // A single-starred argument may not follow a double-starred one.
        if (double_star) fail();
        expression();
      } else if (accept(Tok::doublestar)) {
        expression();
        double_star = true;
      } else if (kind() == Tok::name && peek() == Tok::equal) {
        advance(), advance();
        expression();
        keywords = true;
      } else {
        // Positional arguments may not follow keyword or '**' arguments: "f(a=1, b)" fails.
        if (keywords || double_star) fail();  // positional after keyword arguments
        named_expression();
        if (kind() == Tok::kw_for || kind() == Tok::kw_async) {
          // A generator must be the only argument of a call: "f(x for x in y, 1)" fails at the
          // ')', and class bases never take one.
          if (!first || !generator_allowed) fail();
          comprehension_clauses();
          break;  // a generator argument stands alone
        }
      }
      first = false;
      if (!accept(Tok::comma)) break;
    }
    expect(Tok::rpar);
  }

  // After '[' of a subscript: slices and the ']'.
  void slices() {
    // An empty subscript "a[]" fails.
    if (kind() == Tok::rsqb) fail();
    while (kind() != Tok::rsqb) {
      if (accept(Tok::star)) {
        binary(1);
      } else {
        bool walrus = false;
        if (kind() != Tok::colon) walrus = named_expression().walrus;
        if (accept(Tok::colon)) {
          // "a[x := 1 : 2]" fails, because a named expression cannot start a slice.
          if (walrus) fail();
          if (kind() != Tok::colon && kind() != Tok::rsqb && kind() != Tok::comma) expression();
          if (accept(Tok::colon) && kind() != Tok::rsqb && kind() != Tok::comma) expression();
        }
      }
      if (!accept(Tok::comma)) break;
    }
    expect(Tok::rsqb);
  }

  void comprehension_clauses() {
    while (kind() == Tok::kw_for || (kind() == Tok::kw_async && peek() == Tok::kw_for)) {
      if (kind() == Tok::kw_async) advance();
      advance();
      star_targets();
      expect(Tok::kw_in);
      // Iterables and if-conditions are disjunctions, so a conditional expression there needs
      // parentheses.
      disjunction();
      while (accept(Tok::kw_if)) disjunction();
    }
  }

  bool comprehension_ahead() const {
    return kind() == Tok::kw_for || (kind() == Tok::kw_async && peek() == Tok::kw_for);
  }

  Expr atom() {
    switch (kind()) {
      case Tok::name: advance(); return simple(Shape::name);
      case Tok::number: case Tok::kw_true: case Tok::kw_false: case Tok::kw_none: case Tok::ellipsis:
        advance();
        return {};
      case Tok::string: case Tok::fstring_start: strings(); return {};
      case Tok::lpar: return parenthesized();
      case Tok::lsqb: return list_display();
      case Tok::lbrace: dict_or_set(); return {};
      default: fail();
    }
  }

  Expr parenthesized() {
    advance();
    // "()" is an empty tuple, and it is a valid target for both assignment and del.
    if (accept(Tok::rpar)) return Expr{Shape::tuple, true, true, true, false};
    if (kind() == Tok::kw_yield) {
      yield_expression();
      expect(Tok::rpar);
      return {};
    }
    Expr first = star_named_expression();
    if (comprehension_ahead()) {
      if (first.shape == Shape::starred) fail();
      comprehension_clauses();
      expect(Tok::rpar);
      return {};
    }
    // A single parenthesized item keeps its shape, so "(a) = 1" is accepted. The walrus flag is
    // cleared because a parenthesized named expression is ordinary, and parens is set so that
    // f-strings accept a parenthesized lambda.
    if (accept(Tok::rpar)) {
      if (first.shape == Shape::starred) fail();
      first.parens = true;
      first.walrus = false;
      return first;
    }
    bool target = first.target, del = first.del_target;
    while (accept(Tok::comma)) {
      if (kind() == Tok::rpar) break;
      const Expr e = star_named_expression();
      target = target && e.target;
      del = del && e.del_target;
    }
    expect(Tok::rpar);
    return Expr{Shape::tuple, target, del, true, false};
  }

  Expr list_display() {
    advance();
    if (accept(Tok::rsqb)) return Expr{Shape::list, true, true, false, false};
    const Expr first = star_named_expression();
    if (comprehension_ahead()) {
      if (first.shape == Shape::starred) fail();
      comprehension_clauses();
      expect(Tok::rsqb);
      return {};
    }
    bool target = first.target, del = first.del_target;
    while (accept(Tok::comma)) {
      if (kind() == Tok::rsqb) break;
      const Expr e = star_named_expression();
      target = target && e.target;
      del = del && e.del_target;
    }
    expect(Tok::rsqb);
    return Expr{Shape::list, target, del, false, false};
  }

  void dict_or_set() {
    advance();
    // "{}" is an empty dict.
    if (accept(Tok::rbrace)) return;
    bool dict;
    if (accept(Tok::doublestar)) {
      binary(1);
      dict = true;
      // "{**a for ...}" fails: dict unpacking cannot start a comprehension.
      if (comprehension_ahead()) fail();
    } else {
      const Expr first = star_named_expression();
      // The first item decides: a ':' after it makes a dict, otherwise the braces hold a set.
      dict = kind() == Tok::colon;
      if (dict) {
        // "{*a: 1}" and "{x := 1: 2}" fail as dict keys.
        if (first.shape == Shape::starred || first.walrus) fail();
        advance();
        expression();
      }
      if (comprehension_ahead()) {
        if (first.shape == Shape::starred) fail();
        comprehension_clauses();
        expect(Tok::rbrace);
        return;
      }
    }
    while (accept(Tok::comma)) {
      if (kind() == Tok::rbrace) break;
      if (dict) {
        if (accept(Tok::doublestar)) {
          binary(1);
        } else {
          expression();
          expect(Tok::colon);
          expression();
        }
      } else {
        star_named_expression();
      }
    }
    expect(Tok::rbrace);
  }

  // Adjacent string literals and f-strings; bytes do not mix with text.
  void strings() {
    bool bytes = false, text = false;
    for (;;) {
      if (kind() == Tok::string) {
        ((t_[i_].flags & kStrBytes) ? bytes : text) = true;
        advance();
      } else if (kind() == Tok::fstring_start) {
        text = true;
        fstring();
      } else {
        break;
      }
    }
    // "b'a' 'b'" fails, since bytes and text cannot be joined; an f-string always counts as text.
    if (bytes && text) fail();
  }

  void fstring() {
    Nest nest(depth_);
    // The tokenizer supplies the replacement fields as brace-delimited tokens between the fstring
    // start and end tokens.
    advance();  // start
    while (kind() == Tok::lbrace) replacement_field();
    expect(Tok::fstring_end);
  }

  void replacement_field() {
    advance();  // {
    if (kind() == Tok::kw_yield) {
      yield_expression();
    } else {
      const std::size_t start = i_;
      const Expr e = star_expressions();
      // A lambda must be parenthesized: its ':' starts the format spec.
      if (t_[start].kind == Tok::kw_lambda && !e.parens) fail();
    }
    // The optional '=' of a self-documenting field such as "{x=}".
    accept(Tok::equal);
    if (accept(Tok::exclamation)) {
      // The conversion must directly follow '!': "{x!r}" passes, while "{x! r}" and "{x!z}" fail.
      if (kind() != Tok::name || t_[i_].begin != t_[i_ - 1].end) fail();
      const std::string_view conv = text(i_);
      if (conv != "s" && conv != "r" && conv != "a") fail();
      advance();
    }
    // A format spec may contain further nested fields, as in "{x:{width}}".
    if (accept(Tok::colon)) {
      while (kind() == Tok::lbrace) replacement_field();
    }
    expect(Tok::rbrace);
  }

  std::string_view src_;
  const Token* t_;
  std::size_t count_;
  std::size_t i_ = 0;
  ParsedModule& out_;
  int scope_ = -1;  // innermost definition being read
  // The current nesting count, raised and lowered by each Nest guard.
  int depth_ = 0;
};

}  // namespace

// Returns false when the token stream does not end with an end token, or on any syntax error; out
// may already hold partial imports and definitions in that case.
bool recognize(std::string_view source, const std::vector<Token>& tokens, ParsedModule& out) {
  if (tokens.empty() || tokens.back().kind != Tok::end) return false;
  try {
    Recognizer(source, tokens, out).file();
    return true;
  } catch (const SyntaxError&) {
    return false;
  }
}

}  // namespace brivet::python
