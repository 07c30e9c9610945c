// Internal to the references index: reading identifiers from text whose
// comments and strings are blanked, as a language's Names say: what a name
// is made of, what tells a call and a definition, what qualifies a name.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "brivet_core/search/references.h"

namespace brivet::search::internal {

enum class Calls : std::uint8_t {
  paren,    // name (
  lisp,     // (name ...) too
  command,  // a name where a command starts (shell, Tcl, PowerShell) too
};

// What names are made of and what tells calls and definitions.
struct Names {
  std::string_view start_extra = "";  // besides ASCII letters and '_'
  std::string_view inner_extra = "";  // besides those and digits
  std::string_view suffixes = "";     // may end a name when no '=' follows
  std::string_view separators = "";   // qualify the next name, besides . -> ::
  bool non_ascii = true;              // bytes >= 0x80 belong to names
  bool dash_joins = false;            // Get-Item: '-' between a name and a letter
  bool fold_case = false;             // keywords in any case
  bool open_paren_keeps_word = false; // (define (name ...)): "(" keeps the defining word
  char prefix = 0;                    // only names right after it count (TeX)
  Calls calls = Calls::paren;
  std::vector<std::string_view> call_words;  // lower case: the next name is called
  std::vector<std::string_view> defining;    // lower case, besides the shared ones
};

// Calls `visit` for each name of `blanked`, in text order.
void scan_names(std::string_view blanked, const Names& names, const std::function<void(const Occurrence&)>& visit);

}  // namespace brivet::search::internal
