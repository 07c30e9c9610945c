// index-status, rebuild-index, describe and query: the commands that build
// or read the code index of the current directory.
#include <fmt/core.h>

#include <filesystem>

#include "brivet_core/cli/cli_commands.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/cli/cli_progress.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/cli/instruction_pipeline.h"
#include "brivet_core/metrics/metrics_tracker.h"
#include "brivet_core/context/self_description.h"
#include "util/console.h"
#include "util/paths.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
using console::print;

namespace {

// The underline printed beneath each section heading of the description.
const std::string kRule30(30, '-');

// Builds the index, with a spinner on a terminal; `records_only` leaves the
// document tree unmade (the statistics and the description need only the
// records). True when the index was written (the records-only build says).
bool build(CodebaseIndexer& indexer, bool force, const char* label, bool records_only = false) {
  Progress progress(label);
  if (records_only) return indexer.update_multi_language_index(force);
  indexer.build_multi_language_index(force);
  return true;
}

// Only ASCII letters are changed; other bytes, including those of UTF-8 text, stay as they are.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A missing statistic shows as "0"; text values show without quotes.
std::string stat_text(const Json& stats, const char* key) { return cli::plain(cli::member(stats, key, 0)); }

// A missing or null member gives the fallback text; other values go through plain, so strings are
// unquoted and everything else is in literal form.
std::string text_or(const Json& object, const char* key, const char* fallback) {
  const Json v = cli::member(object, key);
  return v.is_null() ? fallback : cli::plain(v);
}

// Each section after the summary is printed only when its member has the expected type and is
// non-empty. At most five modules and three entries per command list are shown, and the rules are
// numbered from 1.
void print_description(const Json& d) {
  print("🎯 BRIVET SELF-DESCRIPTION");
  print(std::string(60, '='));
  print("📅 Generated: " + text_or(d, "generated_at", "Unknown"));
  print("🏷️  Version: " + text_or(d, "brivet_version", "Unknown"));
  print("📁 Repository: " + text_or(d, "repository_path", "Unknown"));
  // First Run follows the truthy rules, so any non-empty string or non-zero number shows "Yes".
  print(fmt::format("🔄 First Run: {}", cli::truthy(cli::member(d, "is_first_run", false)) ? "Yes" : "No"));
  print("");

  const Json summary = cli::member(d, "codebase_summary", Json::object());
  print("📊 CODEBASE SUMMARY");
  print(kRule30);
  print("📁 Total files: " + text_or(summary, "total_files", "0"));
  print("🐍 Functions: " + text_or(summary, "total_functions", "0"));
  print("🏛️  Classes: " + text_or(summary, "total_classes", "0"));
  print("🔧 Symbols: " + text_or(summary, "total_symbols", "0"));
  print("");

  const Json modules = cli::member(d, "key_modules", Json::array());
  if (modules.is_array() && !modules.empty()) {
    print("🔧 KEY MODULES");
    print(kRule30);
    for (std::size_t i = 0; i < modules.size() && i < 5; ++i) {
      const Json& m = modules[i];
      print(fmt::format("📦 {}: {} files, {} symbols", text_or(m, "name", ""), text_or(m, "file_count", "0"),
                        text_or(m, "symbol_count", "0")));
      print("   Purpose: " + text_or(m, "purpose", ""));
    }
    print("");
  }

  const Json capabilities = cli::member(d, "capabilities", Json::object());
  if (capabilities.is_object() && !capabilities.empty()) {
    print("⚙️  CAPABILITIES");
    print(kRule30);
    for (const auto& [name, info] : capabilities.items()) {
      print(fmt::format("🛠️  {}: {}", upper(name), text_or(info, "description", "N/A")));
    }
    print("");
  }

  const Json commands = cli::member(d, "sample_commands", Json::object());
  if (commands.is_object() && !commands.empty()) {
    print("💻 SAMPLE COMMANDS");
    print(kRule30);
    auto first_three = [](const Json& list) {
      if (!list.is_array()) return;
      for (std::size_t i = 0; i < list.size() && i < 3; ++i) print("   " + cli::plain(list[i]));
    };
    print("CLI Commands:");
    first_three(cli::member(commands, "cli_commands", Json::array()));
    print("");
    print("API Endpoints:");
    first_three(cli::member(commands, "api_endpoints", Json::array()));
    print("");
  }

  const Json rules = cli::member(d, "rules", Json::array());
  if (rules.is_array() && !rules.empty()) {
    print("📜 INTERACTION RULES");
    print(kRule30);
    for (std::size_t i = 0; i < rules.size(); ++i) print(fmt::format("{}. {}", i + 1, cli::plain(rules[i])));
    print("");
  }
}

}  // namespace

