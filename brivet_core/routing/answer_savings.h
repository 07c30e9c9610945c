// How many tokens an answer saves: what an agent would otherwise read to
// find it (the cited files whole, or a symbol's line range), less the
// answer's own length, never below 0. Tokens are characters / 4. Only an
// answered query saves anything: an answer that cites nothing saves 0.
// Files outside the project root (links resolved) and unreadable files
// count as empty. Safe to call from several threads; never throws.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.h"

namespace brivet {

// Characters (UTF-8 code points) / 4.
long long estimate_tokens(std::string_view text);

// A file an answer draws on, relative to the project root (or absolute);
// with line_start > 0 only those lines (line_end 0: to the end).
struct Citation {
  std::string path;
  int line_start = 0;
  int line_end = 0;
};

long long tokens_saved_by_answer(const std::vector<Citation>& cited, std::string_view answer,
                                 const std::filesystem::path& root);

// The same for a query reply: its "context_files" (members "path", and
// "line_start"/"line_end" when the answer is a symbol's lines) against its
// "response".
long long tokens_saved_by_reply(const Json& reply, const std::filesystem::path& root);

// One sentence on how the figure is made, for the metrics reply.
inline constexpr const char* kTokensSavedMethod =
    "Tokens saved are counted only for answered queries: the tokens (characters / 4) of the files or symbol "
    "line ranges an answer cites, less the answer's own tokens, never below 0. Pattern answers count the "
    "instruction's words times 1.3 plus 600; failed actions and unanswered queries count 0.";

}  // namespace brivet
