/*
 * Implements the steps every model adapter shares. Context references are resolved one by one into
 * a single mapping, with each failure stored under its reference. The "smart prompt" lists
 * references in place of their contents and ends with a rough token estimate. Metrics go to the
 * log, and session time is measured from construction.
 */
#include "apis/base_adapter.h"

#include <fmt/core.h>

#include <sstream>

#include "brivet_core/context/context_resolver.h"
#include "util/log.h"
#include "util/time_format.h"

namespace brivet {
namespace {

const log::Logger kLog("apis.base_adapter");

// Counts whitespace-separated words by stream extraction: "a  b\tc" gives 3, and an empty or
// all-blank text gives 0.
std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string word; in >> word;) ++n;
  return n;
}

// A text of only whitespace gives "". Otherwise the span runs from the first to the last non-blank
// character inclusive: "  ab \n" has begin 2 and end 3, so it is 2 characters long.
std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

BaseAdapter::BaseAdapter(std::string api_key, std::optional<std::string> base_url)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), session_start_(timefmt::now_epoch()) {}

Json BaseAdapter::resolve_context_refs(const std::vector<std::string>& context_refs) const {
  Json resolved = Json::object();
  const ContextResolver resolver;
  for (const auto& ref : context_refs) {
    try {
      // A reference given twice writes the same key twice, so the result holds one entry per
      // distinct reference.
      resolved[ref] = resolver.resolve_to_dict(ref);
    } catch (const std::exception& e) {
      kLog.warning(fmt::format("Failed to resolve reference {}: {}", ref, e.what()));
      // A failure does not stop the loop; the error text takes the place of that reference's
      // mapping.
      resolved[ref] = Json{{"error", e.what()}};
    }
  }
  return resolved;
}

std::string BaseAdapter::create_smart_prompt(const std::string& prompt, const std::vector<std::string>& context_refs) {
  std::string text = prompt + "\n\nContext References:\n";
  for (const auto& ref : context_refs) text += "- " + ref + "\n";
  text += "\nNote: Use Brivet's Smart Context Architecture for efficient context loading.\n";
  // Counts only the prompt's words, not the listed lines: the prompt "explain this code" with 2
  // references gives 3 + 5 × 2 = 13.
  text += fmt::format("Total tokens: ~{} (99%+ reduction with references)",
                      word_count(prompt) + 5 * context_refs.size());
  // The text ends with the estimate, so in practice only whitespace leading the prompt is removed.
  return trim(text);
}

void BaseAdapter::track_metrics(const std::string& operation, long long tokens_used, double response_time) const {
  kLog.info(fmt::format("Metrics - {}: {} tokens, {:.2f}s", operation, tokens_used, response_time));
}

double BaseAdapter::session_duration() const { return timefmt::now_epoch() - session_start_; }

}  // namespace brivet
