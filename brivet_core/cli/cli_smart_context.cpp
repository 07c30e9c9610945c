// smart-context: the context the code index holds for a query, after a
// pattern check. A file-level lookup lists the relevant files with their
// summaries; a symbol-level match shows the symbol and its code slice. An
// answer the index made is not learned.
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "brivet_core/cli/cli_commands.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/cli/cli_interceptor.h"
#include "brivet_core/cli/cli_progress.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/question_words.h"
#include "brivet_core/config.h"
#include "brivet_core/actions/ctas.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/routing/answer_savings.h"
#include "brivet_core/routing/query_routing.h"
#include "util/console.h"
#include "util/paths.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
using console::print;

namespace {

// Empty string for a missing or null member, else its plain rendering.
std::string text_of(const Json& object, const char* key) {
  const Json v = cli::member(object, key);
  return v.is_null() ? std::string() : cli::plain(v);
}

// Returns nullopt without printing when Mini RAG is disabled in the config. Otherwise it narrates
// whether find_pattern_hit matched and returns its result. Exceptions propagate to the caller,
// which reports them.
std::optional<PatternHit> check_patterns(const CliOptions& options, const std::string& query) {
  BrivetConfig& config = cli_config(options);
  const Json settings = mini_rag_settings(config);
  if (!mini_rag_enabled(settings)) return std::nullopt;
  std::optional<PatternHit> hit = find_pattern_hit(query, settings);
  print(hit ? "🎯 Mini-RAG pattern found!" : "🔍 No Mini-RAG pattern found, using indexer...");
  return hit;
}

// The symbols of the file record at `path` whose names hold a word of the
// query, with their lines: "   • run_tests (function) lines 1-3".
std::vector<std::string> symbol_lines(const CodebaseIndexer& indexer, const Json& path, const std::string& query) {
  // At most five symbol lines per file; later matches are skipped.
  constexpr std::size_t kShown = 5;
  const std::vector<std::string> terms = lookup_terms(query);
  std::vector<std::string> out;
  const Json files = cli::member(indexer.index_data, "files", Json::array());
  // An index without a files array yields no lines.
  if (!files.is_array()) return out;
  for (const Json& file : files) {
    // Compares the JSON value itself, so the path must match relative_path exactly, type included.
    if (!file.is_object() || cli::member(file, "relative_path") != path) continue;
    const Json symbols = cli::member(file, "symbols", Json::array());
    // Only the first record with this path is read; a malformed symbols member ends the search
    // with no lines.
    if (!symbols.is_array()) break;
    for (const Json& s : symbols) {
      // Once five lines are collected, the loop keeps running but skips every remaining symbol.
      if (!s.is_object() || out.size() == kShown) continue;
      const std::string name = text_of(s, "name");
      const std::string lowered = text::lower(name);
      // A symbol is shown when its lowercased name contains any lookup term as a substring, so a
      // term "run" matches run_tests.
      if (std::none_of(terms.begin(), terms.end(), [&](const std::string& t) { return lowered.find(t) != std::string::npos; })) {
        continue;
      }
      out.push_back(fmt::format("   • {} ({}) lines {}-{}", name, text_of(s, "type"), text_of(s, "line_start"),
                                text_of(s, "line_end")));
    }
    break;
  }
  return out;
}

// Prints each file the smart context returned, with its summary and matching symbols. Everything
// printed goes into `shown` and each path into the citations. The saving is the cited files'
// tokens less the printed text, recorded as a smart_context_hit.
void show_files(const CodebaseIndexer& indexer, const std::string& query, const Json& result, MetricsTracker& tracker) {
  const Json files = cli::member(result, "files", Json::array());
  std::vector<Citation> cited;
  std::string shown;  // what the answer prints, less than the files it stands for
  print(fmt::format("✅ Smart context found ({} files):", files.size()));
  for (const Json& f : files) {
    const std::string language = text_of(f, "language");
    print(fmt::format("📄 {}{} (relevance: {})", text_of(f, "path"), language.empty() ? "" : " [" + language + "]",
                      text_of(f, "relevance")));
    if (const std::string summary = text_of(f, "summary"); !summary.empty()) print("   " + summary);
    // Concatenated without separators, because `shown` only feeds the size of the answer and is
    // never output.
    shown += text_of(f, "path") + text_of(f, "summary");
    cited.push_back({text_of(f, "path")});
    for (const std::string& line : symbol_lines(indexer, cli::member(f, "path"), query)) {
      print(line);
      shown += line;
    }
  }
  print("");
  if (const std::string summary = text_of(result, "summary"); !summary.empty()) print("📋 " + summary);
  // The result's overall summary is printed too, so it counts against the savings.
  const long long saved = tokens_saved_by_answer(cited, shown + text_of(result, "summary"), indexer.repo_path);
  tracker.track_query("smart_context_hit", query, saved);
  print(fmt::format("💰 Tokens saved: ~{} (the cited files, less this answer)", saved));
}

// Records the saving first, then prints the symbol's file, kind, lines, estimated tokens,
// docstring, args and code slice.
void show_symbol(const std::string& query, const Json& result, MetricsTracker& tracker, const fs::path& root) {
  // estimated_tokens is only displayed; the saving is computed separately from the file and the
  // printed slice.
  const long long tokens =
      static_cast<long long>(cli::number(cli::member(result, "estimated_tokens", 0), "estimated_tokens"));
  // The index made this answer: nothing to learn from it (as for the
  // server), and a lookup by ordinary words may name the wrong symbol.
  // The answer prints the symbol's code: it saves reading the rest of its file.
  const long long saved =
      tokens_saved_by_answer({{text_of(result, "file")}}, text_of(result, "code_slice") + text_of(result, "docstring"), root);
  tracker.track_query("smart_context_hit", query, saved);

  print("✅ Found matching symbol:");
  print("📄 File: " + text_of(result, "file"));
  print(fmt::format("🔍 Symbol: {} ({})", text_of(result, "symbol"), text_of(result, "symbol_type")));
  print("📍 Lines: " + text_of(result, "line_range"));
  print(fmt::format("📊 Estimated tokens: {}", tokens));
  if (const std::string doc = text_of(result, "docstring"); !doc.empty()) {
    // Truncated to 200 characters, with the ellipsis added even when the docstring is shorter.
    print("📖 Docstring: " + text::first_chars(doc, 200) + "...");
  }
  const Json args = cli::member(result, "args", Json::array());
  // Args appear only when the member is a non-empty array; each is rendered with cli::plain.
  if (args.is_array() && !args.empty()) {
    std::vector<std::string> names;
    for (const Json& a : args) names.push_back(cli::plain(a));
    print("🔧 Args: " + text::join(names, ", "));
  }
  print("🏷️  File summary: " + text_of(result, "file_summary"));
  print("");
  print("📝 Code slice:");
  print(std::string(50, '-'));
  print(text_of(result, "code_slice"));
  print(std::string(50, '-'));
}

}  // namespace

