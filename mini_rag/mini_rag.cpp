/*
 * Matches a query against predefined patterns read from a YAML file and learned entries kept in a
 * JSON store. Each is scored by its type (exact, regex or keywords), and the best one is returned
 * when it clears its threshold. learn puts entries in quarantine, and only approve_pattern makes
 * them matchable. Every match appends a line to a size-rotated interaction log. Saves merge three
 * ways under the file's lock against the copy last read or written, so engines sharing the store
 * file keep each other's changes. Parsed patterns, compiled regexes and the last good store are
 * shared by every engine in the process.
 */
#include "mini_rag/mini_rag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {
namespace fs = std::filesystem;

namespace {

// The interaction log is rotated once it grows past this size.
constexpr std::uintmax_t kMaxInteractionLogBytes = 5 * 1024 * 1024;

const log::Logger& logger() {
  static const log::Logger l("mini_rag.mini_rag");
  return l;
}

// Serialises interaction-log appends of every engine in the process.
std::mutex& interaction_log_mutex() {
  static std::mutex m;
  return m;
}

// ---- YAML to JSON -------------------------------------------------------

bool is_int_text(const std::string& s) {
  // An optional sign followed by at least one ASCII digit. "+", "-" and the empty string are not
  // integers.
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Accepts forms such as "1.", ".5", "1e3" and "-2.5E-1": digits must appear before or after the
// point. An exponent needs digits of its own, so "." and "1e" fail.
bool is_float_text(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (!digits) return false;
  // The exponent is only examined after mantissa digits were seen.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, exp_digits = true;
    if (!exp_digits) return false;
  }
  return i == s.size();
}

// A plain (unquoted) scalar resolved the way the YAML core schema does;
// quoted scalars stay text.
Json yaml_scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() != "?") return s;  // quoted or explicitly tagged: text
  // An empty plain scalar is null as well, so "key:" with no value reads as null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // An integer too large for long long is read as a double instead, for example
  // 99999999999999999999.
  if (is_int_text(s)) {
    try {
      return std::stoll(s);
    } catch (const std::out_of_range&) {
      return std::stod(s);
    }
  }
  if (is_float_text(s)) return std::stod(s);
  // Checked after the number tests because these forms start with a dot and fail them.
  if (s == ".inf" || s == "+.inf" || s == ".Inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf") return -HUGE_VAL;
  return s;
}

// Nested no deeper than a JSON document may be (kMaxJsonDepth).
Json yaml_to_json(const YAML::Node& node, int depth = 0) {
  // Depth counts containers only: the root mapping is depth 1, and scalars never reach the limit.
  if ((node.IsSequence() || node.IsMap()) && ++depth > kMaxJsonDepth) throw JsonTooDeep();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return yaml_scalar(node);
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item, depth));
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : node) {
        // A key that is not a scalar or repeats throws. That makes parse_patterns_file discard the
        // whole file.
        if (!kv.first.IsScalar()) throw std::runtime_error("mapping keys must be scalars");
        const std::string key = kv.first.Scalar();
        if (out.contains(key)) throw std::runtime_error(fmt::format("duplicate key '{}'", key));
        out[key] = yaml_to_json(kv.second, depth);
      }
      return out;
    }
  }
  return nullptr;
}

// ---- scoring helpers ----------------------------------------------------

// `s` lower-cased; `buf` holds the text when it had to change.
std::string_view lowered(const std::string& s, std::string& buf) {
  // Returns s itself when it has no ASCII capital and no byte with the high bit set, avoiding a
  // copy. Otherwise the view points into buf, so it stays valid only until the next call with the
  // same buf.
  for (const char c : s) {
    if ((c >= 'A' && c <= 'Z') || (static_cast<unsigned char>(c) & 0x80)) {
      buf = text::lower(s);
      return buf;
    }
  }
  return s;
}

