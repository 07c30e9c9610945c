// Internal to the search library. One file's search documents (the file and
// each of its symbols) with their terms, weighed per document: each term's
// fields (name, qualified name, path, signature, docstring, body) are summed
// with BM25F's weights and length normalisation and saturated into one
// impact, so that a search only adds impacts. Made without locks, in
// parallel, before the index gives the terms their global ids.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "brivet_core/index/file_record.h"
#include "brivet_core/search/internal/term_table.h"

namespace brivet::search::internal {

// An impact's flags and value (14 bits: a saturated score in [0, 1)).
inline constexpr std::uint16_t kInName = 0x8000;  // the term is in the document's name
inline constexpr std::uint16_t kInPath = 0x4000;  // the term is in the file's path (file documents)
inline constexpr std::uint16_t kImpactMask = 0x3fff;
inline constexpr double kImpactScale = kImpactMask;

struct DocumentInfo {
  std::int32_t symbol = -1;     // index in the record's symbols; -1 for the file itself
  std::int32_t container = -1;  // the class-like symbol it stands in, or -1
  float prior = 1.0f;
};

struct FileTerms {
  TermTable vocabulary;            // this file's terms, by local id
  std::vector<DocumentInfo> docs;  // docs[0] is the file
  struct Posting {
    std::uint32_t term;  // local id
    std::uint16_t doc;
    std::uint16_t impact;  // flags | value
  };
  std::vector<Posting> postings;
};

// The documents of `record`, whose text (its lines as on disk; empty when
// unreadable) gives the body words. A file of more than 65,534 symbols keeps
// its first ones.
FileTerms file_terms(const FileRecord& record, std::string_view text);

}  // namespace brivet::search::internal
