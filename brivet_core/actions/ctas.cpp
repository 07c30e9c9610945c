/*
 * Holds the four actions in one static table of parameter lists, runners and schemas, and exposes
 * them two ways: register_ctas hands each to a MiniRAG engine with argument checking and a filler
 * that derives arguments from the query, and call_cta runs one by name. Both paths validate named
 * arguments with check_args before running. open_file and run_tests are implemented here; they
 * confine paths to the project root and return every failure as a message instead of throwing.
 * action_result_failed recognises those messages by their fixed prefixes.
 */
#include "brivet_core/actions/ctas.h"

#include <fmt/format.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include "brivet_core/actions/query_arguments.h"
#include "brivet_core/actions/test_command.h"
#include "brivet_core/actions/test_outcome.h"
#include "brivet_core/actions/test_subjects.h"
#include "brivet_core/index/project_detector.h"
#include "brivet_core/index/source_files.h"
#include "mini_rag/mini_rag.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("mini_rag.ctas");

// Files above this size are not read at all; the same cap bounds read_regular_file.
constexpr std::uintmax_t kMaxOpenBytes = 100000;
// The "First 1000 characters" text in open_file is written out and must follow this value.
constexpr std::size_t kMaxShownChars = 1000;

// An action's parameters: name and whether it must be given.
struct Param {
  const char* name;
  bool required;
};

// params drives check_args and missing_cta_argument; schema is what the engine is given; run takes
// the already checked named arguments.
struct Action {
  const char* name;
  std::vector<Param> params;
  std::function<std::string(const Json& args)> run;
  Json schema;
};

std::string text_arg(const Json& args, const char* name) {
  const Json& v = args.at(name);
  // A non-text value is rejected with an invalid_argument naming the argument.
  if (!v.is_string()) throw std::invalid_argument(fmt::format("argument '{}' must be text", name));
  return v.get<std::string>();
}

// Built once on first use; register_ctas keeps pointers to its elements, which stay valid because
// the table never changes.
const std::vector<Action>& actions() {
  static const std::vector<Action> table = {
      {"open_file",
       {{"path", true}},
       [](const Json& a) { return open_file(text_arg(a, "path")); },
       {{"description", "Open and read a file"},
        {"parameters", {{"path", {{"type", "string"}, {"description", "Path to the file to open"}}}}}}},
      {"search_symbols",
       {{"symbol", true}},
       [](const Json& a) { return search_symbols(text_arg(a, "symbol")); },
       {{"description", "Search for symbols/functions in the codebase"},
        {"parameters",
         {{"symbol", {{"type", "string"}, {"description", "Symbol or function name to search for"}}}}}}},
      {"run_tests",
       {{"test_path", false}},
       [](const Json& a) {
         // An absent or null test_path means run the whole suite; any other non-text value is
         // rejected by text_arg.
         if (!a.contains("test_path") || a["test_path"].is_null()) return run_tests(std::nullopt);
         return run_tests(text_arg(a, "test_path"));
       },
       {{"description", "Run tests and return results"},
        {"parameters",
         {{"test_path",
           {{"type", "string"}, {"description", "Specific test path (optional)"}, {"required", false}}}}}}},
      {"get_repo_stats", {}, [](const Json&) { return get_repo_stats(); },
       {{"description", "Get repository statistics"}, {"parameters", Json::object()}}},
  };
  return table;
}

// Checks named arguments against the parameters, as a call by name would.
void check_args(const Action& action, const Json& args) {
  // Unknown keys are rejected before missing required ones; a required key present with null
  // passes here, unlike in missing_cta_argument.
  if (!args.is_object()) throw std::invalid_argument(fmt::format("{}() arguments must be a mapping", action.name));
  for (const auto& [key, _] : args.items()) {
    bool known = false;
    for (const auto& p : action.params) known = known || key == p.name;
    if (!known) throw std::invalid_argument(fmt::format("{}() got an unexpected keyword argument '{}'", action.name, key));
  }
  for (const auto& p : action.params) {
    if (p.required && !args.contains(p.name)) {
      throw std::invalid_argument(fmt::format("{}() missing 1 required argument: '{}'", action.name, p.name));
    }
  }
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as missing instead of throwing.
  return fs::exists(p, ec);
}

