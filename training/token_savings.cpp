/*
 * Estimates the token savings of the smart context and formats a report. measure_sections turns
 * four sections into token counts: characters of their mapping text form, divided by four.
 * token_savings_estimate scales the total into per-query, daily, monthly and yearly figures.
 * token_savings_report reads such a record back, tolerating missing or non-numeric fields, and
 * uses group_thousands for its figures.
 */
#include "training/token_savings.h"

#include <cmath>

#include "training/mapping_text_form.h"
#include "util/text.h"

namespace brivet::training {
namespace {

double quarter_chars(const Json& section) {
  // A section whose text form has 1000 characters counts as 250 tokens; fractions are kept until
  // round_even.
  return static_cast<double>(text::char_count(mapping_text_form(section))) / 4.0;
}

// Nearest whole number, halves to the even neighbour (default FP rounding mode).
long long round_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

long long number_at(const Json& doc, const char* key) {
  if (!doc.is_object() || !doc.contains(key) || !doc[key].is_number()) return 0;
  // Integers pass through; other numbers round half to even (2.5 reads 2, 3.5 reads 4); an absent
  // or non-numeric field reads 0.
  return doc[key].is_number_integer() ? doc[key].get<long long>() : round_even(doc[key].get<double>());
}

std::string text_at(const Json& doc, const char* key, const char* fallback) {
  if (doc.is_object() && doc.contains(key) && doc[key].is_string()) return doc[key].get<std::string>();
  return fallback;
}

}  // namespace

SectionTokens measure_sections(const Json& overview, const Json& modules, const Json& functions,
                               const Json& architecture) {
  return {quarter_chars(overview), quarter_chars(modules), quarter_chars(functions), quarter_chars(architecture)};
}

Json token_savings_estimate(const SectionTokens& t) {
  // With a total of 1000, this gives 400 saved per query, 40,000 a day at 100 queries, 1,200,000 a
  // month (30 days) and 14,600,000 a year (365 days). Each figure is rounded from its own
  // unrounded product, not from the rounded figure before it.
  const double total = t.overview + t.modules + t.functions + t.architecture;
  Json r = Json::object();
  r["context_tokens_available"] = round_even(total);
  r["estimated_queries_per_day"] = 100;
  r["tokens_saved_per_query"] = round_even(total * 0.4);
  r["daily_token_savings"] = round_even(total * 0.4 * 100);
  r["monthly_token_savings"] = round_even(total * 0.4 * 100 * 30);
  r["yearly_token_savings"] = round_even(total * 0.4 * 100 * 365);
  // Each section is rounded on its own, so the parts need not add up to the total: four sections
  // of 0.5 give four zeros, but a total of 2.
  r["breakdown"] = {{"overview_context", round_even(t.overview)},
                    {"module_context", round_even(t.modules)},
                    {"function_index", round_even(t.functions)},
                    {"architecture", round_even(t.architecture)}};
  Json factors = Json::object();
  // These texts are fixed and do not depend on the measured figures.
  factors["pattern_hit_rate"] = "70-90% of queries can use instant responses";
  factors["context_reduction"] = "40-60% reduction in context tokens for remaining queries";
  factors["learning_efficiency"] = "Progressive improvement as pattern library grows";
  r["efficiency_factors"] = std::move(factors);
  return r;
}

std::string group_thousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before index i when the count of remaining digits is a multiple of three. For
    // "1234567" (7 digits) that happens at i=1 and i=4, giving "1,234,567". The sign is stripped
    // first and put back at the end.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

std::string token_savings_report(const Json& a) {
  const Json breakdown = a.is_object() && a.contains("breakdown") ? a["breakdown"] : Json::object();
  const Json factors = a.is_object() && a.contains("efficiency_factors") ? a["efficiency_factors"] : Json::object();
  const auto n = [&](const Json& doc, const char* key) { return group_thousands(number_at(doc, key)); };
  std::string rule;
  // The rule line is 51 repetitions of the box-drawing character.
  for (int i = 0; i < 51; ++i) rule += "━";
  // The savings are token counts; no price is applied, so no currency sign.
  const std::string lines[] = {
      "Smart Context Token Savings Report for Brivet:",
      rule,
      "📊 Context Tokens Available: " + n(a, "context_tokens_available"),
      "📈 Estimated Daily Queries: " + std::to_string(number_at(a, "estimated_queries_per_day")),
      "💰 Tokens Saved Per Query: " + n(a, "tokens_saved_per_query"),
      "💵 Daily Savings: " + n(a, "daily_token_savings") + " tokens",
      "💰 Monthly Savings: " + n(a, "monthly_token_savings") + " tokens",
      "💎 Yearly Savings: " + n(a, "yearly_token_savings") + " tokens",
      "",
      "📋 Context Breakdown:",
      "• Overview Context: " + n(breakdown, "overview_context") + " tokens",
      "• Module Context: " + n(breakdown, "module_context") + " tokens",
      "• Function Index: " + n(breakdown, "function_index") + " tokens",
      "• Architecture: " + n(breakdown, "architecture") + " tokens",
      "",
      "⚡ Efficiency Factors:",
      "• Pattern Hit Rate: " + text_at(factors, "pattern_hit_rate", "70-90%"),
      "• Context Reduction: " + text_at(factors, "context_reduction", "40-60%"),
      "• Learning Efficiency: " + text_at(factors, "learning_efficiency", "Progressive improvement"),
      "",
      "💡 Optimization Strategies:",
      "• Instant responses for known patterns (no LLM cost)",
      "• Smart context for remaining queries (40-60% reduction)",
      "• Continuous learning to improve pattern coverage",
      "• Progressive context levels based on query complexity",
  };
  std::string out;
  for (const auto& line : lines) {
    // Lines are separated by a newline, checked by address against the first element, so the
    // report ends without one; empty strings give blank lines. Queries per day is the only figure
    // printed without thousands separators.
    if (&line != &lines[0]) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace brivet::training
