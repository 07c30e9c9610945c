// run: answers a prompt from the pattern engine (through the interceptor)
// or, failing that, with the local model, and learns from the model's reply.
#include <fmt/core.h>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/cli/cli_commands.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/cli/cli_interceptor.h"
#include "brivet_core/cli/cli_progress.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/routing/query_routing.h"
#include "brivet_core/config.h"
#include "mini_rag/interceptor.h"
#include "util/console.h"
#include "util/paths.h"
#include "util/text.h"

namespace brivet {
using console::print;

namespace {

// Reads a member as display text: an empty string when the key is absent or its value is null,
// otherwise whatever cli::plain renders.
std::string text_of(const Json& object, const char* key) {
  const Json v = cli::member(object, key);
  return v.is_null() ? std::string() : cli::plain(v);
}

}  // namespace

// Returns 1 only for a missing prompt. Every other path (cached answer, action or model reply)
// returns 0, and a failure to learn is reported rather than returned.
int cmd_run(const CliOptions& options) {
  if (options.args.empty()) {
    print("Usage: brivet run <prompt> [--engine gemma] [--max-tokens N] [--temperature T]");
    return 1;
  }
  const std::string prompt = options.joined_args();
  // The parser accepts no engine but "gemma".
  BrivetConfig& config = cli_config(options);
  const Json mini_rag = mini_rag_settings(config);
  const Json gemma = apply_generation_overrides(config, options);
  // The context handed to the interceptor carries the raw JSON members, defaulting to 512 and 0.7,
  // while generate gets the same settings converted by number_setting.
  const Json context = {{"max_tokens", cli::member(gemma, "max_tokens", 512)},
                        {"temperature", cli::member(gemma, "temperature", 0.7)}};
  const int max_tokens = static_cast<int>(number_setting(gemma, "max_tokens", 512));
  const double temperature = number_setting(gemma, "temperature", 0.7);

  // Stays null when Mini RAG is disabled; the learning step checks it, so only a prompt that went
  // through the pattern check is learned.
  std::shared_ptr<MiniRAGInterceptor> interceptor;
  if (mini_rag_enabled(mini_rag)) {
    print("🔍 Checking Mini RAG patterns...");
    interceptor = cli_interceptor(cli_pattern_engine(mini_rag), gemma, true);
    Json result;
    {
      // The block limits the Progress object's lifetime to the pattern lookup, ending it before
      // any result is printed.
      Progress progress("Checking patterns...");
      result = interceptor->process_request(prompt, context);
    }
    const std::string type = text_of(result, "type");
    if (type == "answer") {
      std::string content = text_of(result, "content");
      // A cached placeholder stands for an index lookup: the index is rebuilt and the prompt
      // answered from its file records, replacing the placeholder with real content.
      if (content == kSmartContextPlaceholder && text_of(result, "source") == "mini_rag_cache") {
        // A learned placeholder is answered from the index, never printed.
        CodebaseIndexer indexer(paths::project_root());
        {
          Progress progress("Updating the code index...");
          indexer.build_multi_language_index(false);
        }
        content = smart_context_answer(CodebaseIndexer::file_records(indexer.index_data), prompt)["response"].get<std::string>();
      }
      print("✅ Instant answer from Mini RAG cache:");
      print("Response: " + content);
      // Confidence defaults to 0 and prints with two decimals, so 0.5 shows as 0.50.
      print("Confidence: " + cli::fixed(cli::number(cli::member(result, "confidence", 0), "confidence"), 2));
      const std::string pattern = text_of(result, "pattern_id");
      print("Pattern: " + (pattern.empty() ? std::string("unknown") : pattern));
      return 0;
    }
    if (type == "cta") {
      print("🔧 Executing Call-To-Action:");
      print("CTA: " + text_of(result, "cta_name"));
      print("Result:\n" + text_of(result, "result"));
      print("Confidence: " + cli::fixed(cli::number(cli::member(result, "confidence", 0), "confidence"), 2));
      return 0;
    }
    // Any other result type, including an empty one, falls through to the local model.
    print("🔄 No Mini RAG match, falling back to AI model...");
  }

  print("🤖 Initializing Gemma model... (this may take a moment on first run)");
  std::shared_ptr<GemmaLocalAdapter> adapter;
  {
    Progress progress("Loading the local model...");
    adapter = get_gemma_local_adapter(gemma);
  }
  print(fmt::format("Generating response with Gemma on {}...", adapter->device()));
  std::string reply;
  {
    Progress progress("Generating...");
    reply = adapter->generate(prompt, max_tokens, temperature);
  }
  print("");
  print("Response: " + reply);
  // Counts whitespace-separated words, not model tokens: a reply of "def f(): pass" reports 3.
  print(fmt::format("Tokens used: {} (approximate)", text::split_whitespace(reply).size()));

  // Learning failures are caught and printed, so the answer already shown still ends with success.
  if (interceptor) {
    try {
      interceptor->learn_from_response(prompt, reply, context);
      print("📚 Learned pattern from AI response for future queries");
    } catch (const std::exception& e) {
      print(fmt::format("⚠️  Learning failed: {}", e.what()));
    }
  }
  return 0;
}

}  // namespace brivet
