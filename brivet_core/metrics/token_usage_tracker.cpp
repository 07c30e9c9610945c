/*
 * Keeps the "token_usage" section of the shared metrics file. log_token_usage() turns one provider
 * record into an entry and appends it. It then adds its counts to the daily, per-provider,
 * per-model and lifetime totals and recomputes the performance figures. Each call reads and
 * rewrites the whole file under its FileLock. get_token_usage_window() summarises the last N days
 * of entries and caches the result until the file's stamp changes or the window's oldest entry
 * ages out.
 */
#include "brivet_core/metrics/token_usage_tracker.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "util/atomic_file.h"
#include "util/counters.h"
#include "util/file_stamp.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {
namespace fs = std::filesystem;

// Rates per 1000 prompt (input) and completion (output) tokens, since _calculate_actual_cost
// divides by 1000. The "default" row must stay last, because lookup falls back to back().
const std::vector<ModelPrice> MODEL_PRICING = {
    {"gpt-4", 0.03, 0.06},
    {"gpt-4-turbo", 0.01, 0.03},
    {"gpt-4-turbo-preview", 0.01, 0.03},
    {"gpt-3.5-turbo", 0.0005, 0.0015},
    {"claude-sonnet-4.5", 0.003, 0.015},
    {"claude-3.5-sonnet", 0.003, 0.015},
    {"claude-3-5-sonnet-20241022", 0.003, 0.015},
    {"claude-3-opus", 0.015, 0.075},
    {"claude-3-sonnet", 0.003, 0.015},
    {"claude-3-haiku", 0.00025, 0.00125},
    {"google/gemma-3-4b-it:free", 0, 0},
    {"google/gemma-2-9b-it:free", 0, 0},
    {"qwen/qwen-2.5-7b-instruct:free", 0, 0},
    {"qwen/qwen-2-7b-instruct:free", 0, 0},
    {"meta-llama/llama-3.2-3b-instruct:free", 0, 0},
    {"anthropic/claude-3.5-sonnet", 0.003, 0.015},
    {"openai/gpt-4-turbo", 0.01, 0.03},
    {"openai/gpt-4", 0.03, 0.06},
    {"default", 0.002, 0.002},
};

namespace {

const log::Logger kLog("brivet_core.token_usage_tracker");


// A per-token rate matched on the lower-cased provider name, used for estimated_cost_per_call in
// provider_efficiency. Any unlisted name gets 0.0002.
double provider_token_cost(const std::string& provider) {
  const std::string p = text::lower(provider);
  if (p == "openai") return 0.00015;
  if (p == "anthropic") return 0.00032;
  if (p == "google") return 0.00025;
  return 0.0002;  // openrouter and everything else
}


// The member's string value, or `fallback` when the key is missing or holds a non-string.
std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}


struct Counts {
  long long prompt = 0, completion = 0, native_prompt = 0, native_completion = 0;
};

// Native counts start equal to the reported ones. For the "openrouter" provider, or a model name
// containing that word, the usage_details block may replace them. A record without a usage object
// gives all zeros.
Counts extract_counts(const Json& record, const std::string& provider, const std::string& model) {
  Counts c;
  const auto usage = record.find("usage");
  if (usage == record.end() || !usage->is_object()) return c;
  c.prompt = counter(*usage, "prompt_tokens");
  c.completion = counter(*usage, "completion_tokens");
  c.native_prompt = c.prompt;
  c.native_completion = c.completion;
  const bool openrouter = text::lower(provider) == "openrouter" || text::lower(model).find("openrouter") != std::string::npos;
  if (openrouter) {
    const auto details = record.find("usage_details");
    if (details != record.end() && details->is_object()) {
      if (details->contains("native_prompt_tokens")) c.native_prompt = counter(*details, "native_prompt_tokens");
      if (details->contains("native_completion_tokens")) c.native_completion = counter(*details, "native_completion_tokens");
    }
  }
  return c;
}

// A fresh share of calls, tokens and completion gap. It is used for a day's providers, a
// provider's models and the window's groups.
Json day_or_provider_share() { return Json{{"calls", 0}, {"tokens", 0}, {"completion_gap", 0}}; }

void add_share(Json& share, long long tokens, long long gap) {
  add_to_counter(share, "calls", 1);
  add_to_counter(share, "tokens", tokens);
  add_to_counter(share, "completion_gap", gap);
}