int cmd_index_status() {
  CodebaseIndexer indexer(paths::project_root());
  std::error_code ec;
  // Without an index file nothing is built; the message is printed and the status is still 0.
  if (!fs::exists(indexer.index_file, ec)) {
    print("❌ No index found. Run indexing first.");
    return 0;
  }
  // A records-only update without forcing, so the statistics reflect files changed since the last
  // build.
  build(indexer, false, "Checking the code index...", true);
  const Json stats = indexer.get_index_stats();
  print("📊 Codebase Index Status:");
  print("📁 Total files: " + stat_text(stats, "total_files"));
  print("🔍 Total symbols: " + stat_text(stats, "total_symbols"));
  print("⚙️  Functions: " + stat_text(stats, "total_functions"));
  print("🏛️  Classes: " + stat_text(stats, "total_classes"));
  print("📅 Last updated: " + stat_text(stats, "last_updated"));
  // A non-numeric index_size_mb throws, and main reports it as "Error: ..." with status 1; a
  // missing one shows 0.00.
  print("💾 Index size: " + cli::fixed(cli::number(cli::member(stats, "index_size_mb", 0), "index_size_mb"), 2) + " MB");
  return 0;
}

int cmd_rebuild_index() {
  print("🔄 Rebuilding codebase index...");
  CodebaseIndexer indexer(paths::project_root());
  // Forced, so every file is scanned again; written is false when the result matches the index
  // already on disk.
  const bool written = build(indexer, true, "Rebuilding the code index...", true);
  const Json stats = indexer.get_index_stats();
  // Every file was scanned again; an index that came out the same is not rewritten.
  print(written ? "✅ Index rebuilt successfully!" : "✅ Index is up to date: no file changed since the last build.");
  print("📁 Files indexed: " + stat_text(stats, "total_files"));
  print("🔍 Symbols found: " + stat_text(stats, "total_symbols"));
  return 0;
}

int cmd_describe() {
  try {
    CodebaseIndexer indexer(paths::project_root());
    std::error_code ec;
    // With no index file, a forced records-only build creates one. An existing file is loaded,
    // without forcing, only when the indexer holds no index data yet.
    if (!fs::exists(indexer.index_file, ec)) {
      print("📊 Building codebase index first...");
      build(indexer, true, "Building the code index...", true);
    } else {
      print("📊 Loading existing index...");
      if (indexer.index_data.empty()) build(indexer, false, "Loading the code index...", true);
    }
    const Json description = generate_self_description(indexer);
    // A description that is not a non-empty object prints a failure line but still exits with
    // status 0.
    if (!description.is_object() || description.empty()) {
      print("❌ Failed to generate or load self-description");
      return 0;
    }
    print_description(description);
    return 0;
  } catch (const std::exception& e) {
    print(fmt::format("❌ Error generating description: {}", e.what()));
    return 1;
  }
}

int cmd_query(const CliOptions& options) {
  if (options.args.empty()) {
    for (const char* line : {"Usage: brivet query <instruction>", "Examples:", "  brivet query 'analyze this codebase'",
                             "  brivet query 'find all test files'", "  brivet query 'summarize the API server'",
                             "  brivet query 'show me the main entry points'"}) {
      print(line);
    }
    return 1;
  }
  // All arguments are joined into one instruction, so quoting the instruction on the command line
  // is optional.
  const std::string instruction = options.joined_args();
  print(fmt::format("🤖 Processing instruction: '{}'", instruction));
  print(std::string(60, '='));
  CodebaseIndexer indexer(paths::project_root());
  MetricsTracker tracker(paths::project_root());
  // The instruction pipeline's true or false result becomes exit status 0 or 1.
  return process_brivet_instruction(instruction, indexer, tracker, options) ? 0 : 1;
}

}  // namespace brivet
