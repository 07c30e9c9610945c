#include "brivet_core/cli/instruction_pipeline.h"

#include <fmt/core.h>

#include <chrono>
#include <optional>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/cli/cli_interceptor.h"
#include "brivet_core/cli/cli_progress.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/actions/query_arguments.h"
#include "brivet_core/config.h"
#include "brivet_core/actions/ctas.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/routing/answer_savings.h"
#include "mini_rag/mini_rag.h"
#include "util/console.h"
#include "util/text.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;

using console::print;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long long whole_ms_since(Clock::time_point start) { return static_cast<long long>(seconds_since(start) * 1000.0); }

// A member as prompt or narration text: "" when absent or null.
std::string text_of(const Json& object, const char* key) {
  const Json v = cli::member(object, key);
  return v.is_null() ? std::string() : cli::plain(v);
}

// What a symbol answer saves: the symbol's lines, less the lines printed about it.
long long symbol_tokens_saved(const Json& match, const fs::path& root) {
  const auto line = [&](const char* key) {
    const Json v = cli::member(match, key, 0);
    return v.is_number_integer() ? static_cast<int>(v.get<long long>()) : 0;
  };
  const std::string shown = text_of(match, "file") + text_of(match, "symbol") + text_of(match, "line_range") +
                            text::first_chars(text_of(match, "docstring"), 100);
  return tokens_saved_by_answer({{text_of(match, "file"), line("line_start"), line("line_end")}}, shown, root);
}

bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

const char* yes_no(bool b) { return b ? "Yes" : "No"; }

bool is_symbol_match(const Json& result) {
  return result.is_object() && cli::member(result, "type") == Json("symbol_match");
}