// Returns 1 only for a missing query and 0 otherwise, including no-match and error results, which
// are recorded in the metrics instead.
int cmd_smart_context(const CliOptions& options) {
  if (options.args.empty()) {
    for (const char* line : {"Usage: brivet smart-context <query>", "Examples:", "  brivet smart-context 'test runner'",
                             "  brivet smart-context 'run_tests function'",
                             "  brivet smart-context 'GemmaLocalAdapter class'"}) {
      print(line);
    }
    return 1;
  }
  const std::string query = options.joined_args();
  print(fmt::format("🔍 Searching for smart context: '{}'", query));
  // Index and metrics both live under the project root. The index is rebuilt before the pattern
  // check, so a hit that reads the index sees current files.
  CodebaseIndexer indexer(paths::project_root());
  MetricsTracker tracker(paths::project_root());
  {
    Progress progress("Updating the code index...");
    indexer.build_multi_language_index(false);
  }

  std::optional<PatternHit> hit;
  // A failing pattern check is printed and treated as no hit, so the index lookup still answers.
  try {
    hit = check_patterns(options, query);
  } catch (const std::exception& e) {
    print(fmt::format("⚠️ Mini-RAG check failed: {}", e.what()));
  }

  const Json result = indexer.get_smart_context(query);

  // A pattern hit wins over the index result: its response is built by pattern_hit_response with
  // the indexer, and the printed text is passed to record_hit_outcome.
  if (hit) {
    print("✅ Mini-RAG instant response:");
    // A null pattern id prints as unknown.
    print("🎯 Pattern: " + (hit->pattern_id.is_null() ? std::string("unknown") : cli::plain(hit->pattern_id)));
    print("📊 Confidence: " + cli::fixed(hit->confidence, 2));
    print(fmt::format("💰 Tokens saved: ~{}", hit->tokens_saved));
    print("");
    print("Response:");
    const std::string response = pattern_hit_response(*hit, indexer, query);
    print(response);
    record_hit_outcome(tracker, query, *hit, response);
    return 0;
  }

  // smart_context lists files and symbol_match shows one symbol. no_match and any other type
  // record zero saved tokens, the latter as an error.
  const std::string type = text_of(result, "type");
  if (type == "smart_context") {
    show_files(indexer, query, result, tracker);
  } else if (type == "symbol_match") {
    show_symbol(query, result, tracker, indexer.repo_path);
  } else if (type == "no_match") {
    tracker.track_query("no_match", query, 0);
    print("❌ " + text_of(result, "message"));
    print("💡 Try different keywords or check the query spelling");
  } else {
    tracker.track_query("error", query, 0);
    const std::string message = text_of(result, "message");
    print("❌ Error: " + (message.empty() ? std::string("Unknown error") : message));
  }
  return 0;
}

}  // namespace brivet
