#include "brivet_core/index/scanners/text_lines.h"

#include <algorithm>
#include <unordered_map>

#include "util/text.h"

namespace brivet::scanners {
namespace {

// The braces of a line in order: +1 for "{", -1 for "}".
void brace_steps(std::string_view line, std::vector<int>& steps) {
  steps.clear();
  for (const char c : line) {
    if (c == '{') steps.push_back(1);
    if (c == '}') steps.push_back(-1);
  }
}

}  // namespace

TextLines::TextLines(std::string_view text) : text_(text), lines_(text::split(text, '\n')) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') breaks_.push_back(i);
  }
}

int TextLines::block_end(int start_line) const {
  if (block_ends_.size() != lines_.size()) find_block_ends();
  return block_ends_[static_cast<std::size_t>(start_line - 1)];
}

int TextLines::line_of(std::size_t offset) const {
  return 1 + static_cast<int>(std::lower_bound(breaks_.begin(), breaks_.end(), offset) - breaks_.begin());
}

std::string_view TextLines::span(int first, int last) const {
  const std::string_view a = lines_[static_cast<std::size_t>(first - 1)];
  const std::string_view b = lines_[static_cast<std::size_t>(last - 1)];
  return text_.substr(static_cast<std::size_t>(a.data() - text_.data()),
                      static_cast<std::size_t>(b.data() + b.size() - a.data()));
}

int TextLines::block_end_at(std::size_t brace) const {
  const int line = line_of(brace);
  const auto line_start = static_cast<std::size_t>(lines_[static_cast<std::size_t>(line - 1)].data() - text_.data());
  const std::string_view head = text_.substr(line_start, brace - line_start);
  if (head.find_first_of("{}") == std::string_view::npos) return block_end(line);
  int depth = 0;
  for (std::size_t k = brace; k < text_.size(); ++k) {
    if (text_[k] == '{') ++depth;
    if (text_[k] == '}' && --depth == 0) return line_of(k);
  }
  return line;
}

// From a line's start the count can only return to 0 at a "}" once a "{" has
// raised it, so a line's block ends at the first "}" after which the running
// brace total is back at its value at that line's start. One backward pass
// finds this for every line, keeping files with many unclosed blocks linear.
void TextLines::find_block_ends() const {
  const std::size_t n = lines_.size();
  std::vector<int> start_total(n);
  std::vector<int> steps;
  int total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    start_total[i] = total;
    brace_steps(lines_[i], steps);
    for (const int s : steps) total += s;
  }
  block_ends_.resize(n);
  std::unordered_map<int, int> next_close;  // total after a "}" -> first line holding such a "}"
  std::vector<int> closes;
  for (std::size_t i = n; i-- > 0;) {
    brace_steps(lines_[i], steps);
    closes.clear();
    int t = start_total[i];
    for (const int s : steps) {
      t += s;
      if (s < 0) closes.push_back(t);
    }
    for (auto c = closes.rbegin(); c != closes.rend(); ++c) next_close[*c] = static_cast<int>(i) + 1;
    const auto found = next_close.find(start_total[i]);
    block_ends_[i] = found == next_close.end() ? static_cast<int>(i) + 1 : found->second;
  }
}

}  // namespace brivet::scanners
