/*
 * Turns a routing decision into one run of an action and a reply record.
 * _auto_execute_suggested_cta checks the decision and repairs a suggestion that names several
 * actions down to its first name. It accepts only the four names in kActions, derives arguments
 * from the question with _extract_cta_params, runs call_cta, and shapes the raw text with
 * _format_cta_result, which in turn calls _parse_file_references_from_result. Every early exit
 * returns the same record shape as empty_action_result, and an exception from the action becomes
 * an error reply instead of propagating.
 */
#include "brivet_core/actions/cta_execution.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <stdexcept>

#include "brivet_core/actions/ctas.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/text.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.api_server");
// Measured with text::char_count, the same measure text::first_chars uses to cut, so the cut and
// the "more characters" count agree.
constexpr std::size_t kResultLimit = 2000;
// The only names auto-execution will run; any other name is logged and gives the empty result,
// even if call_cta would accept it.
constexpr std::array<std::string_view, 4> kActions = {"search_symbols", "open_file", "run_tests", "get_repo_stats"};
// Compared after lowercasing and punctuation removal, so every entry must be lowercase.
constexpr std::array<std::string_view, 24> kStopWords = {
    "a",     "an",   "do",   "in",   "is",   "are",   "for",   "has",    "the",     "does",    "find",    "have",
    "show",  "that", "what", "with", "files", "where", "which", "handle", "contain", "handles", "contains", "functions"};

Json file_reference(std::string path, Json lines, std::string_view reason) {
  Json r = Json::object();
  r["path"] = std::move(path);
  r["lines"] = std::move(lines);
  r["reason"] = reason;
  return r;
}

// Always returns at least one element, and a trailing newline yields a final empty string:
// "a\nb\n" gives {"a", "b", ""}.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The first action name of a malformed "a|b" or "a, b" value; nullopt when
// none is left.
std::optional<std::string> repair_name(const std::string& suggested) {
  // A value with neither separator is returned unchanged; the caller has already rejected "" and
  // "null".
  if (suggested.find('|') == std::string::npos && suggested.find(',') == std::string::npos) return suggested;
  std::string list = suggested;
  std::replace(list.begin(), list.end(), '|', ',');
  std::stringstream pieces(list);
  // '|' is first rewritten to ',' so both separators split alike; blank pieces and the word "null"
  // are skipped, so "null | open_file" gives "open_file".
  for (std::string piece; std::getline(pieces, piece, ',');) {
    piece = text::trim(piece);
    if (!piece.empty() && piece != "null") return piece;
  }
  return std::nullopt;
}

std::string symbol_from_question(const std::string& query) {
  std::string cleaned;
  // Strips ?!.,;: after lowercasing, so "Where is parse_args?" becomes "where is parse_args".
  for (const char c : text::lower(query)) {
    if (std::string_view("?!.,;:").find(c) == std::string_view::npos) cleaned += c;
  }
  std::vector<std::string> words;
  for (auto& w : text::split_whitespace(cleaned)) {
    const bool stop = std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
    // Keeps only non-stop words longer than two characters.
    if (!stop && text::char_count(w) > 2) words.push_back(std::move(w));
  }
  // Falls back to "main" when no word survives the filter.
  if (words.empty()) return "main";
  for (auto& w : words) {
    // Crude singular form: a trailing 's' is dropped from words of four or more characters unless
    // they end in "ss", so "parsers" becomes "parser" and "class" stays.
    if (text::char_count(w) > 3 && w.ends_with("s") && !w.ends_with("ss")) w.pop_back();
  }
  if (words.size() == 1) return words.front();
  // Prefers the first word unless the last is more than three characters longer: "config handlers"
  // keeps "config" (7 is not above 6+3).
  return text::char_count(words.back()) > text::char_count(words.front()) + 3 ? words.back() : words.front();
}

}  // namespace

Json empty_action_result() {
  Json r = Json::object();
  r["response"] = "";
  r["context_files"] = Json::array();
  r["suggested_next_query"] = nullptr;
  return r;
}

Json _extract_cta_params(const std::string& query, const std::string& cta_name) {
  Json params = Json::object();
  if (cta_name == "search_symbols") {
    params["symbol"] = symbol_from_question(query);
  } else if (cta_name == "open_file") {
    // Case-insensitive, so the lowercase name class also matches uppercase names; with no
    // file-like token the path defaults to README.md.
    static const Regex file(R"(\b(README(?:\.md)?|package\.json|[a-z_]+\.(?:py|js|ts|go|rs|java|cpp|h))\b)",
                            {.caseless = true});
    const auto m = file.search(query);
    params["path"] = m ? m->str(1) : "README.md";
  } else if (cta_name == "run_tests") {
    static const Regex test_path(R"(tests?/[a-z_/\.]+)", {.caseless = true});
    // test_path is set only when the question mentions a test/ or tests/ path; left out, run_tests
    // receives nullopt and runs everything.
    if (const auto m = test_path.search(query)) params["test_path"] = m->str();
  } else if (cta_name != "get_repo_stats") {
    // get_repo_stats takes no arguments; any other name is only logged and gets an empty object.
    kLog.warning("Unknown CTA: " + cta_name);
  }
  return params;
}

