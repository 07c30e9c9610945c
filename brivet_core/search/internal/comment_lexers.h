// Internal to the references index: the comment-and-string syntax families
// of the languages without a lexer of their own (all but Python,
// JavaScript/TypeScript and Go), one table row per language, and the
// identifier scan over text whose comments and strings are blanked.
//
// Families: C-like ("//", "/* */"; raw, verbatim, text-block strings),
// hash ("#"; Ruby =begin/=end, Perl POD, heredocs), double-dash (Lua, SQL,
// Haskell, Ada, VHDL), percent (Erlang, MATLAB, TeX), semicolon (Lisps,
// assembly), Fortran "!", Pascal, OCaml, and a few of their own (Basic,
// Vim, fixed-form COBOL). What a name is made of follows the language:
// Lisp names hold "-", "?", "!", "*"; Ruby, Elixir and Julia names may end
// in "?" or "!"; PHP, Perl, shell and Tcl sigils ($x, @x, %x) are not part
// of the name; R names hold "."; TeX counts only \commands.
//
// A call is a name followed by "(" everywhere; besides that, the name right
// after "(" in the Lisps, a name at a command's start in shell, Tcl and
// PowerShell, every TeX \command, and the name after "call" (Fortran, Vim,
// assembly), "perform" (COBOL), "bl", "jal", "jsr" (assembly). Calls
// without parentheses in Ruby, Perl, Haskell or OCaml cannot be told from
// other uses and count as uses. The code of an interpolation inside a
// "..." string is code: Ruby and Elixir "#{f()}", Kotlin, Scala, Groovy and
// Dart "${f()}", Swift "\(f())", C# $"{F()}", shell "$(f)" and "${v}",
// Julia "$(f())"; so is a bare "$name" in shell, Perl, PHP, Kotlin,
// Groovy, Dart and Julia strings.
//
// Pure functions of their arguments; safe from any thread; never throw
// on any input.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brivet_core/search/references.h"

namespace brivet::search::internal {

// Whether `language` (a record's language) belongs to one of the families.
bool has_comment_family(std::string_view language);

// The text with every comment and the inside of every string blanked
// (line breaks kept, so lines stay where they were); nullopt for a language
// of no family here.
std::optional<std::string> blank_comments_and_strings(std::string_view text, std::string_view language);

// Calls `visit` for each identifier of `text`, lexed by its language's
// family; false (and no calls) for a language of no family here.
bool for_each_family_occurrence(std::string_view text, std::string_view language,
                                const std::function<void(const Occurrence&)>& visit);

// The identifier scan the Python fallback, JavaScript/TypeScript and Go
// use over their blanked text: ASCII names (with "$"), calls by "(".
void scan_code_names(std::string_view blanked, const std::function<void(const Occurrence&)>& visit);

}  // namespace brivet::search::internal
