/*
 * Answers a plain-English instruction in narrated steps, sharing one IndexOnDemand so the code
 * index is updated at most once and only when a step reads it. A Mini RAG pattern hit prints its
 * stored answer or action, and the symbol and model steps are then skipped. Without a hit, a
 * code-like symbol named by a definition or explanation question is looked up. The local model
 * runs when no symbol is found, or when a symbol is found and the instruction uses an analysis
 * word. When nothing else answered, the search index or a named project file answers instead. Each
 * path ends with a timing summary and a metrics record, written as an error when an exception
 * escapes a step.
 */
#include "brivet_core/cli/instruction_pipeline.h"

#include <fmt/core.h>

#include <chrono>
#include <optional>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/cli/cli_interceptor.h"
#include "brivet_core/cli/cli_progress.h"
#include "brivet_core/index/built_index.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/actions/query_arguments.h"
#include "brivet_core/config.h"
#include "brivet_core/actions/ctas.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/routing/answer_savings.h"
#include "brivet_core/routing/query_routing.h"
#include "brivet_core/search/code_answers.h"
#include "brivet_core/search/question.h"
#include "mini_rag/mini_rag.h"
#include "util/console.h"
#include "util/paths.h"
#include "util/text.h"

namespace brivet {
namespace {

using console::print;
using Clock = std::chrono::steady_clock;

// Steady clock, so timings are unaffected by changes to the wall clock.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Truncates toward zero: 1.2347 s becomes 1234 ms.
long long whole_ms_since(Clock::time_point start) { return static_cast<long long>(seconds_since(start) * 1000.0); }

// A member as prompt or narration text: "" when absent or null.
std::string text_of(const Json& object, const char* key) {
  const Json v = cli::member(object, key);
  return v.is_null() ? std::string() : cli::plain(v);
}

// What a symbol answer saves: the symbol's lines, less the lines printed about it.
long long symbol_tokens_saved(const Json& match, const std::filesystem::path& root) {
  // A line number that is missing or not an integer counts as 0.
  const auto line = [&](const char* key) {
    const Json v = cli::member(match, key, 0);
    return v.is_number_integer() ? static_cast<int>(v.get<long long>()) : 0;
  };
  // What the narration prints about the symbol (file, name, range and the first 100 docstring
  // characters); this text is subtracted from the symbol's line span.
  const std::string shown = text_of(match, "file") + text_of(match, "symbol") + text_of(match, "line_range") +
                            text::first_chars(text_of(match, "docstring"), 100);
  return tokens_saved_by_answer({{text_of(match, "file"), line("line_start"), line("line_end")}}, shown, root);
}

bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

const char* yes_no(bool b) { return b ? "Yes" : "No"; }

// False for null, which named_symbol returns when it skips the lookup.
bool is_symbol_match(const Json& result) {
  return result.is_object() && cli::member(result, "type") == Json("symbol_match");
}

// Step 2: a match above 0.5 is a hit (recorded with the query's outcome).
std::optional<PatternHit> check_patterns(const std::string& instruction, const Json& settings) {
  // Filled by find_pattern_hit when it gives a reason for no hit; the reason is printed after "The
  // ".
  std::string gave_way;
  std::optional<PatternHit> hit = find_pattern_hit(instruction, settings, &gave_way);
  if (!hit && !gave_way.empty()) {
    print("   The " + gave_way + "; continuing to smart context...");
    return std::nullopt;
  }
  if (!hit) {
    print("   No Mini RAG pattern found, continuing to smart context...");
    return std::nullopt;
  }
  print("✅ Found Mini RAG pattern match!");
  print("   Pattern: " + cli::plain(hit->pattern_id));
  print("   Confidence: " + cli::fixed(hit->confidence, 2));
  print(fmt::format("   Tokens saved: ~{}", hit->tokens_saved));
  return hit;
}

// Prints `text` indented by three spaces, line by line.
void print_indented(const std::string& text) {
  // The `start <= size` test lets the text after the last newline print too: "a\nb" prints two
  // lines, "a\n" prints "   a" and a bare "   ", and an empty text prints one indented empty line.
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    print("   " + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// The code index, brought up to date the first time a step needs it: a
// question a pattern answers from its stored text never waits for the index.
class IndexOnDemand {
 public:
  // Holds a reference, so the indexer must outlive this object.
  explicit IndexOnDemand(CodebaseIndexer& indexer) : indexer_(indexer) {}

  // The records of the current index; nullopt without one.
  const std::optional<FileRecords>& records() {
    // ready_ is set before updating, so the update runs at most once per object even if it throws;
    // later calls then return records_ as it was left.
    if (!ready_) {
      ready_ = true;
      print("📊 Ensuring codebase index is current...");
      {
        Progress progress("Updating the code index...");
        indexer_.update_multi_language_index(false);
      }
      // Prefers the built index's file records and falls back to converting the raw index_data.
      if (indexer_.built_index) {
        records_ = indexer_.built_index->files;
      } else {
        records_ = CodebaseIndexer::file_records(indexer_.index_data);
      }
    }
    return records_;
  }

  // Brings the index up to date before handing out the indexer, for steps that read it directly.
  const CodebaseIndexer& current() {
    records();
    return indexer_;
  }
  // The indexer without bringing its index up to date.
  const CodebaseIndexer& as_it_is() const { return indexer_; }

 private:
  CodebaseIndexer& indexer_;
  bool ready_ = false;
  std::optional<FileRecords> records_;
};

// Prints what a hit answers (kept in `response`), indented under the hit.
// False when it answers nothing (an empty answer, or an action that failed).
bool print_hit_response(const PatternHit& hit, IndexOnDemand& index, const std::string& instruction,
                        std::string& response) {
  // Actions and learned placeholders answer from the index; stored text needs none.
  const Json action = hit.cta.is_object() ? hit.cta.value("name", Json()) : Json();
  // An action needs the index unless it has a string name that cta_reads_index rejects. A stored
  // answer needs the index only when it is the smart-context placeholder, so a plain text answer
  // never triggers the update.
  const bool needs_index = hit.outcome == "cta" ? !action.is_string() || cta_reads_index(action.get<std::string>())
                                                : hit.content == kSmartContextPlaceholder;
  response = pattern_hit_response(hit, needs_index ? index.current() : index.as_it_is(), instruction);
  while (!response.empty() && std::isspace(static_cast<unsigned char>(response.back()))) response.pop_back();
  if (response.empty()) return false;
  print("   Response:");
  print_indented(response);
  // A printed response still counts as unanswered when it is a failed-action message or the
  // no-action text, recognised by these exact strings.
  return !response.starts_with("❌ Action '") && response != "The matched pattern names no action";
}

// The definition of a symbol that a definition or explanation question names
// in a word that looks like code ("explain load_config", "the Flask class");
// ordinary English words select none. Null when there is none.
Json named_symbol(IndexOnDemand& index, const std::string& instruction, const std::filesystem::path& root) {
  // Only definition and explanation questions with a subject reach the index; any other question
  // returns null before the index is updated.
  const search::Question question = search::understand(instruction);
  const bool names_symbol =
      (question.intent == search::Intent::definition || question.intent == search::Intent::explanation) &&
      !question.subject.empty();
  if (!names_symbol) return nullptr;
  const std::optional<FileRecords>& records = index.records();
  if (!records) return nullptr;
  // The subject marked as code, so that the lookup takes it as a name
  // whatever its shape ("JSONDecoder"), after the kind the question names.
  std::string lookup = "`" + question.subject + "`";
  // Padding with spaces makes the kind match as a whole word anywhere, including first or last:
  // "explain the Flask class" becomes " explain the flask class " and contains " class ".
  const std::string lowered = " " + text::lower(instruction) + " ";
  // The first kind in this list wins, not the first in the sentence; with subject Flask the lookup
  // becomes "class `Flask`".
  for (const char* kind : {"class", "struct", "interface", "function", "method", "type", "enum", "trait"}) {
    if (lowered.find(std::string(" ") + kind + " ") != std::string::npos) {
      lookup = std::string(kind) + " " + lookup;
      break;
    }
  }
  return CodebaseIndexer::symbol_match_in(records, Json(lookup), root);
}

// Tokens an answer from the code index saves, as the server counts it.

// Without a model: usage, reading, outline, listing and concept questions
// through the search index, else a project file the question names. Prints
// the answer; false when the index holds nothing relevant.
bool answer_from_index(const std::optional<FileRecords>& records, const std::string& instruction,
                       const CliOptions& options, long long& tokens_saved) {
  // A positive options.max_tokens sets the answer budget; an absent or zero value falls back to
  // 512.
  const std::size_t budget = options.max_tokens && *options.max_tokens > 0 ? *options.max_tokens : 512;
  std::string text;
  std::vector<Citation> cited;
  if (records) {
    // The CodeBase points into `records`, which outlives it within this block.
    const search::CodeBase code{&*records, paths::project_root()};
    if (auto found = search::answer_question(code, instruction, budget)) {
      text = std::move(found->text);
      for (const std::string& path : found->cited_files) cited.push_back({path});
    }
  }
  if (text.empty()) {
    // Used only when the search index gave nothing: a project file named in the instruction is
    // opened, and a failed open counts as nothing.
    if (const auto path = named_project_path(instruction, paths::project_root())) {
      text = open_file(*path);
      if (action_result_failed(text)) text.clear();
    }
  }
  if (text.empty()) return false;
  // A file-path answer cites no files, so its saving is computed with an empty citation list.
  tokens_saved = tokens_saved_by_answer(cited, text, paths::project_root());
  print("📚 No local model; answering from the code index:");
  print_indented(text);
  return true;
}

// Step 4 (narrated as step 5): the local model on the prompt, then the
// actions its reply suggests. Returns whether the model was used.
bool run_local_model(const std::string& instruction, const Json& context_result, const Json& gemma) {
  // Any exception, from loading or generating, is printed and turns into false, so the caller can
  // fall back to the index.
  try {
    std::shared_ptr<GemmaLocalAdapter> adapter;
    {
      Progress progress("Loading the local model...");
      adapter = get_gemma_local_adapter(gemma);
    }
    const std::string prompt = _create_gemma_prompt(instruction, context_result);
    print("   Sending to Gemma: " + text::first_chars(prompt, 100) + "...");
    const int max_tokens = static_cast<int>(number_setting(gemma, "max_tokens", 512));
    // The defaults differ from `brivet run`: temperature 0.3 here against 0.7 there.
    const double temperature = number_setting(gemma, "temperature", 0.3);
    const auto started = Clock::now();
    std::string reply;
    {
      Progress progress("Generating...");
      reply = adapter->generate(prompt, max_tokens, temperature);
    }
    // Measures generation only; loading the model falls outside the timer.
    const double took = seconds_since(started);
    print("   Gemma Response:");
    print("   " + reply);
    print("   Generated in " + cli::fixed(took, 2) + "s");
    const auto suggestions = _extract_cta_suggestions(reply);
    if (!suggestions.empty()) {
      print("🔧 Step 6: Gemma suggested CTAs:");
      for (const auto& name : suggestions) {
        print("   - " + name);
        // Both branches only print; no suggested action is executed here.
        if (_is_safe_cta(name)) {
          print("   Executing safe CTA: " + name);
        } else {
          print("   CTA '" + name + "' requires approval before execution");
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    print(fmt::format("⚠️ Gemma analysis failed: {}", e.what()));
    return false;
  }
}

}  // namespace

// Builds the prompt line by line: the instruction, then the symbol's file, name, type and file
// summary (only for a symbol match), then fixed response instructions, joined with newlines plus a
// final newline.
std::string _create_gemma_prompt(const std::string& instruction, const Json& context_result) {
  std::vector<std::string> lines = {
      "You are Brivet, an intelligent Code Manager AI. Analyze this instruction and provide helpful insights.",
      "",
      "Instruction: " + instruction,
      "",
  };
  if (is_symbol_match(context_result)) {
    lines.push_back("Relevant Code Context:");
    lines.push_back("File: " + text_of(context_result, "file"));
    lines.push_back("Symbol: " + text_of(context_result, "symbol"));
    lines.push_back("Type: " + text_of(context_result, "symbol_type"));
    lines.push_back("Summary: " + text_of(context_result, "file_summary"));
    lines.push_back("");
  }
  for (const char* line :
       {"Please provide a clear, actionable response. If you identify any code actions that could be taken (like "
        "running tests, creating files, etc.), suggest them as CTAs (Call-To-Actions).",
        "", "Response format:", "1. Analysis/Explanation", "2. Any suggested CTAs",
        "3. Recommendations for next steps"}) {
    lines.emplace_back(line);
  }
  return text::join(lines, "\n") + "\n";
}

// A std::exception never escapes: failures come back as the error text, which the caller prints as
// the analysis.
std::string _get_gemma_analysis(const std::string& instruction, const Json& context_result, const Json& gemma_settings) {
  try {
    std::shared_ptr<GemmaLocalAdapter> adapter;
    {
      Progress progress("Loading the local model...");
      adapter = get_gemma_local_adapter(gemma_settings);
    }
    const std::string prompt = _create_gemma_prompt(instruction, context_result);
    const int max_tokens = static_cast<int>(number_setting(gemma_settings, "max_tokens", 512));
    const double temperature = number_setting(gemma_settings, "temperature", 0.3);
    // Not scoped: the progress object lives until return, so it covers generation.
    Progress progress("Generating...");
    return adapter->generate(prompt, max_tokens, temperature);
  } catch (const std::exception& e) {
    return fmt::format("Error getting Gemma analysis: {}", e.what());
  }
}

// Plain substring matching, so "how" also fires inside "show", and "show run_tests" asks for
// analysis. The context argument is ignored.
bool _should_use_gemma(const std::string& instruction, const Json&) {
  const std::string lowered = text::lower(instruction);
  for (const char* word :
       {"analyze", "explain", "understand", "architecture", "design", "structure", "how", "why", "complex"}) {
    if (contains(lowered, word)) return true;
  }
  return false;
}

std::vector<std::string> _extract_cta_suggestions(const std::string& reply) {
  // Substring checks on the lowercased reply: "latest" contains "test" and suggests run_tests.
  // Each name is added at most once, in this order.
  const std::string lowered = text::lower(reply);
  std::vector<std::string> out;
  if (contains(lowered, "test")) out.emplace_back("run_tests");
  if (contains(lowered, "search") || contains(lowered, "find")) out.emplace_back("search_symbols");
  if (contains(lowered, "repo stats") || contains(lowered, "statistics")) out.emplace_back("get_repo_stats");
  if (contains(lowered, "open file")) out.emplace_back("open_file");
  return out;
}

bool _is_safe_cta(const std::string& name) {
  return name == "run_tests" || name == "search_symbols" || name == "get_repo_stats";
}

// Any exception in the steps is printed, recorded as an error with the elapsed time, and returns
// false.
bool process_brivet_instruction(const std::string& instruction, CodebaseIndexer& indexer, MetricsTracker& tracker,
                                const CliOptions& options) {
  const auto start = Clock::now();
  try {
    // Step 1: settings.
    BrivetConfig& config = cli_config(options);
    print("🔄 Step 1: Initializing Brivet components...");
    const Json mini_rag = mini_rag_settings(config);
    const Json gemma = apply_generation_overrides(config, options);
    // Creating the wrapper does not touch the index; the first step that reads it triggers the
    // update.
    IndexOnDemand index(indexer);

    // Step 2: pattern check.
    print(fmt::format("🎯 Step 2: Checking Mini RAG patterns for '{}'...", instruction));
    std::optional<PatternHit> hit;
    bool answered = false;
    std::string hit_response;
    if (mini_rag_enabled(mini_rag)) {
      try {
        hit = check_patterns(instruction, mini_rag);
        // A hit whose response is empty or a failed action leaves answered false, yet the symbol
        // and model steps still skip because they require no hit.
        if (hit) answered = print_hit_response(*hit, index, instruction, hit_response);
      } catch (const std::exception& e) {
        print(fmt::format("⚠️ Mini RAG check failed: {}", e.what()));
      }
    }

    // Step 3: a symbol the question names in a word that looks like code.
    bool gemma_used = false;
    bool smart_context_used = false;
    bool index_answered = false;
    long long symbol_tokens = 0, index_tokens = 0;
    Json context_result = nullptr;
    if (!hit) {
      print("🔍 Step 3: Searching smart context for relevant code...");
      // Null unless the instruction is a definition or explanation question naming something the
      // index can match.
      context_result = named_symbol(index, instruction, indexer.repo_path);
      if (is_symbol_match(context_result)) {
        smart_context_used = true;
        answered = true;
        const long long tokens = symbol_tokens_saved(context_result, indexer.repo_path);
        symbol_tokens = tokens;
        print("✅ Found relevant code context!");
        print("   File: " + text_of(context_result, "file"));
        print(fmt::format("   Symbol: {} ({})", text_of(context_result, "symbol"), text_of(context_result, "symbol_type")));
        print("   Lines: " + text_of(context_result, "line_range"));
        print(fmt::format("   Tokens saved: ~{}", tokens));
        if (const std::string doc = text_of(context_result, "docstring"); !doc.empty()) {
          print("   Summary: " + text::first_chars(doc, 100) + "...");
        }
        // With a symbol found, the model adds analysis only when the instruction uses one of the
        // analysis words; setting gemma_used also makes step 5 below run.
        if (_should_use_gemma(instruction, context_result)) {
          print("🤖 Step 4: Using Gemma for deeper analysis...");
          gemma_used = true;
          const std::string analysis = _get_gemma_analysis(instruction, context_result, gemma);
          if (!analysis.empty()) {
            print("   Gemma Analysis:");
            print("   " + analysis);
          }
        } else {
          print("   Smart context is sufficient for this query.");
        }
      } else {
        // No symbol: the local model is the next source, via step 5.
        print("   No direct smart context found, using Gemma for analysis...");
        gemma_used = true;
      }
    }

    // Step 4 of the pipeline: the local model; without one the code index
    // answers what it can, as the server does.
    if (!hit && gemma_used) {
      print("🤖 Step 5: Processing with Gemma AI...");
      // gemma_used is overwritten with the model's success, so the summary and metrics say No when
      // loading or generating failed.
      gemma_used = run_local_model(instruction, context_result, gemma);
      answered = answered || gemma_used;
      // The index fallback runs only when neither a symbol nor the model answered; it may trigger
      // the index update here.
      if (!answered) answered = index_answered = answer_from_index(index.records(), instruction, options, index_tokens);
    }

    // Step 5: summary.
    print("");
    print("🎯 Query Processing Complete");
    print("   Total time: " + cli::fixed(seconds_since(start), 2) + "s");
    print(fmt::format("   Gemma used: {}", yes_no(gemma_used)));
    print(fmt::format("   Mini RAG used: {}", yes_no(hit.has_value())));
    print(fmt::format("   Smart context used: {}", yes_no(smart_context_used)));

    // Step 6: the query's one record, with how it was answered.
    if (hit) {
      record_hit_outcome(tracker, instruction, *hit, hit_response);
    } else {
      // For example, when the model failed and the search index answered, gemma_used is false and
      // index_answered is true, so the record is smart_context_hit with index_tokens.
      const char* type = gemma_used                            ? "llm_fallback"
                         : index_answered || smart_context_used ? "smart_context_hit"
                                                               : "no_match";
      const long long tokens = smart_context_used ? symbol_tokens : index_answered ? index_tokens : 0;
      tracker.track_query(type, instruction, tokens, whole_ms_since(start));
    }

    print("");
    // A run that answered nothing still returns false after its metrics were recorded as no_match
    // or as the hit's outcome.
    if (!answered) {
      print("❌ Not answered: " + search::nothing_found_text());
      return false;
    }
    print("✅ Instruction processed successfully!");
    print("💡 Brivet is ready for your next instruction.");
    return true;
  } catch (const std::exception& e) {
    print(fmt::format("❌ Error processing instruction: {}", e.what()));
    tracker.track_query("error", instruction, 0, whole_ms_since(start));
    return false;
  }
}

}  // namespace brivet