bool is_text(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

bool contains_text(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A list of texts inside a learned entry (absent or null: empty); the
// entry has passed MiniRAG::learned_entry_problem.
struct JsonTexts {
  // A null pointer stands for a member that is absent or not a list.
  const Json* value = nullptr;
};

bool list_empty(const std::vector<std::string>& list) { return list.empty(); }
// Overloads let score take predefined vectors and learned JSON lists through the same template.
bool list_empty(const JsonTexts& list) { return !list.value || list.value->empty(); }

template <class F>
void for_each_text(const std::vector<std::string>& list, F&& f) {
  for (const auto& s : list) f(s);
}

template <class F>
void for_each_text(const JsonTexts& list, F&& f) {
  if (!list.value) return;
  for (const auto& item : *list.value) {
    if (item.is_string()) f(item.get_ref<const std::string&>());
  }
}

// A member that is missing or not a list gives the empty wrapper.
JsonTexts entry_list(const Json& pattern, const char* key) {
  const auto it = pattern.find(key);
  if (it == pattern.end() || !it->is_array()) return {};
  return {&*it};
}

// The winning pattern so far.
struct Best {
  // The pointers refer into patterns and store, so a Best is valid only while neither changes,
  // which holds during one match call.
  double score = 0.0;
  const Pattern* predefined = nullptr;
  const std::string* learned_id = nullptr;
  const Json* learned = nullptr;
  std::string learned_type;
};

}  // namespace

// ---- construction and loading -------------------------------------------

fs::path MiniRAG::store_path_for(const Json& config) {
  // The default is relative, so it resolves against the working directory.
  const auto it = config.is_object() ? config.find("store_path") : config.end();
  return it != config.end() && it->is_string() ? it->get<std::string>() : "data/mini_rag_store.json";
}

// A null config becomes {}. Any other value that is not an object is kept in config but read as
// empty.
MiniRAG::MiniRAG(const Json& config_in) : config(config_in.is_null() ? Json::object() : config_in) {
  const Json empty = Json::object();
  const Json& c = config.is_object() ? config : empty;
  auto text_or = [&](const char* key, const char* fallback) {
    const auto it = c.find(key);
    return (it != c.end() && it->is_string()) ? it->get<std::string>() : std::string(fallback);
  };
  store_path = store_path_for(c);
  log_path = text_or("log_path", "logs/mini_rag.log");
  if (const auto it = c.find("max_store_size"); it != c.end() && it->is_number()) {
    // A negative size clamps to 0 and a fraction truncates, so 100.9 gives 100.
    max_store_size = static_cast<std::size_t>(std::max(0.0, it->get<double>()));
  }
  if (const auto it = c.find("confidence_threshold"); it != c.end() && it->is_number()) {
    confidence_threshold = it->get<double>();
  }

  stats = Json::object();
  for (const char* key : {"total_queries", "cache_hits", "cta_triggers", "fallbacks", "learning_events"}) {
    stats[key] = 0;
  }

  // Failures to create the directories are not reported here; they show up when the store or the
  // log is written.
  std::error_code ec;
  if (store_path.has_parent_path()) paths::create_data_directories(store_path.parent_path(), ec);
  if (log_path.has_parent_path()) paths::create_data_directories(log_path.parent_path(), ec);

  // Patterns load before the store. Neither throws: each leaves its member empty on failure.
  load_patterns();
  load_store();
  logger().info(fmt::format("Mini RAG initialized with {} patterns and {} learned entries", patterns.size(),
                            store.size()));
}

// A fixed place under the install root; no config key changes it.
fs::path MiniRAG::patterns_file() { return paths::install_root() / "mini_rag" / "patterns.yaml"; }

namespace {

// The patterns file as last parsed, shared by the engines of the process
// and parsed again when its size or modification time changes.
struct ParsedPatterns {
  fs::path file;
  std::uintmax_t size = 0;
  fs::file_time_type mtime;
  std::vector<Pattern> patterns;
  std::string error;  // why the file could not be loaded, or empty
};

// Any error, including one raised by Pattern::from_item for a single item, discards every pattern
// and keeps only the message.
ParsedPatterns parse_patterns_file(const fs::path& file) {
  ParsedPatterns parsed;
  try {
    const YAML::Node root = YAML::LoadFile(file.string());
    // The root must be a mapping; a list or scalar document is an error.
    if (!root.IsMap()) throw std::runtime_error("the patterns file must hold a mapping");
    const Json doc = yaml_to_json(root);
    std::unordered_map<std::string, std::size_t> index;
    // A mapping without a patterns key loads zero patterns without error.
    if (doc.contains("patterns")) {
      const Json& items = doc["patterns"];
      if (!items.is_array()) throw std::runtime_error("'patterns' must be a list");
      for (const auto& item : items) {
        Pattern p = Pattern::from_item(item);
        // A repeated id replaces the earlier pattern in its original slot. Ids a, b, a give two
        // patterns: the second a, then b.
        if (const auto it = index.find(p.id); it != index.end()) {
          parsed.patterns[it->second] = std::move(p);
        } else {
          index.emplace(p.id, parsed.patterns.size());
          parsed.patterns.push_back(std::move(p));
        }
      }
    }
  } catch (const std::exception& e) {
    parsed.patterns.clear();
    parsed.error = e.what();
  }
  return parsed;
}

}  // namespace

// Called by the constructor, after which patterns holds this engine's copy.
void MiniRAG::load_patterns() {
  patterns.clear();
  const fs::path file = patterns_file();
  std::error_code ec;
  // A missing file shows up as an error from the size or time query, and leaves patterns empty
  // with a warning.
  const auto size = fs::file_size(file, ec);
  const auto mtime = ec ? fs::file_time_type() : fs::last_write_time(file, ec);
  if (ec) {
    logger().warning(fmt::format("Patterns file not found: {}", file.string()));
    return;
  }
  static std::mutex mutex;
  static std::shared_ptr<const ParsedPatterns> cached;
  std::shared_ptr<const ParsedPatterns> parsed;
  {
    std::lock_guard lock(mutex);
    // The cached parse is reused only when path, size and modification time all equal those
    // recorded with it.
    if (cached && cached->file == file && cached->size == size && cached->mtime == mtime) parsed = cached;
  }
  if (!parsed) {
    // Parsing runs outside the lock, so two engines may parse at the same time; the last to finish
    // becomes the cached copy.
    auto fresh = std::make_shared<ParsedPatterns>(parse_patterns_file(file));
    fresh->file = file;
    fresh->size = size;
    fresh->mtime = mtime;
    parsed = fresh;
    std::lock_guard lock(mutex);
    cached = parsed;
  }
  // A failed parse is cached too, so a broken file is not parsed again until its size or time
  // changes.
  if (!parsed->error.empty()) {
    logger().error(fmt::format("Failed to load patterns: {}", parsed->error));
    return;
  }
  // Each engine copies the vector, so later cache replacements never change an engine's patterns.
  patterns = parsed->patterns;
  logger().info(fmt::format("Loaded {} predefined patterns", patterns.size()));
}

namespace {

// The learned store this process last read or wrote, per store file: an
// engine that meets a damaged file goes on from it instead of from nothing.
std::mutex& last_good_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, std::shared_ptr<const Json>>& last_good_stores() {
  // Allocated and never freed, so it outlives the destructors of other statics.
  static auto& stores = *new std::unordered_map<std::string, std::shared_ptr<const Json>>();
  return stores;
}

// A normalised absolute path, so "data/x.json" and "./data/x.json" share one entry. If the
// absolute path cannot be formed, the path as given is normalised instead.
std::string store_key(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

std::shared_ptr<const Json> last_good_store(const fs::path& path) {
  std::lock_guard lock(last_good_mutex());
  const auto it = last_good_stores().find(store_key(path));
  return it == last_good_stores().end() ? nullptr : it->second;
}

// A copy kept aside this long before an engine read the store may not have
// been seen by it (file times run on a coarser clock).
constexpr double kKeptAsideSlackSeconds = 2.0;

}  // namespace

// Records when the store was read or written, and publishes saved as the process's last good copy
// for this path. loaded_store_ becomes the merge base of the next _save_store.
void MiniRAG::set_base(std::shared_ptr<const Json> saved) {
  loaded_at_ = timefmt::now_epoch();
  {
    std::lock_guard lock(last_good_mutex());
    last_good_stores()[store_key(store_path)] = saved;
  }
  loaded_store_ = std::move(saved);
}

// Starts from an empty store and base. A missing file means a new store, not an error; it leaves
// the last good copy untouched.
void MiniRAG::load_store() {
  store = Json::object();
  loaded_store_ = std::make_shared<const Json>(Json::object());
  loaded_at_ = timefmt::now_epoch();
  std::error_code ec;
  if (!fs::exists(store_path, ec)) {
    logger().info("Creating new Mini RAG store");
    return;
  }
  try {
    // A read error or a document that is not an object goes to recover_store.
    Json data = read_json_file(store_path);
    if (!data.is_object()) throw std::runtime_error("the store is not a JSON object");
    store = std::move(data);
    logger().info(fmt::format("Loaded {} learned entries from store", store.size()));
    set_base(std::make_shared<const Json>(store));
  } catch (const std::exception& e) {
    recover_store(e.what());
  }
}

// Re-reads the file under its lock before choosing what to start from.
void MiniRAG::recover_store(const std::string& error) {
  const std::shared_ptr<const Json> held = last_good_store(store_path);
  try {
    FileLock lock(store_path);
    SharedJsonRead read = read_shared_json(store_path);
    // Another engine may have rewritten the file between the first read and taking the lock.
    if (!read.damaged) {  // put right by another engine meanwhile
      store = std::move(read.document);
      logger().info(fmt::format("Loaded {} learned entries from store", store.size()));
      set_base(std::make_shared<const Json>(store));
      return;
    }
    // Only a non-empty held copy is written back. With none, the store and base stay as load_store
    // left them, both empty.
    if (held && !held->empty()) {
      write_json_file(store_path, *held);
      store = *held;
      set_base(held);
      logger().error(fmt::format("Failed to load store: {}; wrote back the {} entries this process held",
                                 read.damaged->message(), held->size()));
    } else {
      logger().error(fmt::format("Failed to load store: {}; starting with an empty store", read.damaged->message()));
    }
  } catch (const std::exception& e) {
    // Unreadable, or it could not be moved aside: it is left alone (a save
    // will not replace it either); matching goes on from what we held.
    if (held) store = *held;
    // By now store holds the held copy, if any, but the base is still the empty one load_store
    // set. A later save therefore treats every held entry as this engine's change.
    logger().error(fmt::format("Failed to load store: {} ({})", error, e.what()));
  }
}

// ---- CTA registry -------------------------------------------------------

void MiniRAG::register_cta(const std::string& name, Json schema, CtaHandler handler, CtaQueryArgs query_args) {
  // Registration order is kept. Registering a name again replaces its schema, handler and
  // query_args in place.
  CtaEntry entry{std::move(schema), std::move(handler), std::move(query_args)};
  const auto it = std::find_if(ctas.begin(), ctas.end(), [&](const auto& kv) { return kv.first == name; });
  if (it != ctas.end()) {
    it->second = std::move(entry);
  } else {
    ctas.emplace_back(name, std::move(entry));
  }
  logger().info(fmt::format("Registered CTA: {}", name));
}

// Linear search; the pointer stays valid until ctas is changed.
const CtaEntry* MiniRAG::find_cta(std::string_view name) const {
  for (const auto& [n, entry] : ctas) {
    if (n == name) return &entry;
  }
  return nullptr;
}

// ---- scoring ------------------------------------------------------------

const Regex* MiniRAG::regex_for(const std::string& expression) const {
  // The engine's own map is tried first, then the shared map under its mutex.
  auto it = regex_cache_.find(expression);
  if (it != regex_cache_.end()) return it->second.get();
  // Compiled expressions are shared by every engine of the process (an
  // engine lives for one query); the shared table is bounded.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const Regex>> shared;
  std::shared_ptr<const Regex> compiled;
  {
    std::lock_guard lock(mutex);
    if (const auto found = shared.find(expression); found != shared.end()) compiled = found->second;
  }
  // A failed compile is stored as null in both maps, so each engine compiles a bad expression at
  // most once and then treats it as no hit.
  if (!compiled) {
    try {
      compiled = std::make_shared<const Regex>(expression, RegexOptions{.caseless = true});
    } catch (const RegexError&) {
      // An expression that does not compile is skipped.
    }
    std::lock_guard lock(mutex);
    // When the shared map reaches 4096 entries it is emptied before the insert. Engines keep their
    // regexes alive through their own shared_ptr copies.
    if (shared.size() >= 4096) shared.clear();
    shared.emplace(expression, compiled);
  }
  // The raw pointer stays valid as long as this engine's regex_cache_ holds it.
  return regex_cache_.emplace(expression, std::move(compiled)).first->second.get();
}

template <class List>
double MiniRAG::score(std::string_view type, const List& phrases, const List& any, const List& all,
                      const std::vector<std::string>& context_keywords, std::string_view query_lower,
                      std::string_view context_text) const {
  std::string buf;
  // Every hit adds 1 to both total and matches, so exact and regex score 1.0 when any phrase hits
  // and 0 otherwise. Exact means the lower-cased phrase occurs anywhere in the query, not
  // equality.
  if (type == "exact" || type == "regex") {
    const bool regex = type == "regex";
    double total = 0.0;
    int matches = 0;
    for_each_text(phrases, [&](const std::string& p) {
      const bool hit = regex ? [&] {
        const Regex* re = regex_for(p);
        return re && re->contains(query_lower);
      }()
                             : contains_text(query_lower, lowered(p, buf));
      if (hit) {
        total += 1.0;
        ++matches;
      }
    });
    return matches > 0 ? std::min(1.0, total / matches) : 0.0;
  }
  // Any other type scores 0, so such a pattern never wins.
  if (type != "keywords") return 0.0;

  // For example, any ["git","commit"], all ["push"] and the query "git push now" give 0.35 for
  // git, 0.2 for push and 0.3 for having all, which makes 0.85.
  double total = 0.0;
  bool any_found = false;
  for_each_text(any, [&](const std::string& kw) {
    if (contains_text(query_lower, lowered(kw, buf))) {
      total += 0.35;
      any_found = true;
    }
  });
  // A list that is empty, null or absent counts as no requirement.
  const bool has_all = !list_empty(all);
  if (has_all) {
    bool missing = false;
    for_each_text(all, [&](const std::string& kw) {
      if (contains_text(query_lower, lowered(kw, buf))) {
        total += 0.2;
      } else {
        missing = true;
      }
    });
    // One missing required keyword scores 0, whatever the any list matched.
    if (missing) return 0.0;
    total += 0.3;
  }
  // Each context keyword found adds 0.1, but only on top of an any or all hit; context alone
  // scores nothing.
  if (!context_text.empty() && !context_keywords.empty()) {
    for (const auto& kw : context_keywords) {
      if (contains_text(context_text, lowered(kw, buf))) total += 0.1;
    }
  }
  // Capped at 1.0, so five context hits cannot push a score past it.
  if (any_found || has_all) return std::min(1.0, total);
  return 0.0;
}

namespace {

// Invalid UTF-8 is repaired before lowering, so the scoring always works on valid text.
std::string lower_query(std::string_view query) {
  return text::is_valid_utf8(query) ? text::lower(query) : text::lower(text::repair_utf8(query));
}

// A falsy context gives empty text, which turns context scoring off. Otherwise the whole context
// becomes one lower-cased JSON line, so keywords can match keys as well as values.
std::string context_text_of(const Json& context) {
  if (!json_truthy(context)) return {};
  return text::lower(dump_json_line(context));
}

}  // namespace

double MiniRAG::_calculate_confidence(std::string_view query, const Pattern& pattern,
                                      const Json& context) const {
  const std::string q = lower_query(query);
  // The context is only serialised when the pattern has context keywords, since score ignores it
  // otherwise.
  const std::string ctx = pattern.context_keywords.empty() ? std::string() : context_text_of(context);
  return score(pattern.type, pattern.patterns, pattern.any_keywords, pattern.all_keywords,
               pattern.context_keywords, q, ctx);
}

// Returns the first problem as text, or nullopt when the entry can be scored. Only patterns, any
// and all are checked, and lists that are null count as absent.
std::optional<std::string> MiniRAG::learned_entry_problem(const Json& entry) {
  if (!entry.is_object()) return "it is not a mapping";
  const auto pattern = entry.find("pattern");
  if (pattern == entry.end() || !json_truthy(*pattern)) return std::nullopt;  // matches nothing
  if (!pattern->is_object()) return "its pattern is not a mapping";
  for (const char* key : {"patterns", "any", "all"}) {
    const auto list = pattern->find(key);
    if (list == pattern->end() || list->is_null()) continue;
    if (!list->is_array()) return fmt::format("pattern member '{}' is not a list", key);
    for (const Json& item : *list) {
      if (!item.is_string()) return fmt::format("pattern list holds a non-text value: {}", dump_json_line(item));
    }
  }
  return std::nullopt;
}

// ---- matching -----------------------------------------------------------

MatchResult MiniRAG::match(std::string_view query, const Json& context) {
  // Counted before scoring, so every call adds one, fallback or not.
  stats["total_queries"] = stats["total_queries"].get<std::int64_t>() + 1;
  const auto start = std::chrono::steady_clock::now();

  const std::string q = lower_query(query);
  const std::string ctx = context_text_of(context);

  Best best;
  for (const auto& p : patterns) {
    const double s = score(p.type, p.patterns, p.any_keywords, p.all_keywords, p.context_keywords, q, ctx);
    // Strict greater-than: on equal scores the earlier pattern wins. Predefined patterns are
    // scanned first, so they beat learned entries with the same score, and a score of 0 never
    // wins.
    if (s > best.score) best = Best{s, &p, nullptr, nullptr, {}};
  }

  static const std::vector<std::string> no_context_keywords;
  // The store is always an object here, because load_store, recover_store and _save_store only
  // ever assign objects.
  for (const auto& [id, entry] : store.get_ref<const Json::object_t&>()) {
    if (!entry.is_object()) continue;
    const auto status = entry.find("status");
    // Only active entries match; quarantined ones wait for approve_pattern.
    if (status == entry.end() || !is_text(*status, "active")) continue;
    const auto pat = entry.find("pattern");
    if (pat == entry.end() || !json_truthy(*pat)) continue;
    // One malformed entry must not take every other pattern down with it.
    if (const auto problem = learned_entry_problem(entry)) {
      // Each malformed id is logged once per engine, because skipped_entries_ remembers it.
      if (skipped_entries_.insert(id).second) {
        logger().warning(fmt::format("Skipping malformed learned entry {} ({})", id, *problem));
      }
      continue;
    }

    std::string type = "keywords";
    // A missing type means keywords; a type that is not text becomes "" and scores 0.
    if (const auto t = pat->find("type"); t != pat->end()) type = t->is_string() ? t->get<std::string>() : "";
    // Learned entries get no context keywords, so context never adds to their score.
    const double s = score(type, entry_list(*pat, "patterns"), entry_list(*pat, "any"), entry_list(*pat, "all"),
                           no_context_keywords, q, ctx);
    if (s > best.score) best = Best{s, nullptr, &id, &entry, std::move(type)};
  }

  const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  MatchResult result;
  auto fallback = [&](const char* reason) {
    stats["fallbacks"] = stats["fallbacks"].get<std::int64_t>() + 1;
    result.outcome = "fallback";
    result.confidence = 0.0;
    result.trace = Json::object();
    result.trace["reason"] = reason;
  };

  if (!best.predefined && !best.learned) {
    fallback("no_pattern_match");
  } else {
    std::string id, type;
    Json answer, cta;
    // A learned entry without a numeric confidence uses 0.7 as its own threshold.
    double own = 0.7;
    if (best.predefined) {
      id = best.predefined->id;
      type = best.predefined->type;
      answer = best.predefined->answer;
      cta = best.predefined->cta;
      own = best.predefined->confidence;
    } else {
      const Json& e = *best.learned;
      id = *best.learned_id;
      type = best.learned_type;
      answer = e.value("answer", Json(nullptr));
      cta = e.value("cta", Json(nullptr));
      if (const auto c = e.find("confidence"); c != e.end() && c->is_number()) own = c->get<double>();
    }
    // The stricter of the pattern's own confidence and the engine's threshold applies. With an
    // engine threshold of 0.85, own 0.9 needs 0.9 and own 0.6 needs 0.85; own 0 or below uses the
    // engine's alone.
    const double threshold = own > 0 ? std::max(own, confidence_threshold) : confidence_threshold;
    if (best.score >= threshold) {
      result.confidence = best.score;
      result.pattern_id = id;
      result.trace = Json::object();
      result.trace["source"] = "pattern";
      result.trace["type"] = type;
      // A truthy cta wins over an answer on the same pattern, and its args may be filled in from
      // the query.
      if (json_truthy(cta)) {
        stats["cta_triggers"] = stats["cta_triggers"].get<std::int64_t>() + 1;
        result.outcome = "cta";
        result.cta = std::move(cta);
        complete_cta_args(result.cta, query);
      } else {
        stats["cache_hits"] = stats["cache_hits"].get<std::int64_t>() + 1;
        result.outcome = "answer";
        result.content = std::move(answer);
      }
    } else {
      fallback("below_confidence_threshold");
    }
  }

  // Logged for every outcome, fallbacks included, with the latency of the scoring only.
  log_interaction(query, result, latency);
  return result;
}

// Edits the result's cta in place; every early return leaves it unchanged.
void MiniRAG::complete_cta_args(Json& cta, std::string_view query) const {
  if (!cta.is_object()) return;
  const auto name = cta.find("name");
  if (name == cta.end() || !name->is_string()) return;
  const CtaEntry* entry = find_cta(name->get_ref<const std::string&>());
  // Only a registered action that has a query_args function gets its args filled.
  if (!entry || !entry->query_args) return;
  Json args = cta.value("args", Json::object());
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return;
  // Absent or null args are passed as {}. If query_args throws, args keep their previous value or
  // stay absent.
  try {
    cta["args"] = entry->query_args(args, query);
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Could not take the arguments of {} from the query: {}", name->get<std::string>(), e.what()));
  }
}

// Never throws: every failure ends in an error log line.
void MiniRAG::log_interaction(std::string_view query, const MatchResult& result, double latency) {
  try {
    Json line = Json::object();
    line["timestamp"] = timefmt::now_epoch();
    line["query"] = std::string(query);
    line["outcome"] = result.outcome;
    line["confidence"] = result.confidence;
    line["latency"] = latency;
    line["pattern_id"] = result.pattern_id;
    line["has_cta"] = !result.cta.is_null();
    line["trace"] = result.trace;
    const std::string text = dump_json_line(line) + "\n";

    // Each line is opened, appended and closed under the process-wide mutex; O_APPEND puts every
    // write at the current end of the file.
    std::lock_guard lock(interaction_log_mutex());
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", log_path.string(), std::strerror(errno)));
    // The write is retried when a signal interrupts it.
    ssize_t n;
    do {
      n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // errno is saved before fstat and close can overwrite it.
    const int write_errno = errno;
    struct stat st {};
    // Size is checked after the append, so the line that crosses 5 MiB still goes to the old file
    // and the next one starts a new file.
    const bool full = ::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kMaxInteractionLogBytes;
    ::close(fd);
    // Bounded: a full log becomes "<name>.1" (replacing the previous one).
    if (full) ::rename(log_path.c_str(), (log_path.string() + ".1").c_str());
    // Write errors are reported after the rotation step, which runs either way.
    if (n < 0) throw std::runtime_error(fmt::format("cannot write {}: {}", log_path.string(), std::strerror(write_errno)));
    if (static_cast<std::size_t>(n) != text.size()) {
      throw std::runtime_error(fmt::format("short write to {}", log_path.string()));
    }
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to log interaction: {}", e.what()));
  }
}

// ---- learning and moderation --------------------------------------------

namespace {
bool in_quarantine(const Json& entry) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("status");
  return it != entry.end() && is_text(*it, "quarantine");
}

// The question an entry was learned from ("original_query", else "query" of
// its meta), lower-cased with its spaces collapsed; "" when it names none.
std::string learned_question(const Json& entry) {
  // original_query is preferred over query. For example, "  Deploy  NOW " gives "deploy now".
  if (!entry.is_object()) return {};
  const auto meta = entry.find("meta");
  if (meta == entry.end() || !meta->is_object()) return {};
  for (const char* key : {"original_query", "query"}) {
    const auto it = meta->find(key);
    if (it != meta->end() && it->is_string()) {
      return text::join(text::split_whitespace(text::lower(it->get<std::string>())), " ");
    }
  }
  return {};
}
}  // namespace

// Throws only for an argument that is not an object. Otherwise the entry is stored in quarantine
// and its id returned, even when the save fails, since _save_store's result is not checked.
std::string MiniRAG::learn(Json example) {
  if (!example.is_object()) throw std::invalid_argument("a learned entry must be a JSON object");
  stats["learning_events"] = stats["learning_events"].get<std::int64_t>() + 1;

  const double now = timefmt::now_epoch();
  // The hash is taken of the entry as given, before meta is added, and its remainder modulo 1000
  // becomes the id's number.
  std::size_t number = std::hash<std::string>{}(dump_json_line(example)) % 1000;

  // A missing or non-object meta is replaced by {}. ts is always overwritten, and source defaults
  // to "unknown".
  Json& meta = example["meta"];
  if (!meta.is_object()) meta = Json::object();
  meta["ts"] = now;
  if (!meta.contains("source")) meta["source"] = "unknown";
  // The status is forced to quarantine even when the example said otherwise.
  example["status"] = "quarantine";

  // One entry in quarantine per question: the same question learned again
  // reinforces it (newest content; the question as first asked and the
  // first time kept; times counted).
  if (const std::string question = learned_question(example); !question.empty()) {
    // Only a quarantined entry is reinforced. An active entry with the same question does not stop
    // a new one.
    for (auto& [stored_id, stored] : store.items()) {
      if (!in_quarantine(stored) || learned_question(stored) != question) continue;
      const Json old_meta = stored.value("meta", Json::object());
      const Json first = old_meta.is_object() ? old_meta.value("ts", Json(now)) : Json(now);
      const Json times = old_meta.is_object() ? old_meta.value("times_learned", Json(1)) : Json(1);
      meta["ts"] = first;
      for (const char* key : {"original_query", "query"}) {  // the question as first asked
        // The first asking is kept only when both the old and the new meta name the key.
        if (old_meta.is_object() && old_meta.contains(key) && meta.contains(key)) meta[key] = old_meta[key];
      }
      meta["last_learned"] = now;
      // A times_learned that is not an integer counts as 1, so the first reinforcement records 2.
      const long long count = (times.is_number_integer() ? times.get<long long>() : 1) + 1;
      meta["times_learned"] = count;
      const std::string id = stored_id;
      stored = std::move(example);
      // The new example replaces the whole stored entry, status and meta included, keeping its id.
      _save_store();
      logger().info(fmt::format("Reinforced quarantined pattern {} (learned {} times)", id, count));
      return id;
    }
  }

  // Every learned entry is a new one: an id already taken (the same entry
  // learned again within a second, or a colliding number) moves on to the
  // next free number instead of replacing what is stored.
  const auto seconds = static_cast<long long>(std::floor(now));
  // For example, a time of 1234.7 with hash remainder 999 gives learned_1234_999. If that id is
  // taken, the next try is learned_1234_0.
  std::string id = fmt::format("learned_{}_{}", seconds, number);
  // At most 1000 tries step through the numbers, wrapping from 999 to 0.
  for (int tries = 0; tries < 1000 && store.contains(id); ++tries) {
    number = (number + 1) % 1000;
    id = fmt::format("learned_{}_{}", seconds, number);
  }

  store[id] = std::move(example);
  _save_store();
  logger().info(fmt::format("Learned new pattern (quarantined): {}", id));
  return id;
}

// The entry `id` when it waits in quarantine; otherwise logs why not.
Json* MiniRAG::quarantined_entry(const std::string& id) {
  // Returns a pointer into the store, valid until the store changes.
  const auto it = store.find(id);
  if (it == store.end()) {
    logger().warning(fmt::format("Pattern {} not found", id));
    return nullptr;
  }
  if (!in_quarantine(*it)) {
    logger().warning(fmt::format("Pattern {} is not quarantined", id));
    return nullptr;
  }
  return &*it;
}

// Returns true only when the approval was saved.
bool MiniRAG::approve_pattern(const std::string& id) {
  Json* entry = quarantined_entry(id);
  if (!entry) return false;
  (*entry)["status"] = "active";
  if (!_save_store()) {
    // The id is looked up again because a failed save rebounds the store and may have dropped the
    // entry.
    if (const auto it = store.find(id); it != store.end()) (*it)["status"] = "quarantine";  // as the file has it
    return false;
  }
  logger().info(fmt::format("Approved pattern: {}", id));
  return true;
}

bool MiniRAG::reject_pattern(const std::string& id) {
  const Json* entry = quarantined_entry(id);
  if (!entry) return false;
  // A copy is kept so that a failed save can put the entry back.
  Json kept = *entry;
  store.erase(id);
  if (!_save_store()) {
    store[id] = std::move(kept);  // as the file has it
    return false;
  }
  logger().info(fmt::format("Rejected and removed pattern: {}", id));
  return true;
}

Json MiniRAG::get_quarantined_patterns() const {
  Json out = Json::object();
  for (const auto& [id, entry] : store.items()) {
    if (in_quarantine(entry)) out[id] = entry;
  }
  return out;
}

// total_learned counts every store entry whatever its status; active and quarantined count only
// entries with that exact status text.
Json MiniRAG::get_pattern_stats() const {
  std::size_t active = 0, quarantined = 0;
  for (const auto& [id, entry] : store.items()) {
    if (!entry.is_object()) continue;
    const auto it = entry.find("status");
    if (it == entry.end()) continue;
    if (is_text(*it, "active")) ++active;
    if (is_text(*it, "quarantine")) ++quarantined;
  }
  Json out = Json::object();
  out["total_learned"] = store.size();
  out["active"] = active;
  out["quarantined"] = quarantined;
  out["predefined"] = patterns.size();
  return out;
}

// The runtime counters plus the current sizes of patterns, store and ctas.
Json MiniRAG::get_stats() const {
  Json out = stats;
  out["patterns_count"] = patterns.size();
  out["store_count"] = store.size();
  out["ctas_count"] = ctas.size();
  return out;
}

// ---- saving -------------------------------------------------------------

namespace {

using Members = Json::object_t;  // ordered id -> entry

// Keeps the `limit` newest entries by meta.ts (missing: 0), newest first;
// equal times keep their order.
Json bounded(Json entries, std::size_t limit) {
  // At or under the limit the input comes back unchanged in file order; over it, the result is
  // ordered newest first.
  if (entries.size() <= limit) return entries;
  auto& members = entries.get_ref<Members&>();
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    double ts = 0.0;
    const Json& e = (members.begin() + static_cast<std::ptrdiff_t>(i))->second;
    if (e.is_object()) {
      const auto meta = e.find("meta");
      if (meta != e.end() && meta->is_object()) {
        const auto t = meta->find("ts");
        if (t != meta->end() && t->is_number()) ts = t->get<double>();
      }
    }
    order.emplace_back(ts, i);
  }
  // For example, a limit of 2 with ts 5, 9, 7 keeps the entries with 9 and 7, in that order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::object();
  auto& kept = out.get_ref<Members&>();
  // Kept entries are moved out of the input, which is discarded afterwards.
  for (std::size_t k = 0; k < limit; ++k) {
    auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(order[k].second));
    kept.emplace_back(m.first, std::move(m.second));
  }
  return out;
}

// The views point into the object's keys, so the index is valid only while that object is
// unchanged.
std::unordered_map<std::string_view, const Json*> index_of(const Json& object) {
  std::unordered_map<std::string_view, const Json*> out;
  out.reserve(object.size());
  for (const auto& [id, entry] : object.get_ref<const Members&>()) out.emplace(id, &entry);
  return out;
}

}  // namespace

