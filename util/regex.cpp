/*
 * Wraps PCRE2 for 8-bit UTF-8 text. The constructor compiles the pattern once into a shared Code
 * that holds the capture count and a match context carrying the limits. search and find_all both
 * run match_at, which does one pcre2_match into a per-call MatchData. It then copies the offset
 * pairs into a RegexMatch of byte positions in the caller's subject.
 */
#include "util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/core.h>

namespace brivet {

// Owned through a shared pointer, so copies of a Regex share one compilation, which is freed here
// when the last copy goes.
struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  std::uint32_t captures = 0;
  ~Code() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

namespace {

// Match block sized for the pattern's captures; each search and find_all call creates its own.
struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

// Offset just past the code point that starts at pos: it steps one byte, then over UTF-8
// continuation bytes (10xxxxxx). For bytes C3 A9 at 0 it returns 2.
std::size_t next_char(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::string RegexMatch::str(std::size_t i) const {
  if (!matched(i)) return {};
  return std::string(subject.substr(groups[i].start, groups[i].end - groups[i].start));
}

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern), options_(options) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;

  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                             &error, &offset, nullptr);
  if (!code->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw RegexError(fmt::format("{} at offset {}", reinterpret_cast<const char*>(buffer), offset));
  }
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  pcre2_pattern_info(code->code, PCRE2_INFO_CAPTURECOUNT, &code->captures);
  code->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(code->context, options.match_limit);
  pcre2_set_depth_limit(code->context, options.depth_limit);
  code_ = std::move(code);
}

std::size_t Regex::group_count() const { return code_->captures; }

namespace {

// One match attempt at `from` into `md`; the match or nullopt.
std::optional<RegexMatch> match_at(const pcre2_code* code, pcre2_match_context* context, std::size_t captures,
                                   MatchData& md, std::string_view subject, std::size_t from, std::uint32_t flags) {
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, flags,
                             md.data, context);
  // Any negative code (no match, invalid UTF-8, a limit reached) yields nullopt.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  RegexMatch m;
  m.subject = subject;
  m.groups.resize(captures + 1);
  for (std::size_t i = 0; i <= captures; ++i) {
    // Pairs from index rc on were not set by this match, and a pair below rc can still be
    // PCRE2_UNSET; both cases leave the group unmatched.
    if (i < static_cast<std::size_t>(rc) && ov[2 * i] != PCRE2_UNSET) {
      m.groups[i] = {ov[2 * i], ov[2 * i + 1], true};
    }
  }
  return m;
}

}  // namespace

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t from) const {
  // An offset past the end reports no match before PCRE2 is called.
  if (from > subject.size()) return std::nullopt;
  MatchData md(code_->code);
  return match_at(code_->code, code_->context, code_->captures, md, subject, from, 0);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  MatchData md(code_->code);
  // The first attempt checks the whole subject is valid UTF-8; once it has
  // matched, later attempts skip that check, which would otherwise make
  // finding every match quadratic in the subject's length.
  std::uint32_t flags = 0;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = match_at(code_->code, code_->context, code_->captures, md, subject, pos, flags);
    if (!m) break;
    flags = PCRE2_NO_UTF_CHECK;
    const std::size_t s = m->start(), e = m->end();
    out.push_back(std::move(*m));
    if (e > s) {
      pos = e;
    } else {
      // An empty match at the end of the subject ends the search; otherwise the next attempt
      // starts one code point later, so "x*" on "ab" finds empty matches at 0, 1 and 2.
      if (s >= subject.size()) break;
      pos = next_char(subject, s);
    }
  }
  return out;
}

}  // namespace brivet