// Recomputed over all entries, not a day window, at each log. Gaps of either sign count toward
// completion_gap_rate: gaps 0, 4 and -2 give 2/3 for both figures. Each provider with calls gets
// its average tokens per call times provider_token_cost: 5000 tokens over 10 calls at 0.0002 gives
// 0.1 per call.
void update_performance(Json& section) {
  const Json& entries = section["entries"];
  if (!entries.is_array() || entries.empty()) return;
  long long gaps = 0, with_gap = 0;
  for (const auto& e : entries) {
    const long long g = counter(e, "completion_gap");
    gaps += g;
    with_gap += g != 0;
  }
  Json& perf = section["performance"];
  if (!perf.is_object()) perf = Json::object();
  const double n = static_cast<double>(entries.size());
  perf["avg_completion_gap"] = static_cast<double>(gaps) / n;
  perf["completion_gap_rate"] = static_cast<double>(with_gap) / n;
  if (!perf.contains("provider_efficiency") || !perf["provider_efficiency"].is_object()) {
    perf["provider_efficiency"] = Json::object();
  }
  for (const auto& [name, totals] : section["providers"].items()) {
    const long long calls = counter(totals, "total_calls");
    if (calls <= 0) continue;
    const double avg = static_cast<double>(counter(totals, "total_tokens")) / static_cast<double>(calls);
    perf["provider_efficiency"][name] = {
        {"avg_tokens_per_call", avg}, {"estimated_cost_per_call", avg * provider_token_cost(name)}, {"total_calls", calls}};
  }
}

}  // namespace

// No "entries" array yet; log_token_usage creates it with the first entry.
Json TokenUsageTracker::new_section() {
  const std::string now = timefmt::local_iso(timefmt::now_epoch());
  Json s = Json::object();
  s["created_at"] = now;
  s["last_updated"] = now;
  s["providers"] = Json::object();
  s["daily_usage"] = Json::object();
  s["models"] = Json::object();
  s["total_tokens"] = {{"prompt_tokens", 0},         {"completion_tokens", 0},   {"native_prompt_tokens", 0},
                       {"native_completion_tokens", 0}, {"total_native_tokens", 0}, {"total_completion_gap", 0}};
  s["performance"] = {{"avg_completion_gap", 0.0}, {"completion_gap_rate", 0.0}, {"provider_efficiency", Json::object()}};
  return s;
}

// The last window summarised, and the metrics file it was read from.
struct TokenUsageTracker::WindowCache {
  std::mutex mutex;
  std::optional<FileStamp> file;  // none until filled
  int days = 0;
  double valid_until = 0;  // when the oldest entry in the window leaves it
  Window window;
  // Parsed timestamps from the last summary, reused so unchanged entries are not parsed again.
  // Only that summary's timestamps are kept.
  std::unordered_map<std::string, double> seconds_of;  // entry timestamp -> epoch seconds
};

// Ensures the file has a token_usage object, under the file lock. An unreadable file is logged and
// left alone. A damaged one is reported and remembered in damaged_at_start_. The document is
// written back, other sections kept, only when the section is missing or not an object.
// window_cache_ sits behind a pointer so const summary calls can fill it.
TokenUsageTracker::TokenUsageTracker(fs::path project_root, std::string metrics_path)
    : metrics_file_(std::move(project_root) / metrics_path), window_cache_(std::make_shared<WindowCache>()) {
  std::error_code ec;
  paths::create_data_directories(metrics_file_.parent_path(), ec);
  FileLock lock(metrics_file_);
  SharedJsonRead read;
  try {
    read = read_shared_json(metrics_file_);
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Could not read {} ({}); left as it is", metrics_file_.string(), e.what()));
    return;
  }
  if (read.damaged) {
    kLog.error(read.damaged->message() + "; metrics start afresh");
    damaged_at_start_ = read.damaged;
  }
  Json& doc = read.document;
  if (doc.contains("token_usage") && doc["token_usage"].is_object()) return;
  doc["token_usage"] = new_section();
  write_json_file(metrics_file_, doc);
}

