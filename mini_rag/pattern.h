// Records of the pattern engine: a Pattern (predefined, from patterns.yaml,
// or built from a learned entry), the MatchResult of one match, and an entry
// of the CTA (action) registry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.h"

namespace brivet {

struct Pattern {
  std::string id;
  std::string type;  // "exact", "regex" or "keywords"; anything else never matches
  std::vector<std::string> patterns;
  std::vector<std::string> any_keywords;
  std::vector<std::string> all_keywords;
  std::vector<std::string> context_keywords;
  Json answer = nullptr;  // text or null
  Json cta = nullptr;     // {"name": ..., "args": {...}} or null
  double confidence = 0.8;
  Json metadata = Json::object();

  // Builds a Pattern from one patterns-file item (already converted to JSON).
  // Throws std::runtime_error naming the fault for an unknown key, a missing
  // id or type, or a value of the wrong type.
  static Pattern from_item(const Json& item);
};

struct MatchResult {
  std::string outcome;  // "answer", "cta" or "fallback"
  double confidence = 0.0;
  Json content = nullptr;
  Json cta = nullptr;
  Json pattern_id = nullptr;
  Json trace = Json::object();

  Json to_json() const;  // members in field order
};

// An action handler takes its arguments by name (a JSON object) and returns
// the whole result text. It throws std::invalid_argument when the arguments
// do not fit its parameters.
using CtaHandler = std::function<std::string(const Json& args)>;

// Completes an action's arguments from the words of the question that
// matched its pattern (the path or name it names); may be empty.
using CtaQueryArgs = std::function<Json(const Json& args, std::string_view query)>;

struct CtaEntry {
  Json schema;
  CtaHandler handler;
  CtaQueryArgs query_args;
};

}  // namespace brivet
