// MiniRAGUpdater: maintenance over one pattern engine: keyword extraction,
// proposing a learned entry for a question and its answer, suggestions for
// the predefined patterns, and removal of weak predefined patterns and
// near-duplicate learned entries. Nothing in the query flow calls it.
#pragma once

#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet {

class MiniRAG;

class MiniRAGUpdater {
 public:
  explicit MiniRAGUpdater(MiniRAG& engine) : engine_(engine) {}

  // At most 10 distinct lower-cased words (letters, digits, "_"), longer
  // than 2 characters and not stop words, in first-seen order.
  static std::vector<std::string> extract_keywords(const std::string& text);

  // A proposed learned entry, or null when the query has fewer than 2 keywords.
  Json create_pattern_from_interaction(const std::string& query, const std::string& response,
                                       const std::string& interaction_type = "ai_fallback") const;

  Json suggest_pattern_improvements() const;
  int optimize_patterns();
  static bool _patterns_similar(const Json& entry1, const Json& entry2, double threshold = 0.8);

 private:
  MiniRAG& engine_;
};

}  // namespace brivet
