/*
 * Estimates the tokens an answer saves by reading each cited file, or the cited line range, inside
 * the project bounds, counting code points / 4, and subtracting the answer's own tokens.
 * tokens_saved_by_reply turns a reply's "context_files" and "response" into Citation values and
 * hands them to tokens_saved_by_answer, which drops repeated citations and sums cited_text for the
 * rest. Every failure in reading, bounds or parsing lowers the count instead of throwing.
 */
#include "brivet_core/routing/answer_savings.h"

#include <set>
#include <tuple>

#include "brivet_core/index/source_files.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

// Passed to read_regular_file as the size limit for one cited file; a failed read yields empty
// text, counting 0 tokens.
constexpr std::uintmax_t kMaxCitedBytes = 4 * 1024 * 1024;

// The cited text: the file, or its lines start..end (1-based, inclusive).
std::string cited_text(const Citation& c, const fs::path& root, const ProjectBounds& bounds) {
  const fs::path path = fs::path(c.path).is_absolute() ? fs::path(c.path) : root / c.path;
  // Relative paths are joined to the root first; a path outside the bounds counts as empty.
  if (!bounds.contains(path)) return {};
  std::string error;
  const std::optional<std::string> bytes = read_regular_file(path, error, kMaxCitedBytes);
  if (!bytes) return {};
  // line_start of 0 or below (also what int_member returns for bad values) means the whole file.
  if (c.line_start <= 0) return *bytes;
  std::size_t pos = 0;
  for (int line = 1; line < c.line_start && pos != std::string::npos; ++line) {
    pos = bytes->find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos || pos >= bytes->size()) return {};
  std::size_t end = std::string::npos;
  if (c.line_end >= c.line_start) {
    end = pos;
    for (int line = c.line_start; line <= c.line_end && end != std::string::npos; ++line) {
      end = bytes->find('\n', end);
      if (end != std::string::npos) ++end;
    }
  }
  return bytes->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

int int_member(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return 0;
  const long long v = it->get<long long>();
  // Only integers from 1 to 2^30 - 1 pass; anything else, including a missing key, becomes 0, the
  // "whole file" or "to the end" value.
  return v > 0 && v < (1LL << 30) ? static_cast<int>(v) : 0;
}

}  // namespace

// Integer division rounds down: 7 code points give 1 token, 3 give 0.
long long estimate_tokens(std::string_view text) { return static_cast<long long>(text::char_count(text) / 4); }

long long tokens_saved_by_answer(const std::vector<Citation>& cited, std::string_view answer, const fs::path& root) {
  try {
    const ProjectBounds bounds(root);
    // Same path and range count once; different ranges of one file each count.
    std::set<std::tuple<std::string, int, int>> seen;
    long long replaced = 0;
    for (const Citation& c : cited) {
      if (c.path.empty() || !seen.insert({c.path, c.line_start, c.line_end}).second) continue;
      // Invalid UTF-8 is dropped before counting so char_count sees only whole code points.
      replaced += estimate_tokens(text::drop_invalid_utf8(cited_text(c, root, bounds)));
    }
    // Cited text of 1000 tokens against an answer of 200 saves 800; an answer longer than its
    // citations saves 0.
    const long long saved = replaced - estimate_tokens(answer);
    return saved > 0 ? saved : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

long long tokens_saved_by_reply(const Json& reply, const fs::path& root) {
  if (!reply.is_object()) return 0;
  const auto files = reply.find("context_files");
  if (files == reply.end() || !files->is_array()) return 0;
  std::vector<Citation> cited;
  for (const Json& f : *files) {
    // Entries that are not objects or lack a string "path" are skipped; line bounds come through
    // int_member.
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) continue;
    cited.push_back({f["path"].get<std::string>(), int_member(f, "line_start"), int_member(f, "line_end")});
  }
  const auto response = reply.find("response");
  // A missing or non-string response counts as an empty answer, so the cited tokens are saved in
  // full.
  const std::string answer = response != reply.end() && response->is_string() ? response->get<std::string>() : "";
  return tokens_saved_by_answer(cited, answer, root);
}

}  // namespace brivet
