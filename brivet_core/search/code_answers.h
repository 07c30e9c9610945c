// Answers made from the code index alone: ranked search results, the uses
// of a name, a file's outline, a range of lines, a symbol's body, and the
// dispatch of a question to one of them by its intent. Each answer is a
// value that the endpoint, the MCP tools and the command line render once;
// each honours a budget in tokens on its text (characters / 4), cut at whole
// entries with a line saying how many more there are.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivet_core/index/file_record.h"
#include "brivet_core/search/references.h"
#include "brivet_core/search/search_index.h"

namespace brivet::search {

// A budget of 0 means none. Characters per token, as the metrics count them.
inline constexpr std::size_t kCharsPerToken = 4;

struct OutlineEntry {
  std::string symbol;  // "Class.method" for a method
  std::string kind;
  int line_start = 0;
  int line_end = 0;
};

struct CodeAnswer {
  std::string kind;  // "search", "references", "outline", "code", "none"
  std::string text;  // what a person or an agent reads
  std::vector<SearchHit> hits;              // search
  std::vector<Reference> references;        // references
  std::vector<OutlineEntry> outline;        // outline
  std::string path;                         // code, outline: the file
  int line_start = 0, line_end = 0;         // code: the lines shown
  std::size_t omitted = 0;                  // entries (or lines) left out by the budget or the limit
  std::vector<std::string> cited_files;     // files the answer draws on
  bool found() const { return kind != "none"; }
};

// The project's records and where they are, as the answers read them.
struct CodeBase {
  const FileRecords* records = nullptr;
  std::filesystem::path root;
};

// The indexes of `code`'s root brought up to its records (cheap when
// nothing changed).
std::shared_ptr<SearchIndex> synced_search_index(const CodeBase& code);
std::shared_ptr<ReferenceIndex> synced_reference_index(const CodeBase& code);

CodeAnswer search_answer(const CodeBase& code, std::string_view query, std::size_t limit, std::size_t max_tokens);
CodeAnswer references_answer(const CodeBase& code, const std::string& name, bool calls_only, std::size_t limit,
                             std::size_t max_tokens);
// `path` relative to the root (or absolute inside it).
CodeAnswer outline_answer(const CodeBase& code, const std::string& path, std::size_t max_tokens);
// Lines `from` to `to` (1-based, inclusive; `to` 0: to the end) of a file
// of the project, numbered; never outside the root.
CodeAnswer read_lines_answer(const CodeBase& code, const std::string& path, int from, int to, std::size_t max_tokens);
// The body of the symbol named `name` ("url_for", "Flask.url_for").
CodeAnswer symbol_body_answer(const CodeBase& code, const std::string& name, std::size_t max_tokens);

// The answer to a question by its intent (usage, reading, outline, listing,
// concept); nullopt for definition and explanation questions, which the
// symbol lookup answers, and when nothing relevant was found.
std::optional<CodeAnswer> answer_question(const CodeBase& code, std::string_view question, std::size_t max_tokens);

// The sentence of a question that nothing in the index answered.
std::string nothing_found_text();

}  // namespace brivet::search
