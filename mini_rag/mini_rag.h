// MiniRAG: the pattern engine every query meets first. Holds the predefined
// patterns of mini_rag/patterns.yaml (installation root) and the learned
// patterns of the learned store (a JSON file), scores a query against them
// and returns a MatchResult: "answer", "cta" or "fallback". Also keeps the
// CTA registry and appends one JSON line per match to the interaction log.
//
// One engine is used by one thread at a time; several engines (threads or
// processes) may share the store file: _save_store() re-reads the file under
// a lock and merges, so no engine loses another's entries. A store file that
// cannot be parsed is kept aside beside it, never replaced by a smaller
// merge; the engine goes on from the store this process last held.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mini_rag/pattern.h"
#include "util/json_io.h"
#include "util/regex.h"

namespace brivet {

class MiniRAG {
 public:
  // `config` is the "mini_rag" configuration section (null or {} for defaults).
  explicit MiniRAG(const Json& config);

  void register_cta(const std::string& name, Json schema, CtaHandler handler, CtaQueryArgs query_args = {});
  // The registry entry of `name`, or nullptr.
  const CtaEntry* find_cta(std::string_view name) const;

  MatchResult match(std::string_view query, const Json& context = nullptr);

  // Stores `example` in quarantine under a new "learned_{secs}_{n}" id. When
  // an entry learned from the same question (meta "original_query" or
  // "query", case and spacing aside) waits in quarantine, `example` replaces
  // it under its id instead (the question's first wording and "ts" kept,
  // "times_learned" counted, "last_learned" set).
  std::string learn(Json example);
  // Activates (approve) or removes (reject) a quarantined entry and saves
  // the store. False, logged, when the entry is not in quarantine or the
  // store could not be saved.
  bool approve_pattern(const std::string& id);
  bool reject_pattern(const std::string& id);

  Json get_quarantined_patterns() const;
  Json get_pattern_stats() const;
  Json get_stats() const;

  // Writes the learned store (bounded by max_store_size, merged with what
  // other engines saved meanwhile). Failures are logged, never thrown: the
  // result says whether the file was written.
  bool _save_store();
  double _calculate_confidence(std::string_view query, const Pattern& pattern,
                               const Json& context) const;

  // Why match() cannot read the learned entry `entry`, or nullopt when it
  // can: an entry is a mapping whose pattern, when it has one, is a mapping
  // whose "patterns", "any" and "all", where given, are lists of texts.
  // match() skips such an entry with a warning, learning leaves it in
  // quarantine, and the dashboard does not list it.
  static std::optional<std::string> learned_entry_problem(const Json& entry);

  // The shipped patterns file: <installation root>/mini_rag/patterns.yaml.
  static std::filesystem::path patterns_file();
  // The learned store of a "mini_rag" section: its store_path, else
  // "data/mini_rag_store.json" (relative to the working directory).
  static std::filesystem::path store_path_for(const Json& config);

  // Engine state; other components read and change it directly.
  std::vector<Pattern> patterns;  // patterns-file order, ids unique
  Json store = Json::object();    // id -> learned entry, store order
  std::vector<std::pair<std::string, CtaEntry>> ctas;
  Json stats;  // total_queries, cache_hits, cta_triggers, fallbacks, learning_events
  double confidence_threshold = 0.6;
  std::size_t max_store_size = 500;
  std::filesystem::path store_path;
  std::filesystem::path log_path;
  Json config;

 private:
  void load_patterns();
  void load_store();
  // Handles a store file that could not be loaded: a damaged one is kept
  // aside and the store this process last held is written back and used.
  void recover_store(const std::string& error);
  // Takes `saved` (as read or written) as the base of the next merge.
  void set_base(std::shared_ptr<const Json> saved);
  void log_interaction(std::string_view query, const MatchResult& result, double latency);
  // Lets the matched action's registry entry take its open arguments from the query.
  void complete_cta_args(Json& cta, std::string_view query) const;
  Json* quarantined_entry(const std::string& id);
  // The compiled form of a pattern expression, or nullptr when it does not
  // compile. Cached per engine by expression text.
  const Regex* regex_for(const std::string& expression) const;
  // Scores a pattern given the lower-cased query; `context_text` is the
  // lower-cased JSON text of the context (empty when there is none).
  template <class List>
  double score(std::string_view type, const List& phrases, const List& any, const List& all,
               const std::vector<std::string>& context_keywords, std::string_view query_lower,
               std::string_view context_text) const;

  // The store as last read or written (the base of the three-way merge),
  // and when that was.
  std::shared_ptr<const Json> loaded_store_ = std::make_shared<const Json>(Json::object());
  double loaded_at_ = 0;
  std::set<std::string> skipped_entries_;  // malformed learned entries already warned about
  mutable std::unordered_map<std::string, std::shared_ptr<const Regex>> regex_cache_;
};

}  // namespace brivet