bool MiniRAG::_save_store() {
  try {
    // Three-way merge under the file's lock: the file as it is now
    // (`current`), the store as we last read or wrote it (the base), and our
    // in-memory store.
    Json written = update_json_file(store_path, [&](Json& current, const SharedJsonRead& read) {
      // ours is the in-memory store, base the copy from the last load or save, and theirs the file
      // as found under the lock.
      const auto ours = index_of(store);
      const auto base = index_of(*loaded_store_);
      const auto theirs = index_of(current);
      // An id counts as changed by us when it is new since the base or differs from it.
      auto changed_by_us = [&](std::string_view id, const Json& value) {
        const auto b = base.find(id);
        return b == base.end() || *b->second != value;
      };
      // Entries of the base missing from the file were removed by another
      // engine (or cleared by the cache endpoint), unless the file was
      // damaged and kept aside since we read it: then it tells nothing.
      std::optional<bool> file_lost_entries;
      // Computed once, and only when needed. An entry missing from the file and unchanged since
      // the base is kept only if the file was damaged, or was kept aside no earlier than 2 seconds
      // before our read.
      auto lost = [&] {
        if (!file_lost_entries) {
          file_lost_entries = read.damaged.has_value() ||
                              last_kept_aside(store_path) >= loaded_at_ - kKeptAsideSlackSeconds;
        }
        return *file_lost_entries;
      };

      Json merged = Json::object();
      auto& out = merged.get_ref<Members&>();
      // File entries keep their file order. For example, base {a:1}, ours {a:1,b:2} and file
      // {a:3,c:4} give a:3 and c:4 here, then b:2 below.
      for (const auto& [id, value] : current.get_ref<const Members&>()) {
        if (const auto o = ours.find(id); o != ours.end()) {
          out.emplace_back(id, changed_by_us(id, *o->second) ? *o->second : value);
        } else if (!base.count(id)) {
          out.emplace_back(id, value);  // saved by another engine
        }  // else: removed by us
      }
      // Entries found only in memory come after the file's, in memory order.
      for (const auto& [id, value] : store.get_ref<const Members&>()) {
        if (theirs.count(id)) continue;
        if (changed_by_us(id, value) || lost()) out.emplace_back(id, value);  // else: removed by another engine
      }
      // Bounding runs after the merge, so the newest max_store_size entries survive whichever
      // engine wrote them.
      current = bounded(std::move(merged), max_store_size);
      if (read.damaged) {
        logger().error(fmt::format("Damaged learned store: {}; saved the {} entries this engine holds",
                                   read.damaged->message(), current.size()));
      }
    });
    auto saved = std::make_shared<const Json>(std::move(written));
    // The written document becomes both the store and the base, so other engines' changes appear
    // in memory after each save.
    store = *saved;
    set_base(std::move(saved));
    logger().debug(fmt::format("Saved {} entries to store", store.size()));
    return true;
  } catch (const std::exception& e) {
    // On failure the in-memory store is still bounded to max_store_size, dropping its oldest
    // entries from memory.
    store = bounded(std::move(store), max_store_size);
    logger().error(fmt::format("Failed to save store: {}", e.what()));
    return false;
  }
}

}  // namespace brivet