std::string read_text_dropping_invalid(const fs::path& p) {
  std::string error;
  const std::optional<std::string> bytes = read_regular_file(p, error, kMaxOpenBytes);
  // read_regular_file returns nullopt and fills the error on failure; invalid UTF-8 bytes are then
  // dropped instead of failing.
  if (!bytes) throw std::runtime_error(error);
  return text::drop_invalid_utf8(*bytes);
}

}  // namespace

fs::path cta_project_root() { return paths::project_root(); }

ProjectProfile detected_profile(const fs::path& root, std::string_view purpose) {
  try {
    return UniversalProjectDetector(root).detect();
  } catch (const std::exception& e) {
    // On failure the error is logged and a profile with language "unknown" is returned; `purpose`
    // only appears in the log.
    kLog.warning(fmt::format("Project detection failed {}: {}", purpose, e.what()));
    ProjectProfile profile;
    profile.language = "unknown";
    return profile;
  }
}

bool cta_reads_index(const std::string& name) { return name != "open_file"; }

std::optional<std::string> missing_cta_argument(const std::string& name, const Json& args) {
  for (const auto& action : actions()) {
    if (name != action.name) continue;
    for (const auto& p : action.params) {
      // Returns the first required parameter that is absent or null; a non-object `args` lacks all
      // of them, and an unknown action name gives nullopt.
      if (p.required && (!args.is_object() || !args.contains(p.name) || args[p.name].is_null())) return p.name;
    }
  }
  return std::nullopt;
}

