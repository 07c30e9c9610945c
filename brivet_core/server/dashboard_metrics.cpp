// The savings and model-usage sections of the dashboard.
#include <array>
#include <map>
#include <mutex>
#include <string_view>

#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/metrics/token_usage_tracker.h"
#include "brivet_core/routing/answer_savings.h"
#include "brivet_core/server/dashboard_endpoints.h"
#include "util/counters.h"
#include "util/time_format.h"

namespace brivet {
namespace {

// The reload interval handed to refreshed_metrics_tracker below.
constexpr double kReloadSeconds = 30.0;  // as GET /metrics
constexpr const char* kReferenceModel = "claude-3.5-sonnet";

// How a query was answered, from the query type it was metered with.
enum Outcome { pattern_answer, pattern_action, pattern_hit, index_answer, routed, escalated, unanswered, other, kOutcomes };
// Indexed by Outcome value, so the order must match the enumerators; kOutcomes is their count, 8.
constexpr std::array<const char*, kOutcomes> kOutcomeNames = {
    "pattern_answer", "pattern_action", "pattern_hit", "index_answer", "routed", "escalated", "unanswered", "other"};

// Matching is exact and case-sensitive; any other query type, including an empty one, counts as
// other.
Outcome outcome_of(std::string_view query_type) {
  if (query_type == "MINI_RAG_ANSWER") return pattern_answer;
  if (query_type == "MINI_RAG_CTA") return pattern_action;
  if (query_type == "mini_rag_hit") return pattern_hit;  // the command line does not tell answers from actions
  if (query_type == "SMART_CONTEXT" || query_type == "smart_context_hit") return index_answer;
  if (query_type == "CTA_DIRECT") return routed;
  if (query_type == "EXTERNAL_ESCALATION" || query_type == "llm_fallback") return escalated;
  if (query_type == "NO_ANSWER" || query_type == "no_match" || query_type == "error") return unanswered;
  return other;
}

// A day's queries by outcome. Queries of days metered before outcomes were
// kept count by their counter group (pattern, index, escalated); the rest
// is "other".
Json day_outcomes(const Json& day) {
  // Zero-initialised counts, one per Outcome.
  std::array<long long, kOutcomes> n{};
  const auto recorded = day.find("outcomes");
  if (recorded != day.end() && recorded->is_object()) {
    for (const auto& [type, count] : recorded->items()) {
      if (count.is_number()) n[outcome_of(type)] += count.get<long long>();
    }
  }
  // The part of a counter group that the recorded outcomes do not explain, never negative:
  // mini_rag_hits 10 with 7 recorded pattern outcomes adds 3, and with 12 recorded it adds 0.
  const auto unrecorded = [&](const char* group, long long recorded_in_group) {
    return std::max(0LL, counter(day, group) - recorded_in_group);
  };
  // All three pattern outcomes belong to the mini_rag_hits group, so they are subtracted together
  // and the rest lands on pattern_hit.
  n[pattern_hit] += unrecorded("mini_rag_hits", n[pattern_answer] + n[pattern_action] + n[pattern_hit]);
  n[index_answer] += unrecorded("smart_context_hits", n[index_answer]);
  n[escalated] += unrecorded("fallback_to_llm", n[escalated]);
  long long sum = 0;
  for (long long v : n) sum += v;
  // Whatever total_queries holds beyond every count so far, recorded "other" included, goes to
  // other: a total of 20 with 15 counted adds 5.
  n[other] += std::max(0LL, counter(day, "total_queries") - sum);
  Json out = Json::object();
  for (int i = 0; i < kOutcomes; ++i) out[kOutcomeNames[i]] = n[i];
  return out;
}

// 0 when the value is not an object, or the key is absent or not a number.
double number_of(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// A missing or non-object member yields a static empty object, so callers always get a valid
// reference. A real member's reference is valid only while `doc` is.
const Json& section(const Json& doc, const char* key) {
  static const Json empty = Json::object();
  const auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? *it : empty;
}

// US dollars of the token usage entries by provider and model. The entries
// only grow, so the sums are kept until the count or the section's time of
// update changes.
using Costs = std::map<std::string, std::map<std::string, double>>;
Costs entry_costs(const Json& token_usage) {
  struct Cache {
    std::mutex mutex;
    std::size_t count = 0;
    Json last_updated;
    Costs costs;
  };
  // Allocated once and never destroyed; shared by all threads under its mutex.
  static Cache& cache = *new Cache();
  const auto it = token_usage.find("entries");
  if (it == token_usage.end() || !it->is_array()) return {};
  const Json last_updated = token_usage.value("last_updated", Json());
  std::lock_guard lock(cache.mutex);
  // Reused only when both the entry count and last_updated match the cached ones; a copy is
  // returned either way.
  if (cache.count == it->size() && cache.last_updated == last_updated) return cache.costs;
  Costs costs;
  for (const Json& e : *it) {
    if (!e.is_object()) continue;
    // A missing provider or model is keyed "unknown", a non-string one by its JSON text, e.g. 5
    // becomes "5".
    const Json provider = e.value("provider_name", Json("unknown"));
    const Json model = e.value("model", Json("unknown"));
    costs[provider.is_string() ? provider.get<std::string>() : provider.dump()]
         [model.is_string() ? model.get<std::string>() : model.dump()] += number_of(e, "actual_cost");
  }
  cache.count = it->size();
  cache.last_updated = last_updated;
  cache.costs = costs;
  return costs;
}

// Calls and tokens come from the providers section's counters, while costs come only from the
// entries. A listed model without entries costs 0, and entries for models not listed are left out
// of every total.
Json model_usage(const Json& token_usage) {
  const Costs costs = entry_costs(token_usage);
  Json providers = Json::array();
  long long calls = 0, tokens = 0;
  double cost = 0;
  for (const auto& [name, p] : section(token_usage, "providers").items()) {
    Json models = Json::array();
    double provider_cost = 0;
    const auto known = costs.find(name);
    for (const auto& [model, m] : section(p, "models").items()) {
      double model_cost = 0;
      if (known != costs.end()) {
        // The cost lookup needs both the provider and the model to appear among the entries.
        if (const auto c = known->second.find(model); c != known->second.end()) model_cost = c->second;
      }
      provider_cost += model_cost;
      models.push_back({{"model", model}, {"calls", counter(m, "calls")}, {"tokens", counter(m, "tokens")},
                        {"cost_usd", round_to(model_cost, 6)}});
    }
    calls += counter(p, "total_calls");
    tokens += counter(p, "total_tokens");
    cost += provider_cost;
    providers.push_back({{"provider", name}, {"calls", counter(p, "total_calls")}, {"tokens", counter(p, "total_tokens")},
                         {"cost_usd", round_to(provider_cost, 6)}, {"models", std::move(models)}});
  }
  return Json{{"calls", calls}, {"tokens", tokens}, {"cost_usd", round_to(cost, 6)}, {"providers", std::move(providers)}};
}

}  // namespace

Json dashboard_metrics(int days) {
  // The pricing row's "input" divided by 1000 gives a price per token: 0.003 gives 0.000003,
  // reported below as 3 per million. A missing row or key gives 0, and every dollar figure is then
  // 0.
  const double price_per_token =
      number_of(TokenUsageTracker::_get_model_pricing(kReferenceModel), "input") / 1000.0;
  const auto tracker = refreshed_metrics_tracker(kReloadSeconds);
  Json reply = Json::object();
  // The reply is filled inside the visitor, and the figures are read from the tracker's document
  // there.
  tracker->visit_metrics_data([&](const Json& doc) {
    const Json& life = section(doc, "lifetime");
    const Json& perf = section(doc, "performance");
    const Json& daily = section(doc, "daily");
    const long long saved = counter(life, "tokens_saved");
    reply["totals"] = {{"queries", counter(life, "total_queries")},
                       {"tokens_saved", saved},
                       {"dollars_saved", round_to(static_cast<double>(saved) * price_per_token, 4)},
                       {"cache_hit_rate", number_of(perf, "cache_hit_rate")},
                       {"token_savings_rate", number_of(perf, "token_savings_rate")},
                       {"avg_response_time_ms", number_of(perf, "avg_response_time_ms")}};
    reply["tokens_saved_method"] = kTokensSavedMethod;
    reply["reference_model"] = kReferenceModel;
    reply["dollars_per_million_tokens"] = round_to(price_per_token * 1e6, 4);

    Json series = Json::array();
    // Counts back from days-1 to 0, so the series runs oldest first and ends with today. For
    // example, days 3 visits 2, 1 and 0, and days 0 or less leaves it empty.
    for (int back = days - 1; back >= 0; --back) {
      const std::string date = timefmt::local_date_days_ago(back);
      static const Json no_day = Json::object();
      const auto it = daily.find(date);
      // A day with no entry, or a non-object one, is read from an empty object.
      const Json& day = it != daily.end() && it->is_object() ? *it : no_day;
      const long long day_saved = counter(day, "tokens_saved");
      series.push_back({{"date", date},
                        {"queries", counter(day, "total_queries")},
                        {"tokens_saved", day_saved},
                        {"dollars_saved", round_to(static_cast<double>(day_saved) * price_per_token, 4)},
                        {"outcomes", day_outcomes(day)}});
    }
    reply["days"] = std::move(series);
    reply["model_usage"] = model_usage(section(doc, "token_usage"));
    reply["last_updated"] = doc.value("last_updated", Json());
  });
  return reply;
}

}  // namespace brivet
