// brivet-analyze: runs the self-analysis package on a code base. Analyses it
// into the self-analysis index, generates the smart context summaries,
// prints the token savings report or the context for a question.
// Exit status: 0 done, 1 failure, 2 bad usage.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "training/codebase_indexer.h"
#include "training/smart_context_generator.h"
#include "util/log.h"

namespace {
namespace fs = std::filesystem;
using brivet::Json;
using brivet::training::CodebaseIndexer;
using brivet::training::SmartContextGenerator;

// Fields every subcommand binds into; options a subcommand does not declare keep these defaults,
// so force stays false for report and query.
struct Options {
  std::string path = ".";
  std::string question;
  std::string index_output = "data/codebase_index.json";
  std::string context_output = "data/smart_context_summaries.json";
  bool force = false;
};

// Every command first loads or rebuilds the index, so report and query also refresh a stale one;
// force only reaches the step its own command owns. A root that is not a directory returns 1.
int run(const std::string& command, const Options& o) {
  if (!fs::is_directory(o.path)) {
    std::cerr << "brivet-analyze: not a directory: " << o.path << "\n";
    return 1;
  }
  CodebaseIndexer indexer(o.path, Json{{"index_output", o.index_output}});
  indexer.analyze_codebase(command == "analyze" && o.force);
  if (command == "analyze") {
    std::cout << indexer.index_data.value("summary", "") << "\n";
    std::cout << "Index written to " << indexer.index_output().string() << "\n";
    return 0;
  }
  // The generator reads the indexer's index_data, so it must be built after analyze_codebase has
  // filled it.
  SmartContextGenerator generator(indexer, Json{{"smart_context_output", o.context_output}});
  generator.generate_smart_context(command == "context" && o.force);
  if (command == "context") {
    std::cout << "Smart context written to " << generator.output_path().string() << "\n";
  } else if (command == "report") {
    std::cout << generator.get_token_savings_report() << "\n";
  } else {
    std::cout << generator.get_context_for_query(o.question) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Self-analysis of a code base: index, smart context summaries, token savings report"};
  // Exactly one subcommand is required, which is what lets the name lookup after parsing take
  // front() without a check.
  app.require_subcommand(1);
  Options o;
  // These two options belong to the top-level app rather than a subcommand, and
  // capture_default_str shows their defaults in the help.
  app.add_option("--index-output", o.index_output, "Self-analysis index file")->capture_default_str();
  app.add_option("--context-output", o.context_output, "Smart context file")->capture_default_str();

  auto* analyze = app.add_subcommand("analyze", "Analyse the code base and write the index");
  analyze->add_option("path", o.path, "Project root (default: current directory)");
  analyze->add_flag("--force", o.force, "Analyse even when the index is current");
  auto* context = app.add_subcommand("context", "Generate the smart context summaries");
  context->add_option("path", o.path, "Project root (default: current directory)");
  context->add_flag("--force", o.force, "Regenerate even when the summaries are current");
  auto* report = app.add_subcommand("report", "Print the token savings report");
  report->add_option("path", o.path, "Project root (default: current directory)");
  auto* query = app.add_subcommand("query", "Print the context for a question");
  // Positionals fill in declaration order, so `query "how does routing work" src` sets the
  // question first, then the root.
  query->add_option("question", o.question, "The question")->required();
  query->add_option("path", o.path, "Project root (default: current directory)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error and returns CLI11's code, 0 for a help request; any
    // other parse failure maps to the usage status 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  brivet::log::configure();
  const std::string command = app.get_subcommands().front()->get_name();
  try {
    return run(command, o);
  } catch (const std::exception& e) {
    std::cerr << "brivet-analyze: " << command << " failed: " << e.what() << "\n";
    return 1;
  }
}
