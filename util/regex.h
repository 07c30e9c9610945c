// Perl-style regular expressions on UTF-8 text (PCRE2 with UTF and Unicode
// properties, so \w and \s know non-ASCII letters and spaces), JIT compiled.
// Every match runs under match and depth limits: an expression that runs away
// on some input reports no match instead of hanging the process.
// A compiled Regex is immutable and may be shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brivet {

struct RegexOptions {
  bool caseless = false;
  bool multiline = false;  // ^ and $ at line breaks
  bool dotall = false;     // . also matches a line break
  std::uint32_t match_limit = 1000000;
  std::uint32_t depth_limit = 10000;
};

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One match: group 0 is the whole match. An unset group has matched() false.
struct RegexMatch {
  struct Group {
    std::size_t start = 0;
    std::size_t end = 0;
    bool matched = false;
  };
  std::vector<Group> groups;
  std::string_view subject;

  std::size_t start(std::size_t i = 0) const { return groups[i].start; }
  std::size_t end(std::size_t i = 0) const { return groups[i].end; }
  bool matched(std::size_t i) const { return i < groups.size() && groups[i].matched; }
  // Text of group i ("" when unset). Only valid while the subject lives.
  std::string str(std::size_t i = 0) const;
};

class Regex {
 public:
  // Throws RegexError ("missing closing parenthesis at offset 3") when the
  // expression does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});

  // The first match at or after byte offset `from`, if any. Invalid UTF-8 in
  // the subject, a limit reached or any other matching error: no match.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t from = 0) const;

  // True when the expression matches anywhere in `subject`.
  bool contains(std::string_view subject) const { return search(subject).has_value(); }

  // Every non-overlapping match from left to right (empty matches included,
  // advancing one character after each).
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  std::size_t group_count() const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
  std::string pattern_;
  RegexOptions options_;
};

}  // namespace brivet