Json _parse_file_references_from_result(const std::string& cta_name, const std::string& result) {
  Json refs = Json::array();
  if (cta_name == "search_symbols") {
    // Each "path:line:" line of the search output becomes a reference, at most five; lines without
    // that form are skipped.
    static const Regex location(R"(^([^:]+):(\d+):)");
    for (const auto& line : split_lines(result)) {
      if (refs.size() >= 5) break;
      if (const auto m = location.search(line)) {
        refs.push_back(file_reference(m->str(1), Json::array({std::stoll(m->str(2))}), "Contains symbol"));
      }
    }
  } else if (cta_name == "open_file") {
    static const Regex file_line(R"(File: (.*))");
    // Only open_file's "File: " header yields a path; its "File too large" message has no such
    // header and gives no reference.
    if (const auto m = file_line.search(result)) {
      refs.push_back(file_reference(text::trim(m->str(1)), Json::array(), "Requested file"));
    }
  } else if (cta_name == "get_repo_stats") {
    static const Regex location_line(R"(Location: .)");
    if (location_line.contains(result)) refs.push_back(file_reference("README.md", Json::array(), "Project documentation"));
  }
  return refs;
}

Json _format_cta_result(const std::string& cta_name, const std::string& raw_result, const std::string& /*query*/) {
  // An empty raw result gives the empty record with no follow-up suggestion.
  if (raw_result.empty()) return empty_action_result();
  std::string response = raw_result;
  const std::size_t chars = text::char_count(raw_result);
  // Only the response is cut; references come from the full raw text. A 2500-character result
  // keeps 2000 and ends with "[500 more characters truncated...]".
  if (chars > kResultLimit) {
    response = fmt::format("{}\n\n[{} more characters truncated...]", text::first_chars(raw_result, kResultLimit),
                           chars - kResultLimit);
  }
  Json refs = _parse_file_references_from_result(cta_name, raw_result);
  Json next = nullptr;
  if (cta_name == "search_symbols" && !refs.empty()) {
    next = fmt::format("To see full file: 'show me {}'", refs[0]["path"].get<std::string>());
  } else if (cta_name == "get_repo_stats") {
    next = "To search for specific functions: 'find functions that handle X'";
  } else if (cta_name == "open_file") {
    next = "To search within this file: 'find X in this file'";
  }
  Json r = Json::object();
  r["response"] = response;
  r["context_files"] = std::move(refs);
  r["suggested_next_query"] = std::move(next);
  return r;
}

Json _auto_execute_suggested_cta(const Json& routing_decision, const std::string& query) {
  // A non-object decision or a missing key reads as null and yields the empty result.
  const Json suggested = routing_decision.is_object() ? routing_decision.value("suggested_cta", Json()) : Json();
  if (suggested.is_null()) return empty_action_result();
  // Only a present, non-null, non-text value throws; every other malformed case returns the empty
  // result.
  if (!suggested.is_string()) throw std::runtime_error("suggested_cta is not text: " + dump_json_line(suggested));
  const std::string given = suggested.get<std::string>();
  if (given.empty() || given == "null") return empty_action_result();

  const auto repaired = repair_name(given);
  if (!repaired) {
    kLog.warning("No valid CTA found in malformed: " + given);
    return empty_action_result();
  }
  const std::string name = *repaired;
  if (name != given) kLog.info(fmt::format("✅ FIX #2: Parsed malformed CTA '{}' → '{}'", given, name));

  const Json service = routing_decision.value("service", Json());
  // Compared as JSON, so a missing or non-text service never matches and nothing runs.
  if (service != "SMART_CONTEXT" && service != "CTA_DIRECT") return empty_action_result();

  try {
    if (std::find(kActions.begin(), kActions.end(), name) == kActions.end()) {
      kLog.warning("CTA not found after parsing: " + name);
      return empty_action_result();
    }
    const Json params = _extract_cta_params(query, name);
    kLog.info(fmt::format("Auto-executing {} with params: {}", name, dump_json_line(params)));
    const std::string raw = call_cta(name, params);
    Json result = _format_cta_result(name, raw, query);
    kLog.info(fmt::format("✅ Auto-executed {} successfully", name));
    return result;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Auto-CTA execution failed for {}: {}", name, e.what()));
    // Same shape as the empty result but with an error response; callers such as
    // action_result_failed recognise the "❌" prefix of the message.
    Json r = Json::object();
    r["response"] = fmt::format("❌ Failed to execute {}: {}", name, e.what());
    r["context_files"] = Json::array();
    r["suggested_next_query"] = nullptr;
    return r;
  }
}

}  // namespace brivet
