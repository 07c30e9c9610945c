/*
 * Builds a CLI11 application for the brivet command line and parses with it. configure binds the
 * options to a CliOptions and installs HelpFormatter with the examples epilog. Both help_text and
 * parse_command_line build a fresh app through configure, so their help is identical. Help
 * requests and parse errors are caught and turned into statuses 0 and 2; a normal parse leaves the
 * values in the caller's options.
 */
#include "brivet_core/cli/cli_parser.h"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <utility>

#include "util/console.h"

namespace brivet {
namespace {

constexpr std::pair<const char*, const char*> kExamples[] = {
    {"brivet create-ref notes daily v1", "Create a context reference"},
    {"brivet resolve-ref REF:notes:daily:v1", "Resolve a context reference"},
    {"brivet run --engine gemma \"Hello world\"", "Run inference with Gemma"},
    {"brivet model pull", "Download the local model from the hub"},
    {"brivet query \"analyze this codebase\"", "Process plain-English instructions"},
    {"brivet smart-context \"test runner\"", "Get minimal context slice"},
    {"brivet search \"how are sessions saved\"", "Ranked search over the code"},
    {"brivet refs url_for", "Where a name is called or used"},
    {"brivet outline src/app.py", "The symbols of a file with their lines"},
    {"brivet index-status", "Show indexing statistics"},
    {"brivet rebuild-index", "Rebuild codebase index"},
    {"brivet metrics", "Show usage metrics and performance"},
    {"brivet describe", "Show Brivet self-description"},
    {"brivet status", "Show system status"},
    {"brivet optimize-context", "Optimize context usage"},
};

// Usage line first, then the description, the positional words and options,
// and the epilog as stored.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string out = make_usage(app, std::move(name));
    out += "\n" + app->get_description() + "\n";
    out += make_positionals(app);
    out += make_groups(app, mode);
    // The footer is appended as stored plus one line break, so its trailing eight spaces end up on
    // a line of their own.
    out += app->get_footer() + "\n";
    return out;
  }
};

std::shared_ptr<HelpFormatter> configure(CLI::App& app, CliOptions& o) {
  // The formatter is returned too, so a parse error can print only its usage line.
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  app.footer(help_epilog());
  // command is required, so an invocation with no word is a parse error with status 2.
  app.add_option("command", o.command, "Command to execute")->required();
  app.add_option("args", o.args, "Command arguments");
  app.add_option("-c,--config", o.config, "Configuration file path");
  // Any engine other than "gemma" fails the IsMember check and ends parsing with status 2.
  app.add_option("-e,--engine", o.engine, "AI engine to use")->check(CLI::IsMember({"gemma"}));
  app.add_option("-m,--max-tokens", o.max_tokens, "Maximum tokens for generation");
  app.add_option("-t,--temperature", o.temperature, "Temperature for generation");
  app.add_flag("--json", o.json, "Print search, refs and outline results as JSON");
  return formatter;
}

}  // namespace

const std::string& help_epilog() {
  static const std::string epilog = [] {
    std::string s = "\nExamples:\n";
    // Each command fills a 42-wide left-aligned field after two spaces, putting "#" in column 45;
    // a longer command would push it right.
    for (const auto& [command, comment] : kExamples) s += fmt::format("  {:<42}# {}\n", command, comment);
    return s + "        ";
  }();
  return epilog;
}

std::string help_text() {
  // The parsed values are never used; only the help layout is wanted.
  CliOptions unused;
  CLI::App app("Brivet - Code Manager AI", "brivet");
  configure(app, unused);
  return app.help();
}

std::optional<int> parse_command_line(int argc, char** argv, CliOptions& options) {
  CLI::App app("Brivet - Code Manager AI", "brivet");
  const auto formatter = configure(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::string help = app.help();
    if (!help.empty() && help.back() == '\n') help.pop_back();
    console::print(help);
    return 0;
  } catch (const CLI::ParseError& e) {
    // On error only the usage line is printed, not the whole help, with all its trailing line
    // breaks removed before the error line.
    std::string usage = formatter->make_usage(&app, app.get_name());
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    console::err(fmt::format("{}\nbrivet: error: {}\nRun with --help for more information.\n", usage, e.what()));
    return 2;
  }
  return std::nullopt;
}

}  // namespace brivet
