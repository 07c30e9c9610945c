// The lines of a source text for the regex-based scanners: the text split at
// "\n", the line number of an offset, a run of lines as one piece, and where
// the brace block opened on each line closes, found for all lines at once.
// How a line's braces are counted is the language's choice.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace brivet::scanners {

// Which braces of a line count. Comments, raw strings, character literals
// and regular-expression literals are never recognised.
enum class BraceRule {
  every_brace,
  // Braces inside a double-quoted string are skipped; a quote preceded by a
  // backslash does not open or close one, and no string continues past the line.
  outside_double_quoted_strings,
};

// Holds views into `text`, which must outlive it.
class TextLines {
 public:
  TextLines(std::string_view text, BraceRule rule);

  int count() const { return static_cast<int>(lines_.size()); }

  // Line `number` (1-based) without its "\n".
  std::string_view line(int number) const { return lines_[static_cast<std::size_t>(number - 1)]; }

  // 1 + the line breaks before `offset`.
  int line_of(std::size_t offset) const;

  // Lines `first` to `last` (1-based, inclusive) as one piece of the text.
  std::string_view span(int first, int last) const;

  // Line of the "}" that closes the first block opened from the start of
  // `start_line` on; `start_line` when the block never closes.
  int block_end(int start_line) const { return block_ends_[static_cast<std::size_t>(start_line - 1)]; }

 private:
  void find_block_ends(BraceRule rule);

  std::string_view text_;
  std::vector<std::string_view> lines_;
  std::vector<std::size_t> breaks_;
  std::vector<int> block_ends_;
};

}  // namespace brivet::scanners