// An exact name match wins, and with duplicates the last one in table order. Otherwise the first
// row whose name contains, or is contained in, the model name is used, else the last row. So a
// model "x-1-beta" would take a row "x-1". An empty name matches the first row, since every name
// contains it.
Json TokenUsageTracker::_get_model_pricing(const std::string& model) {
  const ModelPrice* row = nullptr;
  for (const auto& p : MODEL_PRICING) {
    if (model == p.model) row = &p;
  }
  for (const auto& p : MODEL_PRICING) {
    if (row) break;
    const std::string key = p.model;
    if (model.find(key) != std::string::npos || key.find(model) != std::string::npos) row = &p;
  }
  if (!row) row = &MODEL_PRICING.back();
  return Json{{"input", row->input}, {"output", row->output}};
}

// Tokens per 1000 times the row's rates, rounded to 6 decimals; a missing rate counts as 0. For
// example, 2000 prompt and 500 completion tokens at 0.003 and 0.015 cost 0.006 + 0.0075 = 0.0135.
double TokenUsageTracker::_calculate_actual_cost(long long prompt_tokens, long long completion_tokens,
                                                 const Json& pricing) {
  const double cost = static_cast<double>(prompt_tokens) / 1000.0 * pricing.value("input", 0.0) +
                      static_cast<double>(completion_tokens) / 1000.0 * pricing.value("output", 0.0);
  return round_to(cost, 6);
}

// Prices context_size as prompt tokens plus 100 completion tokens at one fixed row, subtracts the
// record's actual_cost and floors the result at 0. At rates 0.003 and 0.015, a 10000-token context
// costs 0.0315, and an actual_cost of 0.01 leaves 0.0215.
double TokenUsageTracker::_calculate_cost_saved(const Json& record) {
  const long long context = counter(record, "context_size");
  if (context == 0) return 0.0;
  const double reference = _calculate_actual_cost(context, 100, _get_model_pricing("claude-3.5-sonnet"));
  const auto actual = record.find("actual_cost");
  const double paid = actual != record.end() && actual->is_number() ? actual->get<double>() : 0.0;
  return round_to(std::max(0.0, reference - paid), 6);
}

