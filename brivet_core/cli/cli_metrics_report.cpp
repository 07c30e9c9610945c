// metrics: the usage report of the current directory's metrics file:
// lifetime performance, today's activity, query categories and insights.
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>

#include "brivet_core/cli/cli_commands.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "util/console.h"
#include "util/paths.h"

namespace brivet {
using console::print;

namespace {

// Reads a member as a number, 0 when absent, with the key passed on to cli::number.
double num(const Json& section, const char* key) { return cli::number(cli::member(section, key, 0), key); }

// The member's plain text, 0 when absent; unlike num() no number check is made.
std::string count(const Json& section, const char* key) { return cli::plain(cli::member(section, key, 0)); }

// A whole number with comma grouping; other numbers as they are.
std::string grouped(const Json& section, const char* key) {
  const Json v = cli::member(section, key, 0);
  // Integers get comma grouping, e.g. 1234567 prints as 1,234,567.
  if (v.is_number_integer()) return cli::thousands(v.get<long long>());
  // Non-integers still go through cli::number, so they get the same check as num(); its result is
  // discarded and the value printed as is.
  cli::number(v, key);
  return cli::plain(v);
}

}  // namespace

int cmd_metrics() {
  MetricsTracker tracker(paths::project_root());
  const Json summary = tracker.get_metrics_summary();
  const Json life = cli::member(summary, "lifetime", Json::object());
  const Json today = cli::member(summary, "today", Json::object());

  // Both rates are read up front because the insights section compares them too, as fractions: 0.8
  // is an 80% rate.
  const double hit_rate = num(life, "mini_rag_hit_rate");
  const double savings_rate = num(life, "token_savings_rate");

  print("📊 Brivet Usage Metrics");
  print(std::string(50, '='));
  print("🏆 LIFETIME PERFORMANCE:");
  print("   Total queries: " + count(life, "total_queries"));
  print("   Mini-RAG hit rate: " + cli::percent(hit_rate));
  print("   Tokens saved: " + grouped(life, "tokens_saved"));
  print("   Token savings rate: " + cli::percent(savings_rate));
  print("   Avg response time: " + cli::fixed(num(life, "avg_response_time_ms"), 0) + "ms");
  print("");

  print("📅 TODAY'S ACTIVITY:");
  print("   Queries: " + count(today, "total_queries"));
  print("   Mini-RAG hits: " + count(today, "mini_rag_hits"));
  print("   Smart context hits: " + count(today, "smart_context_hits"));
  print("   Tokens saved: " + grouped(today, "tokens_saved"));
  print("");

  const Json types = cli::member(summary, "query_types", Json::object());
  if (types.is_object() && !types.empty()) {
    std::vector<std::pair<std::string, Json>> rows;
    // Rows are copied out so they can be sorted by count, highest first; stable_sort keeps the
    // object's key order among equal counts.
    for (const auto& [name, n] : types.items()) rows.emplace_back(name, n);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return cli::number(a.second, "query_types." + a.first) > cli::number(b.second, "query_types." + b.first);
    });
    print("🔍 QUERY TYPES BREAKDOWN:");
    for (const auto& [name, n] : rows) print(fmt::format("   {}: {}", name, cli::plain(n)));
    print("");
  }

  print("💡 PERFORMANCE INSIGHTS:");
  // Thresholds are exclusive: a hit rate of exactly 0.8 prints "Good" and exactly 0.6 prints "Room
  // for improvement".
  if (hit_rate > 0.8) {
    print("   🎯 Excellent Mini-RAG performance!");
  } else if (hit_rate > 0.6) {
    print("   👍 Good Mini-RAG performance");
  } else {
    print("   📈 Room for improvement - consider adding more patterns");
  }
  // Likewise a savings rate of exactly 0.5 prints "Moderate" and exactly 0.3 prints "Building".
  if (savings_rate > 0.5) {
    print("   💰 Strong token savings!");
  } else if (savings_rate > 0.3) {
    print("   💸 Moderate token savings");
  } else {
    print("   📊 Building token savings history");
  }
  return 0;
}

}  // namespace brivet