// Step 2: a match above 0.5 is a hit (recorded with the query's outcome).
std::optional<PatternHit> check_patterns(const std::string& instruction, const Json& settings) {
  std::optional<PatternHit> hit = find_pattern_hit(instruction, settings);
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

// Prints what a hit answers, indented under the hit; returns it.
std::string print_hit_response(const PatternHit& hit, const CodebaseIndexer& indexer, const std::string& instruction) {
  std::string response = pattern_hit_response(hit, indexer, instruction);
  while (!response.empty() && std::isspace(static_cast<unsigned char>(response.back()))) response.pop_back();
  if (response.empty()) return response;
  print("   Response:");
  std::size_t start = 0;
  while (start <= response.size()) {
    const auto nl = response.find('\n', start);
    print("   " + response.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return response;
}

// Step 4 (narrated as step 5): the local model on the prompt, then the
// actions its reply suggests. Returns whether the model was used.
bool run_local_model(const std::string& instruction, const Json& context_result, const Json& gemma) {
  try {
    std::shared_ptr<GemmaLocalAdapter> adapter;
    {
      Progress progress("Loading the local model...");
      adapter = get_gemma_local_adapter(gemma);
    }
    const std::string prompt = _create_gemma_prompt(instruction, context_result);
    print("   Sending to Gemma: " + text::first_chars(prompt, 100) + "...");
    const int max_tokens = static_cast<int>(number_setting(gemma, "max_tokens", 512));
    const double temperature = number_setting(gemma, "temperature", 0.3);
    const auto started = Clock::now();
    std::string reply;
    {
      Progress progress("Generating...");
      reply = adapter->generate(prompt, max_tokens, temperature);
    }
    const double took = seconds_since(started);
    print("   Gemma Response:");
    print("   " + reply);
    print("   Generated in " + cli::fixed(took, 2) + "s");
    const auto suggestions = _extract_cta_suggestions(reply);
    if (!suggestions.empty()) {
      print("🔧 Step 6: Gemma suggested CTAs:");
      for (const auto& name : suggestions) {
        print("   - " + name);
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
    Progress progress("Generating...");
    return adapter->generate(prompt, max_tokens, temperature);
  } catch (const std::exception& e) {
    return fmt::format("Error getting Gemma analysis: {}", e.what());
  }
}

bool _should_use_gemma(const std::string& instruction, const Json&) {
  const std::string lowered = text::lower(instruction);
  for (const char* word :
       {"analyze", "explain", "understand", "architecture", "design", "structure", "how", "why", "complex"}) {
    if (contains(lowered, word)) return true;
  }
  return false;
}

std::vector<std::string> _extract_cta_suggestions(const std::string& reply) {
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

void process_brivet_instruction(const std::string& instruction, CodebaseIndexer& indexer, MetricsTracker& tracker,
                                const CliOptions& options) {
  const auto start = Clock::now();
  try {
    // Step 1: settings.
    BrivetConfig& config = cli_config(options);
    print("🔄 Step 1: Initializing Brivet components...");
    const Json mini_rag = mini_rag_settings(config);
    const Json gemma = apply_generation_overrides(config, options);

    // Step 2: pattern check.
    print(fmt::format("🎯 Step 2: Checking Mini RAG patterns for '{}'...", instruction));
    std::optional<PatternHit> hit;
    std::string hit_response;
    if (mini_rag_enabled(mini_rag)) {
      try {
        hit = check_patterns(instruction, mini_rag);
        if (hit) hit_response = print_hit_response(*hit, indexer, instruction);
      } catch (const std::exception& e) {
        print(fmt::format("⚠️ Mini RAG check failed: {}", e.what()));
      }
    }

    // Step 3: smart-context lookup.
    bool gemma_used = false;
    bool smart_context_used = false;
    long long symbol_tokens = 0;
    bool answered_from_file = false;
    Json context_result = nullptr;
    if (!hit) {
      print("🔍 Step 3: Searching smart context for relevant code...");
      context_result = indexer.get_smart_context(instruction);
      if (is_symbol_match(context_result)) {
        smart_context_used = true;
        symbol_tokens = symbol_tokens_saved(context_result, indexer.repo_path);
        const long long tokens = symbol_tokens;
        print("✅ Found relevant code context!");
        print("   File: " + text_of(context_result, "file"));
        print(fmt::format("   Symbol: {} ({})", text_of(context_result, "symbol"), text_of(context_result, "symbol_type")));
        print("   Lines: " + text_of(context_result, "line_range"));
        print(fmt::format("   Tokens saved: ~{}", tokens));
        if (const std::string doc = text_of(context_result, "docstring"); !doc.empty()) {
          print("   Summary: " + text::first_chars(doc, 100) + "...");
        }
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
        print("   No direct smart context found, using Gemma for analysis...");
        gemma_used = true;
      }
    }

    // Step 4 of the pipeline: the local model.
    if (!hit && gemma_used) {
      print("🤖 Step 5: Processing with Gemma AI...");
      gemma_used = run_local_model(instruction, context_result, gemma);
      // Without a model, a question naming a project file is answered with it.
      if (!gemma_used) {
        if (const auto path = named_project_path(instruction, indexer.repo_path)) {
          print("📄 No local model; answering from the project:");
          const std::string content = open_file(*path);
          print(content);
          answered_from_file = !action_result_failed(content);
        }
      }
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
    } else if (gemma_used) {
      tracker.track_query("llm_fallback", instruction, 0, whole_ms_since(start));
    } else if (smart_context_used || answered_from_file) {
      tracker.track_query("smart_context_hit", instruction, symbol_tokens, whole_ms_since(start));
    } else {
      tracker.track_query("no_match", instruction, 0, whole_ms_since(start));
    }

    print("");
    print("✅ Instruction processed successfully!");
    print("💡 Brivet is ready for your next instruction.");
  } catch (const std::exception& e) {
    print(fmt::format("❌ Error processing instruction: {}", e.what()));
    tracker.track_query("error", instruction, 0, whole_ms_since(start));
  }
}

}  // namespace brivet
