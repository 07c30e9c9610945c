/*
 * Maintenance helpers that read and change one MiniRAG engine's public `patterns` and `store`
 * members directly. Keywords are lower-cased words with short words, stop words and repeats
 * dropped. create_pattern_from_interaction turns them into a keywords entry whose first two words
 * are required. suggest_pattern_improvements only reports. optimize_patterns erases weak
 * predefined patterns and the older entry of each near-duplicate learned pair, then calls the
 * engine's _save_store when anything was removed.
 */
#include "mini_rag/mini_rag_updater.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "mini_rag/mini_rag.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/text.h"

namespace brivet {
namespace {

const log::Logger kLog("mini_rag.updater");

const std::unordered_set<std::string> kStopWords = {
    "a",     "an",    "at",    "be",    "by",     "do",    "in",    "is",    "of",    "on",    "or",    "to",
    "and",   "are",   "but",   "can",   "did",    "for",   "had",   "has",   "how",   "may",   "the",   "was",
    "who",   "why",   "been",  "does",  "have",   "here",  "must",  "that",  "this",  "were",  "what",  "when",
    "will",  "with",  "being", "could", "might",  "there", "these", "those", "where", "which", "would", "should"};

// Returns the texts of the list under `key` as a set, so order and repeats do not count. A
// non-text item is taken by its JSON text. A missing key or a value that is not a list gives an
// empty set.
std::set<std::string> text_set(const Json& pattern, const char* key) {
  std::set<std::string> out;
  if (!pattern.is_object()) return out;
  const auto it = pattern.find(key);
  if (it == pattern.end() || !it->is_array()) return out;
  for (const Json& v : *it) out.insert(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// Size of the intersection over the size of the union.
double overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  // Example: {"reset","password","email"} against {"reset","password"} has 2 in common and a union
  // of 3+2-2=3, giving 0.67. Two empty sets give 0 instead of dividing by zero.
  std::size_t common = 0;
  for (const auto& w : a) common += b.count(w);
  const std::size_t all = a.size() + b.size() - common;
  return all ? static_cast<double>(common) / static_cast<double>(all) : 0.0;
}

// Reads meta.ts, or 0 when it is missing or not a number, so such entries count as the oldest in
// optimize_patterns.
double entry_ts(const Json& entry) {
  if (!entry.is_object()) return 0.0;
  const auto meta = entry.find("meta");
  if (meta == entry.end() || !meta->is_object()) return 0.0;
  const auto ts = meta->find("ts");
  return ts != meta->end() && ts->is_number() ? ts->get<double>() : 0.0;
}

}  // namespace

std::vector<std::string> MiniRAGUpdater::extract_keywords(const std::string& text) {
  static const Regex word("\\w+");
  const std::string lower = text::lower(text::repair_utf8(text));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const RegexMatch& m : word.find_all(lower)) {
    std::string w = m.str();
    if (text::char_count(w) <= 2 || kStopWords.count(w) || !seen.insert(w).second) continue;
    out.push_back(std::move(w));
    if (out.size() == 10) break;
  }
  return out;
}

Json MiniRAGUpdater::create_pattern_from_interaction(const std::string& query, const std::string& response,
                                                     const std::string& interaction_type) const {
  const std::vector<std::string> keywords = extract_keywords(query);
  // Two keywords are needed because the "all" list below takes the first two.
  if (keywords.size() < 2) {
    kLog.warning(fmt::format("Not enough keywords extracted from query: {}", query));
    return nullptr;
  }
  Json entry = Json::object();
  entry["pattern"] = Json{{"type", "keywords"},
                          {"any", keywords},
                          {"all", std::vector<std::string>(keywords.begin(), keywords.begin() + 2)}};
  // Lengths are counted in characters, so a stored answer is at most 1000 characters plus the
  // three-dot suffix.
  entry["answer"] = text::char_count(response) > 1000 ? text::first_chars(response, 1000) + "..." : response;
  entry["meta"] = Json{{"source", interaction_type},
                       {"original_query", query},
                       {"keywords_extracted", keywords.size()}};
  return entry;
}

Json MiniRAGUpdater::suggest_pattern_improvements() const {
  Json low = Json::array();
  Json duplicates = Json::array();
  for (const Pattern& p : engine_.patterns) {
    // This fixed 0.7 limit is separate from the engine's confidence_threshold.
    if (p.confidence < 0.7) {
      Json s = Json::object();
      s["type"] = "low_confidence";
      s["pattern_id"] = p.id;
      s["current_confidence"] = p.confidence;
      s["suggestion"] = "Consider increasing confidence threshold or refining keywords";
      low.push_back(std::move(s));
    }
  }
  // Patterns share a key when their type and both keyword lists match in the same order. Phrase
  // lists and answers are not compared. The first pattern with a key owns it, and each later one
  // is reported as its duplicate.
  std::map<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>, std::string> owners;
  for (const Pattern& p : engine_.patterns) {
    auto [it, inserted] = owners.emplace(std::tuple{p.type, p.any_keywords, p.all_keywords}, p.id);
    if (inserted) continue;
    Json s = Json::object();
    s["type"] = "duplicate_pattern";
    s["pattern_id"] = p.id;
    s["duplicate_of"] = it->second;
    s["suggestion"] = "Consider merging duplicate patterns";
    duplicates.push_back(std::move(s));
  }
  // Low-confidence suggestions come first, then duplicates, each group in patterns-file order.
  for (Json& d : duplicates) low.push_back(std::move(d));
  return low;
}

// Entries are similar when their pattern types are equal (two missing types count as equal) and
// either their "any" sets or their "all" sets overlap by at least `threshold`. A comparison is
// skipped when either side's set is empty. Example: any {a,b,c,d,e} against {a,b,c,d} gives 4/5 =
// 0.8, so they are similar at the default threshold.
bool MiniRAGUpdater::_patterns_similar(const Json& entry1, const Json& entry2, double threshold) {
  const Json p1 = entry1.is_object() ? entry1.value("pattern", Json::object()) : Json::object();
  const Json p2 = entry2.is_object() ? entry2.value("pattern", Json::object()) : Json::object();
  const Json t1 = p1.is_object() ? p1.value("type", Json()) : Json();
  const Json t2 = p2.is_object() ? p2.value("type", Json()) : Json();
  if (t1 != t2) return false;
  const auto any1 = text_set(p1, "any"), any2 = text_set(p2, "any");
  if (!any1.empty() && !any2.empty() && overlap(any1, any2) >= threshold) return true;
  const auto all1 = text_set(p1, "all"), all2 = text_set(p2, "all");
  return !all1.empty() && !all2.empty() && overlap(all1, all2) >= threshold;
}

int MiniRAGUpdater::optimize_patterns() {
  int removed = 0;
  std::erase_if(engine_.patterns, [&](const Pattern& p) {
    // Predefined patterns rated below 0.3 are erased in place from the engine's list.
    if (p.confidence >= 0.3) return false;
    kLog.info(fmt::format("Removed low-confidence pattern: {}", p.id));
    ++removed;
    return true;
  });

  std::vector<std::pair<std::string, Json>> snapshot;
  // The loops work on a copy so that erasing from the store does not disturb the iteration. A
  // victim that was already erased makes erase return 0 and is not counted again.
  for (const auto& [id, entry] : engine_.store.items()) snapshot.emplace_back(id, entry);
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    for (std::size_t j = i + 1; j < snapshot.size(); ++j) {
      if (!_patterns_similar(snapshot[i].second, snapshot[j].second)) continue;
      // The entry with the smaller or equal ts is removed, so on a tie the earlier one in store
      // order goes. After one pair is acted on, the loop moves on to the next i.
      const bool first_older = entry_ts(snapshot[i].second) <= entry_ts(snapshot[j].second);
      const std::string& victim = first_older ? snapshot[i].first : snapshot[j].first;
      if (engine_.store.erase(victim)) {
        kLog.info(fmt::format("Removed duplicate learned pattern: {}", victim));
        ++removed;
      }
      break;
    }
  }
  // Nothing is written when nothing was removed.
  if (removed > 0) engine_._save_store();
  return removed;
}

}  // namespace brivet
