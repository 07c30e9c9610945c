/*
 * Maps language names to a Family: a Syntax for the code blanker and a Names for the name scanner.
 * families() builds one table on first use from a few base makers (c_like, hash, dashes, lisp)
 * plus per-language changes, storing each Family once in a deque so the pointers in by_language
 * stay valid as more are added. The public functions look a language up, blank its comments and
 * strings, and optionally scan names in the blanked text; an unknown language gives nullopt or
 * false and nothing is scanned.
 */
#include "brivet_core/search/internal/comment_lexers.h"

#include <deque>
#include <unordered_map>

#include "brivet_core/search/internal/code_blanker.h"
#include "brivet_core/search/internal/name_scanner.h"

namespace brivet::search::internal {
namespace {

// One language family's lexing rules together with its rules for reading names.
struct Family {
  Syntax syntax;
  Names names;
};

const Names& code_names() {
  // Names for text already blanked by another lexer: '$' may start a name and non_ascii is off.
  static const Names names = [] {
    Names n;
    n.start_extra = "$";
    n.non_ascii = false;
    return n;
  }();
  return names;
}

Family c_like(std::uint32_t features, Quote sq = Quote::char_literal, bool multiline = false, bool nests = false) {
  Family f;
  f.syntax.line_comments = {"//"};
  f.syntax.blocks = {{"/*", "*/", nests}};
  f.syntax.sq = sq;
  f.syntax.multiline = multiline;
  f.syntax.features = features;
  f.names.start_extra = "$";
  f.names.defining = {"fun", "mod"};
  return f;
}

// '#' line comments and strings that run past line ends; "..." keeps the Syntax default, escaped.
Family hash(Quote sq, std::uint32_t features) {
  Family f;
  f.syntax.line_comments = {"#"};
  f.syntax.sq = sq;
  f.syntax.multiline = true;
  f.syntax.features = features;
  f.names.defining = {"defp", "defmodule", "defmacro", "defmacrop", "defprotocol", "defimpl", "defdelegate",
                      "defguard", "proc", "macro"};
  return f;
}

// "--" line comments and no blocks; quotes keep the Syntax defaults, escaped "..." and no '...'
// strings.
Family dashes(std::uint32_t features) {
  Family f;
  f.syntax.line_comments = {"--"};
  f.syntax.features = features;
  f.names.defining = {"local", "procedure", "package", "body", "subtype", "entity", "architecture", "component",
                      "data", "newtype", "table", "view", "trigger"};
  return f;
}

// ';' comments, nesting #| |# blocks, and \" outside strings as one character, so a character
// literal opens no string.
Family lisp() {
  Family f;
  f.syntax.line_comments = {";"};
  f.syntax.blocks = {{"#|", "|#", true}};
  f.syntax.multiline = true;
  f.syntax.features = kBackslashEscape;
  f.names.start_extra = "*&%";
  f.names.inner_extra = "-*!?<>=+%&";
  f.names.separators = "/:";
  f.names.calls = Calls::lisp;
  f.names.open_paren_keeps_word = true;
  f.names.defining = {"defun", "defmacro", "defn", "defn-", "defmethod", "defgeneric", "defvar", "defparameter",
                      "defconstant", "defconst", "defstruct", "defclass", "define", "define-syntax",
                      "define-record-type", "defrecord", "defprotocol", "deftype", "defmulti", "def", "defcustom",
                      "defsubst", "defonce"};
  return f;
}

struct FamilyTable {
  std::deque<Family> families;
  // Keys view string literals, and the values point into the deque, whose emplace_back never moves
  // earlier elements.
  std::unordered_map<std::string_view, const Family*> by_language;
};

const FamilyTable& families() {
  static const FamilyTable table = [] {
    FamilyTable t;
    auto add = [&t](std::initializer_list<std::string_view> languages, Family family) {
      // Several names share one stored Family.
      const Family* f = &t.families.emplace_back(std::move(family));
      for (const auto language : languages) t.by_language[language] = f;
    };

    // C-like.
    add({"c", "cpp", "c++", "cuda", "objectivec", "objc", "objective-c", "protobuf", "verilog", "systemverilog",
         "vera", "yacc", "flex", "ldscript", "ttcn", "dts", "myrddin", "qtmoc", "cpreprocessor", "rexx", "falcon",
         "windres"},
        c_like(kCppRaw));
    add({"java"}, c_like(kTripleQuotes));
    {
      Family csharp = c_like(kVerbatim | kTripleQuotes);
      // Interpolations are "{...}" inside $"..." strings only, with "{{" as a literal brace.
      csharp.syntax.interpolations = {{"{", '}'}};
      csharp.syntax.interpolation_after_dollar = true;
      add({"csharp", "c#"}, std::move(csharp));
    }
    {
      // Block comments nest; "${...}" and "$name" in strings are code.
      Family kotlin = c_like(kTripleQuotes, Quote::char_literal, false, true);
      kotlin.syntax.interpolations = {{"${", '}'}};
      kotlin.syntax.dollar_names = true;
      add({"kotlin", "scala"}, std::move(kotlin));
    }
    {
      Family swift = c_like(kTripleQuotes | kSwiftRaw, Quote::char_literal, false, true);
      // "\(" opens an interpolation that closes at the matching ')'.
      swift.syntax.interpolations = {{"\\(", ')'}};
      add({"swift"}, std::move(swift));
    }
    {
      Family groovy = c_like(kTripleQuotes, Quote::escaped);
      groovy.syntax.interpolations = {{"${", '}'}};
      groovy.syntax.dollar_names = true;
      // Groovy and Dart get interpolation; add takes a copy, so clearing afterwards gives Haxe and
      // Zephir the same syntax without it.
      add({"groovy", "dart"}, groovy);
      groovy.syntax.interpolations.clear();
      groovy.syntax.dollar_names = false;
      add({"haxe", "zephir"}, std::move(groovy));
    }
    {
      Family rust = c_like(kRustRaw, Quote::char_literal, true, true);
      rust.names.start_extra = "";  // $x is a macro variable
      add({"rust"}, std::move(rust));
    }
    {
      Family d = c_like(kBacktickRaw, Quote::char_literal, true, true);
      d.syntax.blocks.push_back({"/+", "+/", true});
      add({"d"}, std::move(d));
    }
    {
      // "//" and "#" comments with "#[" kept as an attribute, "<<<" heredocs, and "$name" in
      // strings as code.
      Family php = c_like(kHashAttribute, Quote::escaped, true);
      php.syntax.line_comments = {"//", "#"};
      php.syntax.heredoc = Heredoc::php;
      php.syntax.dollar_names = true;
      php.names.start_extra = "";  // $name reads as name
      add({"php"}, std::move(php));
    }

    // Hash.
    {
      Family ruby = hash(Quote::escaped, kDataEnd | kDollarSpecial | kQuestionChar | kSlashRegex);
      // =begin and =end stand on their own lines.
      ruby.syntax.blocks = {{"=begin", "=end", false, true}};
      ruby.syntax.heredoc = Heredoc::ruby;
      ruby.syntax.interpolations = {{"#{", '}'}};
      ruby.names.suffixes = "?!";
      add({"ruby", "crystal", "rspec"}, std::move(ruby));
    }
    {
      Family perl = hash(Quote::escaped, kPod | kDataEnd | kDollarSpecial | kSlashRegex);
      perl.syntax.heredoc = Heredoc::perl;
      perl.syntax.dollar_names = true;
      perl.names.dash_joins = false;
      add({"perl", "perl6", "raku", "moose"}, std::move(perl));
    }
    {
      // Single quotes have no escapes, '#' comments start only at a word's start, and "$(...)" and
      // "${...}" in double quotes are code.
      Family sh = hash(Quote::raw, kHashWordStart | kBackslashEscape);
      sh.syntax.heredoc = Heredoc::shell;
      sh.syntax.interpolations = {{"$(", ')'}, {"${", '}'}};
      sh.syntax.dollar_names = true;
      sh.names.calls = Calls::command;
      add({"sh", "bash", "zsh", "ksh", "shell"}, std::move(sh));
    }
    {
      // Single quotes are not quotes at all.
      Family tcl = hash(Quote::none, kHashWordStart | kBackslashEscape);
      tcl.names.calls = Calls::command;
      add({"tcl", "itcl", "tcloo"}, std::move(tcl));
    }
    {
      Family ps = hash(Quote::doubled, 0);
      ps.syntax.dq = Quote::doubled;
      // "<# #>" comments, and here-strings as blocks whose close must start a line, since it
      // begins with the newline.
      ps.syntax.blocks = {{"<#", "#>"}, {"@\"", "\n\"@"}, {"@'", "\n'@"}};
      ps.names.dash_joins = true;
      ps.names.calls = Calls::command;
      ps.names.fold_case = true;
      ps.names.defining.push_back("filter");
      add({"powershell"}, std::move(ps));
    }
    {
      Family r = hash(Quote::escaped, 0);
      r.names.start_extra = ".";
      r.names.inner_extra = ".";
      r.names.separators = "$@";
      add({"r", "r6class", "s4class"}, std::move(r));
    }
    {
      // ' is a character literal, "#= =#" comments nest, and "$(...)" and "$name" interpolate.
      Family julia = hash(Quote::char_literal, kTripleQuotes);
      julia.syntax.blocks = {{"#=", "=#", true}};
      julia.syntax.interpolations = {{"$(", ')'}};
      julia.syntax.dollar_names = true;
      julia.names.suffixes = "!";
      add({"julia"}, std::move(julia));
    }
    {
      Family elixir = hash(Quote::escaped, kTripleQuotes);
      elixir.syntax.interpolations = {{"#{", '}'}};
      elixir.names.suffixes = "?!";
      add({"elixir"}, std::move(elixir));
    }
    {
      Family nim = hash(Quote::char_literal, kTripleQuotes);
      nim.syntax.blocks = {{"#[", "]#", true}};
      add({"nim"}, std::move(nim));
    }
    {
      Family cmake = hash(Quote::none, 0);
      // Bracket comments #[[...]] and #[=[...]=]; single quotes are not quotes.
      cmake.syntax.blocks = {{"#[[", "]]"}, {"#[=[", "]=]"}};
      cmake.names.fold_case = true;
      add({"cmake"}, std::move(cmake));
    }
    // One plain '#' family with escaped "..." strings serves all of these names.
    add({"make", "automake", "awk", "gdbinit", "puppetmanifest", "meson", "kconfig", "inko", "rpmspec", "robot"},
        hash(Quote::escaped, 0));
    {
      // C-like, with '#' line comments as well.
      Family systemtap = c_like(0);
      systemtap.syntax.line_comments = {"//", "#"};
      add({"systemtap"}, std::move(systemtap));
    }
    {
      Family m4 = hash(Quote::none, 0);
      // "dnl" starts with a letter, so it opens a comment only where no word character precedes
      // it.
      m4.syntax.line_comments = {"#", "dnl"};
      add({"m4", "autoconf"}, std::move(m4));
    }

    // Double dash.
    {
      // Long brackets serve both [[...]] strings and --[[...]] comments; single quotes escape like
      // double ones.
      Family lua = dashes(kLuaLong);
      lua.syntax.sq = Quote::escaped;
      lua.names.separators = ":";
      add({"lua"}, std::move(lua));
    }
    {
      Family sql = dashes(0);
      sql.syntax.blocks = {{"/*", "*/"}};
      sql.syntax.dq = Quote::doubled;
      sql.syntax.sq = Quote::doubled;
      sql.syntax.multiline = true;
      sql.names.fold_case = true;
      add({"sql", "plsql"}, std::move(sql));
    }
    {
      // "--" followed by a symbol is an operator, "{- -}" nests, and ' may appear inside names.
      Family haskell = dashes(kHaskellDashes | kTripleQuotes);
      haskell.syntax.blocks = {{"{-", "-}", true}};
      haskell.syntax.sq = Quote::char_literal;
      haskell.names.inner_extra = "'";
      add({"haskell", "literatehaskell", "elm"}, std::move(haskell));
    }
    {
      Family ada = dashes(0);
      ada.syntax.dq = Quote::doubled;
      ada.syntax.sq = Quote::char_literal;
      ada.names.fold_case = true;
      add({"ada"}, ada);
      ada.syntax.blocks = {{"/*", "*/"}};
      add({"vhdl"}, std::move(ada));
    }
    {
      Family eiffel = dashes(0);
      eiffel.syntax.dq = Quote::raw;
      eiffel.names.fold_case = true;
      add({"eiffel"}, std::move(eiffel));
    }

    // Percent.
    {
      Family erlang;
      erlang.syntax.line_comments = {"%"};
      erlang.syntax.sq = Quote::escaped;
      erlang.syntax.multiline = true;
      erlang.syntax.features = kDollarChar;
      erlang.names.separators = ":";
      add({"erlang"}, std::move(erlang));
    }
    {
      Family matlab;
      // "..." opens a comment to the line's end, "%{" and "%}" stand alone on their lines, and '
      // after a value is the transpose; Octave adds '#' comments and "#{ #}" blocks.
      matlab.syntax.line_comments = {"%", "..."};
      matlab.syntax.blocks = {{"%{", "%}", false, true}};
      matlab.syntax.dq = Quote::doubled;
      matlab.syntax.sq = Quote::doubled;
      matlab.syntax.features = kTranspose;
      add({"matlab"}, matlab);
      matlab.syntax.line_comments = {"%", "#", "..."};
      matlab.syntax.blocks.push_back({"#{", "#}", false, true});
      add({"octave"}, std::move(matlab));
    }
    {
      Family tex;
      tex.syntax.line_comments = {"%"};
      tex.syntax.dq = Quote::none;
      tex.syntax.features = kBackslashEscape;
      // Names are read with '\\' as their prefix and '@' allowed inside.
      tex.names.prefix = '\\';
      tex.names.inner_extra = "@";
      add({"tex", "latex", "texbeamer"}, std::move(tex));
    }
    {
      Family percent;
      percent.syntax.line_comments = {"%"};
      percent.syntax.sq = Quote::escaped;
      add({"prolog", "slang"}, std::move(percent));
    }

    // Semicolon.
    add({"lisp", "commonlisp", "scheme", "clojure", "emacslisp", "racket"}, lisp());
    {
      // Asm, NSIS and AutoIt are built from one Family changed step by step; each add copies, so
      // later changes leave earlier entries as they were.
      Family asm_;
      asm_.syntax.line_comments = {";", "//"};
      asm_.syntax.blocks = {{"/*", "*/"}};
      asm_.syntax.sq = Quote::escaped;
      asm_.names.start_extra = ".";
      asm_.names.inner_extra = ".$";
      asm_.names.fold_case = true;
      asm_.names.call_words = {"call", "callq", "bl", "blx", "jal", "jsr", "bsr"};
      add({"asm"}, asm_);
      asm_.syntax.line_comments = {";", "#"};
      asm_.syntax.dq = Quote::escaped;
      asm_.syntax.sq = Quote::escaped;
      asm_.names.call_words = {"call"};
      add({"nsis"}, asm_);
      asm_.syntax.line_comments = {";"};
      asm_.syntax.blocks = {{"#cs", "#ce", false, true}, {"#comments-start", "#comments-end", false, true}};
      asm_.syntax.dq = Quote::doubled;
      asm_.syntax.sq = Quote::doubled;
      asm_.names.start_extra = "";
      asm_.names.inner_extra = "";
      asm_.names.call_words.clear();
      add({"autoit"}, std::move(asm_));
    }

    // Languages of their own.
    {
      Family fortran;
      fortran.syntax.line_comments = {"!"};
      fortran.syntax.dq = Quote::doubled;
      fortran.syntax.sq = Quote::doubled;
      // '*' in column one also makes a comment line.
      fortran.syntax.features = kStarColumnOne;
      fortran.names.fold_case = true;
      fortran.names.call_words = {"call"};
      fortran.names.defining = {"subroutine", "program", "entry"};
      add({"fortran", "fypp"}, std::move(fortran));
    }
    {
      Family pascal;
      pascal.syntax.line_comments = {"//"};
      // Curly braces are comments, not blocks of code, and only single quotes quote; BETA drops
      // the line comments and keeps one nesting (* *) block.
      pascal.syntax.blocks = {{"{", "}"}, {"(*", "*)"}};
      pascal.syntax.dq = Quote::none;
      pascal.syntax.sq = Quote::doubled;
      pascal.names.fold_case = true;
      pascal.names.defining = {"procedure", "program", "unit", "constructor", "destructor", "property"};
      add({"pascal", "delphi"}, pascal);
      pascal.syntax.line_comments.clear();
      pascal.syntax.blocks = {{"(*", "*)", true}};
      pascal.syntax.dq = Quote::escaped;
      add({"beta"}, std::move(pascal));
    }
    {
      Family ocaml;
      // No line comments; "(* *)" nests, ' is a character literal, and {id|...|id} strings are
      // raw.
      ocaml.syntax.blocks = {{"(*", "*)", true}};
      ocaml.syntax.sq = Quote::char_literal;
      ocaml.syntax.multiline = true;
      ocaml.syntax.features = kOcamlQuoted;
      ocaml.names.inner_extra = "'";
      ocaml.names.defining = {"let", "rec", "and", "val", "external", "exception", "method", "fun"};
      add({"ocaml", "sml"}, std::move(ocaml));
    }
    {
      Family basic;
      // "REM " needs its trailing space, in three casings; ' opens a comment, so only "..." is a
      // string.
      basic.syntax.line_comments = {"'", "REM ", "rem ", "Rem "};
      basic.syntax.dq = Quote::doubled;
      basic.names.fold_case = true;
      basic.names.defining = {"property"};
      basic.names.call_words = {"call", "gosub"};
      add({"basic", "vb", "vbnet", "asp"}, basic);
      basic.syntax.line_comments = {"REM ", "rem ", "Rem ", "::"};
      basic.syntax.dq = Quote::raw;
      add({"dosbatch"}, std::move(basic));
    }
    {
      Family vim;
      vim.syntax.sq = Quote::doubled;
      // A '"' first on a line opens a comment; elsewhere it starts an escaped string.
      vim.syntax.features = kQuoteLineStart;
      vim.names.inner_extra = "#";
      vim.names.separators = ":";
      vim.names.call_words = {"call"};
      add({"vim"}, std::move(vim));
    }
    {
      Family cobol;
      cobol.syntax.line_comments = {"*>"};
      cobol.syntax.dq = Quote::doubled;
      cobol.syntax.sq = Quote::doubled;
      cobol.syntax.features = kCobolFixed;
      cobol.names.inner_extra = "-";
      cobol.names.fold_case = true;
      cobol.names.call_words = {"perform", "call"};
      add({"cobol"}, cobol);
      // Fixed-form COBOL gets the column rules; the free forms share the rest of the syntax
      // without them.
      cobol.syntax.features = 0;
      add({"cobolfree", "cobolvariable"}, std::move(cobol));
    }
    return t;
  }();
  return table;
}

const Family* family_of(std::string_view language) {
  const auto& table = families().by_language;
  // The lookup is exact, so the name must match a table key character for character.
  const auto it = table.find(language);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

bool has_comment_family(std::string_view language) { return family_of(language) != nullptr; }

std::optional<std::string> blank_comments_and_strings(std::string_view text, std::string_view language) {
  const Family* family = family_of(language);
  if (!family) return std::nullopt;
  return blank_code(text, family->syntax);
}

bool for_each_family_occurrence(std::string_view text, std::string_view language,
                                const std::function<void(const Occurrence&)>& visit) {
  const Family* family = family_of(language);
  if (!family) return false;
  // The text is blanked first, so names inside comments and strings are never visited.
  scan_names(blank_code(text, family->syntax), family->names, visit);
  return true;
}

// Expects text that is already blanked; it is scanned as it is.
void scan_code_names(std::string_view blanked, const std::function<void(const Occurrence&)>& visit) {
  scan_names(blanked, code_names(), visit);
}

}  // namespace brivet::search::internal