bool action_result_failed(std::string_view result) {
  const std::string text = text::trim(result);
  // Empty or whitespace-only output counts as failure; otherwise the prefixes below must match the
  // messages the actions return, so a new error message needs its prefix added here.
  if (text.empty()) return true;
  for (const char* prefix : {"File not found: ", "Access denied: ", "Error reading file: ", "Error searching: ",
                             "No matches found for ", "Search timed out for ", "❌ Error running tests: ",
                             "❌ Access denied: ", "❌ Tests timed out", "Error getting repository statistics: ",
                             "CTA '", "❌ Action '"}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

void register_ctas(MiniRAG& engine) {
  for (const auto& action : actions()) {
    // Points into the static table, so the callbacks stay valid for the engine's lifetime.
    const Action* a = &action;
    engine.register_cta(
        action.name, action.schema,
        [a](const Json& args) {
          check_args(*a, args);
          return a->run(args);
        },
        [a](const Json& args, std::string_view query) {
          const fs::path root = cta_project_root();
          // Loaded lazily, at most once per filling call, and only when a word is actually tested.
          std::optional<FileRecords> records;  // read only when a word may name a test
          const NamesTestSubject names_test = [&](std::string_view word) {
            if (!records) records = indexed_file_records(root);
            return names_test_subject(*records, word);
          };
          return args_from_query(a->name, args, query, root, names_test);
        });
  }
  kLog.info(fmt::format("Registered {} CTAs with Mini RAG", engine.ctas.size()));
}

std::string call_cta(const std::string& name, const Json& args) {
  for (const auto& action : actions()) {
    if (name == action.name) {
      check_args(action, args);
      // Exceptions from check_args and the runner propagate to the caller; open_file and run_tests
      // catch their own and return messages.
      return action.run(args);
    }
  }
  throw std::invalid_argument(fmt::format("unknown action '{}'", name));
}

std::string open_file(const std::string& path) {
  try {
    fs::path found = path;
    if (!path_exists(found)) {
      // The path is tried as given first, then under the project root.
      found = cta_project_root() / path;
      if (!path_exists(found)) return "File not found: " + path;
    }
    // Only files of the served project.
    if (!ProjectBounds(cta_project_root()).contains(found)) {
      kLog.warning(fmt::format("Refused to open {}: outside the project root", path));
      return fmt::format("Access denied: {} is outside the project root", path);
    }
    if (fs::is_directory(found)) {
      // Caught below and returned as "Error reading file: [Errno 21] ...".
      throw std::runtime_error(fmt::format("[Errno 21] Is a directory: '{}'", found.string()));
    }
    if (!fs::is_regular_file(found)) throw std::runtime_error(fmt::format("Not a regular file: '{}'", found.string()));
    const auto size = fs::file_size(found);
    // Checked before reading so large files are never loaded.
    if (size > kMaxOpenBytes) return fmt::format("File too large to display ({} bytes). Location: {}", size, found.string());
    const std::string content = read_text_dropping_invalid(found);
    const std::size_t chars = text::char_count(content);
    // A 1500-character file shows its first 1000 characters and "Total size: 1500 characters".
    if (chars > kMaxShownChars) {
      return fmt::format("File: {}\n\nFirst 1000 characters:\n{}...\n\nTotal size: {} characters", found.string(),
                         text::first_chars(content, kMaxShownChars), chars);
    }
    return fmt::format("File: {}\n\nContent:\n{}", found.string(), content);
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Error reading file {}: {}", path, e.what()));
    return fmt::format("Error reading file: {}", e.what());
  }
}

std::string run_tests(const std::optional<std::string>& test_path) {
  try {
    const fs::path root = cta_project_root();
    // Only tests of the served project.
    if (test_path && target_outside_project(root, *test_path)) {
      kLog.warning(fmt::format("Refused to run the tests at {}: outside the project root", *test_path));
      return fmt::format("❌ Access denied: {} is outside the project root", *test_path);
    }
    const ProjectProfile profile = detected_profile(root, "before running tests");
    std::string why;
    const std::optional<TestCommand> command = test_command(root, profile, test_path, why);
    // test_command fills `why` when it can find no command; it becomes the error message.
    if (!command) throw std::runtime_error(why);
    kLog.info(fmt::format("Running tests: {}", fmt::join(command->argv, " ")));
    ProcessOptions options;
    options.cwd = root;
    options.env = command->env;
    options.timeout = std::chrono::seconds(60);
    ProcessResult r;
    try {
      r = run_process(command->argv, options);
    } catch (const ProgramNotFound&) {
      // A missing executable becomes an install hint naming the toolchain.
      throw std::runtime_error(fmt::format("{} is not installed: install {} to run this project's tests",
                                           command->argv.front(), command->toolchain));
    }
    if (r.timed_out) return "❌ Tests timed out after 60 seconds";

    const std::string output = r.out + r.err;
    // A pytest run that fails because pytest is missing is reported as an install problem rather
    // than as failed tests.
    if (command->runner == "pytest" && r.exit_code != 0 && output.find("No module named pytest") != std::string::npos) {
      throw std::runtime_error(fmt::format("pytest is not installed for {}: install it in the project's environment "
                                           "(pip install pytest) to run this project's tests",
                                           command->argv.front()));
    }
    const TestOutcome outcome = test_outcome(command->runner, r.exit_code, output);
    if (outcome != TestOutcome::failed) {
      std::vector<std::string> summary;
      std::istringstream lines(text::trim(output));
      for (std::string line; std::getline(lines, line);) {
        if (is_summary_line(line)) summary.push_back(line);
      }
      const std::size_t from = summary.size() > 5 ? summary.size() - 5 : 0;
      const std::string lines_kept =
          fmt::format("{}", fmt::join(summary.begin() + static_cast<std::ptrdiff_t>(from), summary.end(), "\n"));
      if (outcome == TestOutcome::none_found) {
        // Nothing failed, and nothing passed either.
        kLog.info(fmt::format("No tests selected ({})", command->selection.empty() ? "no filter" : command->selection));
        const std::string head =
            command->selection.empty()
                ? fmt::format("ℹ️ No tests selected: {} found no tests in the project", runner_label(command->runner))
                : fmt::format("ℹ️ No tests selected (filter: {})", command->selection);
        // The summary is appended only when some summary lines were found.
        return lines_kept.empty() ? head : head + "\n\nSummary:\n" + lines_kept;
      }
      return "✅ Tests completed successfully!\n\nSummary:\n" + lines_kept;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
      const auto nl = output.find('\n', start);
      lines.push_back(output.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // Shows the last ten output lines; output ending in a newline counts a final empty line among
    // them.
    const std::size_t from = lines.size() > 10 ? lines.size() - 10 : 0;
    return fmt::format("❌ Tests failed with exit code {}\n\nLast few lines:\n{}", r.exit_code,
                       fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), "\n"));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Error running tests: {}", e.what()));
    return fmt::format("❌ Error running tests: {}", e.what());
  }
}

}  // namespace brivet
