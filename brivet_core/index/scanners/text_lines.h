// The lines of a source text for the regex-based scanners: the text split at
// "\n", the line number of an offset, a run of lines as one piece, and where
// the brace block opened on each line closes, found for all lines at once.
// Every brace counts: the scanners pass the text with comments and literals
// blanked (code_text.h).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace brivet::scanners {

// Holds views into `text`, which must outlive it.
class TextLines {
 public:
  explicit TextLines(std::string_view text);

  int count() const { return static_cast<int>(lines_.size()); }

  // Line `number` (1-based) without its "\n".
  std::string_view line(int number) const { return lines_[static_cast<std::size_t>(number - 1)]; }

  // 1 + the line breaks before `offset`.
  int line_of(std::size_t offset) const;

  // Lines `first` to `last` (1-based, inclusive) as one piece of the text.
  std::string_view span(int first, int last) const;

  // Line of the "}" that closes the first block opened from the start of
  // `start_line` on; `start_line` when the block never closes.
  // The block ends are found for all lines at the first call (so one object
  // is not for several threads at once).
  int block_end(int start_line) const;

  // Line of the "}" that closes the "{" at `brace` (an offset), so that
  // braces earlier on its line (an inline struct{} or object type) do not
  // count; the brace's line when it never closes.
  int block_end_at(std::size_t brace) const;

 private:
  void find_block_ends() const;

  std::string_view text_;
  std::vector<std::string_view> lines_;
  std::vector<std::size_t> breaks_;
  mutable std::vector<int> block_ends_;  // empty until block_end is first asked
};

}  // namespace brivet::scanners
