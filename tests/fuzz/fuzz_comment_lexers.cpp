// The comment-and-string lexers of the references index: any text, lexed as
// any language of a family (the first byte picks it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brivet_core/search/internal/comment_lexers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivet::search;
  // Forty languages: a first byte of 41 gives 41 % 40 = 1, which picks "cpp".
  static constexpr std::string_view kLanguages[] = {
      "c",     "cpp",     "java",   "csharp", "kotlin", "swift",   "rust",    "d",      "php",
      "ruby",  "perl",    "sh",     "tcl",    "powershell", "r",   "julia",   "elixir", "nim",
      "cmake", "m4",      "lua",    "sql",    "haskell", "ada",    "vhdl",    "erlang", "matlab",
      "octave", "tex",    "lisp",   "clojure", "asm",   "fortran", "pascal",  "ocaml",  "basic",
      "vim",   "cobol",   "groovy", "scala"};
  // The first byte is required to pick a language; the text after it may be empty.
  if (size == 0) return 0;
  const std::string_view language = kLanguages[data[0] % std::size(kLanguages)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto blanked = internal::blank_comments_and_strings(text, language);
  // Blanking must succeed and keep the exact length, so that offsets in the blanked text still
  // line up with the original.
  if (!blanked || blanked->size() != text.size()) __builtin_trap();
  // Starts at 1, so a line number of 0 or lower fails the check.
  int last = 1;
  internal::for_each_family_occurrence(text, language, [&](const Occurrence& o) {
    // Occurrences must arrive with non-decreasing line numbers, and each must name something.
    if (o.line < last || o.name.empty()) __builtin_trap();
    last = o.line;
  });
  return 0;
}