Json TokenUsageTracker::log_token_usage(const Json& record, const std::optional<std::string>& trace_id) {
  if (!record.is_object()) throw std::invalid_argument("the provider record must be a mapping");
  FileLock lock(metrics_file_);
  SharedJsonRead read = read_shared_json(metrics_file_);
  if (read.damaged) {
    kLog.error(read.damaged->message());
    throw DamagedFileError(std::move(*read.damaged));  // nothing written in its place
  }
  // A missing file starts as a document holding only a fresh section. An existing file without a
  // token_usage object is refused, not rebuilt.
  Json doc = read.existed ? std::move(read.document) : Json{{"token_usage", new_section()}};
  if (!doc.contains("token_usage") || !doc["token_usage"].is_object()) {
    throw std::runtime_error("the metrics file has no token_usage section");
  }
  Json& section = doc["token_usage"];

  const std::string provider = text_or(record, "provider", "unknown");
  const std::string model = text_or(record, "model", "unknown");
  const std::string generation = text_or(record, "generation_id", trace_id.value_or("unknown"));
  const Counts c = extract_counts(record, provider, model);
  long long completion = c.completion, native_completion = c.native_completion;
  // For "openrouter", top-level completion counts replace the usage block's in the entry and the
  // gap. The gap is negative when the native count is larger.
  if (text::lower(provider) == "openrouter") {
    if (record.contains("openrouter_tokens_completion")) completion = counter(record, "openrouter_tokens_completion");
    if (record.contains("native_tokens_completion")) native_completion = counter(record, "native_tokens_completion");
  }
  const long long gap = completion - native_completion;
  const Json pricing = _get_model_pricing(model);

  Json entry = Json::object();
  entry["timestamp"] = timefmt::local_iso(timefmt::now_epoch());
  entry["trace_id"] = trace_id ? Json(*trace_id) : Json(nullptr);
  entry["generation_id"] = generation;
  entry["provider_name"] = provider;
  entry["model"] = model;
  entry["tokens_prompt"] = c.prompt;
  entry["tokens_completion"] = completion;
  entry["native_tokens_prompt"] = record.contains("native_tokens_prompt") ? counter(record, "native_tokens_prompt") : c.native_prompt;
  entry["native_tokens_completion"] = native_completion;
  entry["completion_gap"] = gap;
  entry["total_tokens"] = c.prompt + completion;
  // Unlike native_tokens_prompt above, this total reads only the record's top-level native fields,
  // never the usage block.
  entry["total_native_tokens"] = counter(record, "native_tokens_prompt") + counter(record, "native_tokens_completion");
  entry["optimization_verified"] = text::lower(provider) == "openrouter";
  entry["external_model_used"] = record.value("external_model_used", Json());
  entry["context_size"] = counter(record, "context_size");
  entry["optimization_result"] = record.value("optimization_result", Json());
  entry["model_pricing"] = pricing;
  entry["actual_cost"] = _calculate_actual_cost(c.prompt, completion, pricing);
  entry["cost_saved"] = record.contains("cost_saved") && record["cost_saved"].is_number() ? record["cost_saved"] : Json(0);

  // Appended before the totals and update_performance(), so the performance figures include this
  // entry.
  if (!section.contains("entries") || !section["entries"].is_array()) section["entries"] = Json::array();
  section["entries"].push_back(entry);

  const long long tokens = entry["total_tokens"].get<long long>();
  const long long native = entry["total_native_tokens"].get<long long>();
  Json& days = section["daily_usage"];
  if (!days.is_object()) days = Json::object();
  // Days are keyed by local date; a missing or malformed bucket is reset to zeros.
  Json& day = days[timefmt::local_date(timefmt::now_epoch())];
  if (!day.is_object()) {
    day = {{"total_calls", 0}, {"providers", Json::object()}, {"total_tokens", 0}, {"total_native_tokens", 0},
           {"total_completion_gap", 0}};
  }
  add_to_counter(day, "total_calls", 1);
  add_to_counter(day, "total_tokens", tokens);
  add_to_counter(day, "total_native_tokens", native);
  add_to_counter(day, "total_completion_gap", gap);
  if (!day["providers"].contains(provider)) day["providers"][provider] = day_or_provider_share();
  add_share(day["providers"][provider], tokens, gap);

  Json& providers = section["providers"];
  if (!providers.is_object()) providers = Json::object();
  Json& totals = providers[provider];
  if (!totals.is_object()) {
    totals = {{"total_calls", 0}, {"total_tokens", 0}, {"total_native_tokens", 0}, {"total_completion_gap", 0},
              {"models", Json::object()}};
  }
  add_to_counter(totals, "total_calls", 1);
  add_to_counter(totals, "total_tokens", tokens);
  add_to_counter(totals, "total_native_tokens", native);
  add_to_counter(totals, "total_completion_gap", gap);
  if (!totals["models"].contains(model)) totals["models"][model] = day_or_provider_share();
  add_share(totals["models"][model], tokens, gap);

  // The lifetime prompt and completion counters add the usage block's counts, without the
  // top-level completion override applied to the entry.
  Json& lifetime = section["total_tokens"];
  if (!lifetime.is_object()) lifetime = Json::object();
  add_to_counter(lifetime, "prompt_tokens", c.prompt);
  add_to_counter(lifetime, "completion_tokens", c.completion);
  add_to_counter(lifetime, "native_prompt_tokens", c.native_prompt);
  add_to_counter(lifetime, "native_completion_tokens", c.native_completion);
  add_to_counter(lifetime, "total_native_tokens", native);
  add_to_counter(lifetime, "total_completion_gap", gap);

  update_performance(section);
  section["last_updated"] = timefmt::local_iso(timefmt::now_epoch());
  // Written while the FileLock is still held, so another process's read-modify-write cannot
  // interleave.
  write_json_file(metrics_file_, doc);

  kLog.info(fmt::format("Logged token usage for {}/{}: {} tokens, gap: {}{}", provider, model, tokens, gap,
                        entry["optimization_verified"].get<bool>() ? " (verified)" : ""));
  return entry;
}

Json TokenUsageTracker::get_token_usage_summary(int days) const { return get_token_usage_window(days).summary; }

TokenUsageTracker::Window TokenUsageTracker::get_token_usage_window(int days) const {
  return get_token_usage_window(days, nullptr);
}

// A missing file gives an error summary. A cache hit needs the same stamp, the same day count and
// a time before valid_until. The stamp is cleared before recomputing, so a throw below leaves no
// stale result marked valid. `in_memory`, when given, may supply the section for this stamp
// instead of a file read.
TokenUsageTracker::Window TokenUsageTracker::get_token_usage_window(int days, const SectionInMemory& in_memory) const {
  const std::optional<FileStamp> stamp = FileStamp::of(metrics_file_);
  if (!stamp) return Window{Json{{"error", "No metrics file found"}}, 0};
  WindowCache& cache = *window_cache_;
  std::lock_guard lock(cache.mutex);
  if (cache.file == stamp && cache.days == days && timefmt::now_epoch() < cache.valid_until) return cache.window;
  cache.file.reset();
  std::optional<Json> section = in_memory ? in_memory(*stamp) : std::nullopt;
  if (!section) {
    Json doc = read_json_file(metrics_file_);
    section = doc.is_object() && doc.contains("token_usage") ? std::move(doc["token_usage"]) : Json::object();
  }
  Window window = summarize_window(*section, days, cache.seconds_of);
  // The window ends when its oldest entry leaves it; a file written since
  // the stat above shows as a new stamp at the next call.
  double oldest = std::numeric_limits<double>::infinity();
  const Json& recent = window.summary["recent"];
  if (recent.contains("oldest_ts")) {
    oldest = recent["oldest_ts"].get<double>();
    window.summary["recent"].erase("oldest_ts");
  }
  cache.days = days;
  // With no entry in the window, oldest stays infinite, so only a file change ends the cache.
  // Otherwise, for 7 days and an oldest entry 2 days old, the summary holds for 5 more days.
  cache.valid_until = oldest + static_cast<double>(days) * 24 * 3600;
  cache.window = window;
  cache.file = stamp;
  return window;
}

// Only "recent" covers the window; lifetime, providers and performance are copied whole from the
// section. `member` returns static fallbacks for missing keys or a non-object section.
TokenUsageTracker::Window TokenUsageTracker::summarize_window(const Json& section, int days,
                                                              std::unordered_map<std::string, double>& seconds_of) {
  static const Json empty_object = Json::object(), empty_array = Json::array();
  const auto member = [](const Json& object, const char* key, const Json& fallback) -> const Json& {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
  };
  const Json& entries = member(section, "entries", empty_array);
  const double since = timefmt::now_epoch() - static_cast<double>(days) * 24 * 3600;

  long long calls = 0, tokens = 0, native = 0, gap = 0, with_gaps = 0;
  double oldest = std::numeric_limits<double>::infinity();
  Json providers = Json::object(), models = Json::object();
  std::unordered_map<std::string, double> parsed;
  // Timestamps come from the previous parse map when present. `parsed` collects every entry's
  // value, out-of-window ones too, and replaces the map at the end, so vanished timestamps drop
  // out.
  for (const auto& e : entries) {
    std::string stamp = e.value("timestamp", std::string());
    const auto known = seconds_of.find(stamp);
    const double ts = known != seconds_of.end() ? known->second : timefmt::parse_local_iso(stamp);
    parsed.emplace(std::move(stamp), ts);
    if (ts < since) continue;
    oldest = std::min(oldest, ts);
    ++calls;
    const long long t = counter(e, "total_tokens"), g = counter(e, "completion_gap");
    tokens += t;
    native += counter(e, "total_native_tokens");
    gap += g;
    // Only positive gaps count here, while completion_gap_rate counts any nonzero gap.
    if (g > 0) ++with_gaps;
    // Each in-window entry adds a share to both its provider group and its model group.
    for (auto [group, key] : {std::pair{&providers, "provider_name"}, std::pair{&models, "model"}}) {
      const std::string name = text_or(e, key, "unknown");
      if (!group->contains(name)) (*group)[name] = day_or_provider_share();
      add_share((*group)[name], t, g);
    }
  }
  Json recent = Json::object();
  recent["total_calls"] = calls;
  recent["total_tokens"] = tokens;
  recent["total_native_tokens"] = native;
  recent["total_completion_gap"] = gap;
  recent["providers"] = providers;
  recent["models"] = models;
  recent["avg_completion_gap"] = calls ? static_cast<double>(gap) / static_cast<double>(calls) : 0.0;
  if (calls) recent["oldest_ts"] = oldest;  // taken out by the caller
  seconds_of = std::move(parsed);

  Json summary = Json::object();
  summary["lifetime"] = member(section, "total_tokens", empty_object);
  summary["recent"] = recent;
  summary["providers"] = member(section, "providers", empty_object);
  summary["performance"] = member(section, "performance", empty_object);
  summary["last_updated"] = section.is_object() ? section.value("last_updated", std::string()) : std::string();
  return Window{std::move(summary), with_gaps};
}

}  // namespace brivet
