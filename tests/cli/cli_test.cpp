// The `brivet` command line: the real build/brivet run as a child process on
// temporary projects (parsing, exit statuses, help, every command's output,
// the mini-rag moderation on a prepared learned store, the metrics report at
// the insight thresholds, query and run without a local model runtime), and
// the instruction pipeline's helpers and the progress spinner in-process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "brivet_core/cli/cli_options.h"
#include "brivet_core/cli/cli_progress.h"
#include "brivet_core/config.h"
#include "brivet_core/cli/instruction_pipeline.h"
#include "brivet_core/search/code_answers.h"
#include "tests/http_test_client.h"
#include "tests/models/fake_hub.h"
#include "tests/models/tiny_model.h"
#include "tests/test_support.h"
#include "util/process.h"
#include "util/json_io.h"
#include "util/time_format.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// status stays -1 until the child is waited for, then holds its exit status, or 128 plus the
// signal number when a signal killed it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs build/brivet in `cwd` with standard output and error kept apart. No
// outside service is reachable: no model keys, no hosted server, and the
// OpenRouter address points at a closed local port.
// With `terminal`, standard error is a pseudo-terminal whose text is kept in `err`.
Outcome brivet(const fs::path& cwd, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               bool terminal = false) {
  // Output goes to files, not pipes, so the parent can wait for the child first and read both
  // files afterwards without either stream filling up and stalling the child.
  TempDir io;
  const fs::path out = io / "out", err = io / "err";
  int master = -1, slave = -1;
  // The pseudo-terminal is opened before fork so that both processes hold it; the child uses the
  // slave end as standard error.
  if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // In the child, status 126 marks a failed chdir and 127 a failed execv, so these statuses point
  // at the harness rather than at brivet.
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = terminal ? slave : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (terminal) ::close(master);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Credentials and service addresses inherited from the test's environment are removed, and
    // BRIVET_PROJECT_ROOT is set to cwd, so the project is the test's folder unless a case unsets
    // it.
    for (const char* name : {"OPENROUTER_API_KEY", "BRIVET_API_URL", "FIREBASE_CREDENTIALS", "FIRESTORE_EMULATOR_HOST",
                             "HF_TOKEN"}) {
      ::unsetenv(name);
    }
    ::setenv("OPENROUTER_BASE_URL", "http://127.0.0.1:9", 1);
    ::setenv("BRIVET_PROJECT_ROOT", cwd.c_str(), 1);
    // Case variables are applied last and override the defaults above; an empty value unsets,
    // which is how a case removes BRIVET_PROJECT_ROOT.
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());  // "" unsets
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // execv needs mutable char* strings, so args are copied into local strings whose data() stays
    // valid until execv; the program path is the compile-time BRIVET_BINARY_DIR with "/brivet"
    // appended.
    std::string program = BRIVET_BINARY_DIR "/brivet";
    std::vector<std::string> copy = args;
    std::vector<char*> argv = {program.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome r;
  // The parent closes its copy of the slave end, otherwise read on the master would never end. The
  // terminal is drained before waitpid, because a child blocked on a full terminal buffer would
  // never exit.
  if (terminal) {
    ::close(slave);
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) r.err.append(buffer, static_cast<std::size_t>(n));
    ::close(master);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Like a shell: a normal exit gives its status, a signal gives 128 plus its number.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out);
  // In terminal mode err was already filled from the master end, and no err file was written.
  if (!terminal) r.err = read_file(err);
  return r;
}

// Splits at newlines with getline: a final newline adds no empty last line, while an empty line
// inside the text stays as "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string search_nothing_found() { return search::nothing_found_text(); }

// The lines of `text` from the first that equals `first`, `n` of them.
std::vector<std::string> block(const std::string& text, const std::string& first, std::size_t n) {
  const auto all = lines_of(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == first) return {all.begin() + static_cast<std::ptrdiff_t>(i),
                                 all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + n))};
  }
  return {};
}

// A lifetime counter of a metrics document (0 when absent).
long long lifetime(const Json& doc, const std::string& key) {
  // A missing "lifetime" section or key counts as 0, so before and after counts also compare on a
  // project with no metrics file yet (an empty object).
  return doc.contains("lifetime") ? doc["lifetime"].value(key, 0LL) : 0LL;
}

// A small Python project.
class CliProject : public ::testing::Test {
 protected:
  // These files set the counts asserted later: run_tests, start and helper are the 3 functions,
  // TestRunner the 1 class, and with the README's heading there are 5 symbols across 3 files.
  void SetUp() override {
    write_file(dir / "pkg/runner.py",
               "def run_tests(path):\n    \"\"\"Run the tests.\"\"\"\n    return 1\n\n"
               "class TestRunner:\n    def start(self):\n        pass\n");
    write_file(dir / "pkg/util.py", "def helper(a, b):\n    return a + b\n");
    write_file(dir / "README.md", "# Sample project\n");
  }
  // Every call in this fixture runs in dir, which is also set as the project root.
  Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return brivet(dir.path(), args, env);
  }
  // Reads the metrics file brivet keeps in the project; callers check that it exists first where a
  // run may not have made it yet.
  Json metrics() { return read_json_file(dir / "brivet/metrics.json"); }
  // Writes the document to cli.config.json, replacing any earlier one, and returns the path for -c
  // or --config.
  fs::path config(const Json& doc) {
    write_file(dir / "cli.config.json", dump_json(doc));
    return dir / "cli.config.json";
  }
  TempDir dir;
};

// ---- parsing, help, exit statuses ----------------------------------------

TEST_F(CliProject, ParserErrorsEndWithStatusTwoAndOptionsGoBeforeOrAfterTheWords) {
  // The mini_rag configuration goes to the two status-0 rows, which show that -c/--config, -m and
  // -t are accepted before or after the command words.
  const std::string cfg = config({{"mini_rag", {{"enabled", true}}}}).string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part;  // in standard output ("" = not checked)
    std::string err_part;  // in standard error ("" = standard error must not hold "Usage:")
  };
  // Status 2 is a parse error: usage and the named option on standard error, nothing on standard
  // output. That holds for bad --engine, --max-tokens and --temperature values and an unknown
  // flag, wherever they stand. An unknown command exits 1 with usage on standard output.
  const Case cases[] = {
      {{}, 2, "", "command is required"},
      {{"--engine", "other", "run", "hello"}, 2, "", "--engine"},
      {{"run", "hello", "-e", "llama"}, 2, "", "--engine"},
      {{"-m", "many", "run", "hello"}, 2, "", "--max-tokens"},
      {{"-t", "warm", "run", "hello"}, 2, "", "--temperature"},
      {{"--verbose", "status"}, 2, "", "--verbose"},
      {{"-c", cfg, "mini-rag", "stats"}, 0, "📊 Mini RAG Pattern Statistics:", ""},
      {{"mini-rag", "stats", "--config", cfg, "-m", "64", "-t", "0"}, 0, "  Hit rate: No queries yet", ""},
      {{"frobnicate", "a"}, 1, "Unknown command: frobnicate\nUsage: brivet", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out_part.empty()) {
      EXPECT_TRUE(has(r.out, c.out_part)) << r.out;
    }
    // A row with status 2 must name its option on standard error; every other row must print no
    // "Usage:" there.
    if (c.status == 2) {
      EXPECT_TRUE(has(r.err, "Usage: brivet")) << r.err;
      EXPECT_TRUE(has(r.err, c.err_part)) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_FALSE(has(r.err, "Usage:")) << r.err;
    }
  }
}

TEST_F(CliProject, HelpListsEverythingAndEndsWithTheEpilogAsStored) {
  for (const char* flag : {"-h", "--help"}) {
    const Outcome r = run({flag});
    EXPECT_EQ(r.status, 0);
    for (const char* part : {"Brivet - Code Manager AI", "Command to execute", "Command arguments", "--config",
                             "Configuration file path", "-e,--engine", "AI engine to use", "-m,--max-tokens",
                             "Maximum tokens for generation", "-t,--temperature", "Temperature for generation"}) {
      EXPECT_TRUE(has(r.out, part)) << part;
    }
    // Help exits before anything creates the project's brivet data folder.
    EXPECT_FALSE(fs::exists(dir / "brivet")) << "help opens nothing";
  }
  const Outcome r = run({"-h"});
  // Compared byte for byte at the end of the help, including the closing line of eight spaces.
  const std::string epilog =
      "\nExamples:\n"
      "  brivet create-ref notes daily v1          # Create a context reference\n"
      "  brivet resolve-ref REF:notes:daily:v1     # Resolve a context reference\n"
      "  brivet run --engine gemma \"Hello world\"   # Run inference with Gemma\n"
      "  brivet model pull                         # Download the local model from the hub\n"
      "  brivet query \"analyze this codebase\"      # Process plain-English instructions\n"
      "  brivet smart-context \"test runner\"        # Get minimal context slice\n"
      "  brivet search \"how are sessions saved\"    # Ranked search over the code\n"
      "  brivet refs url_for                       # Where a name is called or used\n"
      "  brivet outline src/app.py                 # The symbols of a file with their lines\n"
      "  brivet index-status                       # Show indexing statistics\n"
      "  brivet rebuild-index                      # Rebuild codebase index\n"
      "  brivet metrics                            # Show usage metrics and performance\n"
      "  brivet describe                           # Show Brivet self-description\n"
      "  brivet status                             # Show system status\n"
      "  brivet optimize-context                   # Optimize context usage\n"
      "        \n";
  ASSERT_GE(r.out.size(), epilog.size());
  EXPECT_EQ(r.out.substr(r.out.size() - epilog.size()), epilog);
  // Each example line must have its '#' at index 44, so the comments line up, and there must be 15
  // examples.
  int examples = 0;
  for (const auto& line : lines_of(r.out)) {
    if (line.rfind("  brivet ", 0) == 0) {
      ++examples;
      EXPECT_EQ(line.find('#'), 44u) << line;
    }
  }
  EXPECT_EQ(examples, 15);
  // The unknown-command path prints the same help on standard output.
  const Outcome unknown = run({"nope"});
  // The unknown command prints one line and then exactly the full help text.
  EXPECT_EQ(unknown.out, "Unknown command: nope\n" + r.out);
}

// ---- context store -----------------------------------------------------------

TEST_F(CliProject, ContextStoreCommandsAndTheirUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
  };
  // Rows run in order on the same project and share its store: the reference create-ref makes is
  // what resolve-ref, status and optimize-context see next. Too few words exit 1, while an extra
  // fourth word is ignored. After one create and one resolve, status reports one context with an
  // access count of 1.
  const Case cases[] = {
      {{"create-ref", "notes", "daily"}, 1, {"Usage: brivet create-ref <context_type> <context_id> <version>"}},
      {{"resolve-ref"}, 1, {"Usage: brivet resolve-ref <reference>"}},
      {{"create-ref", "notes", "daily", "v1", "extra"}, 0, {"Created reference: REF:notes:daily:v1"}},
      {{"resolve-ref", "REF:notes:daily:v1"}, 0, {"Resolved context: {}"}},
      {{"status"},
       0,
       {"Brivet Status:", "  contexts_stored: 1", "  total_access_count: 1",
        "  db_path: brivet/context_store/sqlite.db", "  context_resolver_status: active"}},
      {{"optimize-context"},
       0,
       {"Optimization complete: {'low_access_contexts': ['notes:daily:v1 (1 accesses)'], 'total_contexts': 1}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(lines_of(r.out), c.lines);
  }
  // The log runs at level info on standard error.
  EXPECT_TRUE(has(run({"create-ref", "a", "b", "c"}).err, " - INFO - "));
}

// ---- code index --------------------------------------------------------------

TEST_F(CliProject, SearchRefsAndOutline) {
  write_file(dir / "pkg/main.py", "from pkg.runner import run_tests\n\ndef main():\n    return run_tests('tests/')\n");
  Outcome r = run({"search", "run", "the", "tests"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(1), "- pkg/runner.py:1-3 run_tests (function) — Run the tests.") << r.out;

  r = run({"refs", "run_tests"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"2 uses of run_tests:",
                                                        "pkg/main.py:1: from pkg.runner import run_tests",
                                                        "pkg/main.py:4: return run_tests('tests/')"}));
  r = run({"refs", "run_tests", "--json"});
  const Json refs = parse_json(r.out);
  EXPECT_EQ(refs["references"][1]["kind"], "call");

  // A bare file name is resolved to pkg/runner.py; entry 2 is the method, after run_tests and
  // TestRunner, named with its class.
  r = run({"outline", "runner.py", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json outline = parse_json(r.out);
  EXPECT_EQ(outline["path"], "pkg/runner.py");
  EXPECT_EQ(outline["symbols"][2]["symbol"], "TestRunner.start");
  EXPECT_EQ(outline["symbols"][2]["kind"], "method");

  // A budget cuts at whole entries and says how many more there are.
  r = run({"outline", "pkg/runner.py", "-m", "10"});
  EXPECT_TRUE(has(r.out, "more symbols")) << r.out;
  // An unknown file and refs without a name both exit 1.
  EXPECT_EQ(run({"outline", "nowhere.py"}).status, 1);
  EXPECT_EQ(run({"refs"}).status, 1);
}

// Languages without a scanner of our own come from Universal Ctags: their
// symbols are found, searched and outlined with their owners.
TEST(CliIndex, CtagsLanguagesAreSearchedAndOutlined) {
  // Without ctags on PATH the test is skipped, not failed.
  if (!find_program("ctags")) GTEST_SKIP() << "Universal Ctags (ctags) is not installed here";
  TempDir project, home;
  write_file(project / "src/engine.rs",
             "/// The engine of the car.\npub struct Engine {}\n\nimpl Engine {\n"
             "    /// Starts the engine.\n    pub fn ignite(&self) -> bool {\n        true\n    }\n}\n");
  write_file(project / "src/Garage.java",
             "public class Garage {\n  /** Parks a car for the night. */\n  public void park(String car) {\n  }\n}\n");
  write_file(project / "src/wheel.cpp",
             "namespace parts {\nclass Wheel {\n public:\n  int spin(int speed);\n};\n"
             "int Wheel::spin(int speed) {\n  return speed;\n}\n}\n");
  // HOME points at an empty folder, and the empty BRIVET_CTAGS value unsets that variable in the
  // child.
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"BRIVET_CTAGS", ""}};
  Outcome r = brivet(project.path(), {"rebuild-index"}, env);
  ASSERT_EQ(r.status, 0) << r.err;

  r = brivet(project.path(), {"outline", "src/engine.rs", "--json"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> symbols;
  // Each symbol is turned into "name kind" for a membership check; a Rust impl method comes out
  // named with its owner, Engine.ignite.
  for (const Json& s : parse_json(r.out)["symbols"]) symbols.push_back(s["symbol"].get<std::string>() + " " + s["kind"].get<std::string>());
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), "Engine struct"), symbols.end()) << r.out;
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), "Engine.ignite method"), symbols.end()) << r.out;

  r = brivet(project.path(), {"outline", "src/wheel.cpp"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The definition outside the class, Wheel::spin, is listed as Wheel.spin.
  EXPECT_TRUE(has(r.out, "Wheel.spin")) << r.out;

  r = brivet(project.path(), {"search", "park", "a", "car"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "src/Garage.java:3-4 Garage.park (method) — Parks a car for the night.")) << r.out;
}

TEST_F(CliProject, IndexStatusRebuildAndDescribe) {
  Outcome r = run({"index-status"});
  EXPECT_EQ(r.status, 0);
  // With no index yet the command still exits 0 and prints one line.
  EXPECT_EQ(r.out, "❌ No index found. Run indexing first.\n");

  r = run({"rebuild-index"});
  // 3 files and 5 symbols follow from SetUp.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"🔄 Rebuilding codebase index...", "✅ Index rebuilt successfully!",
                                                        "📁 Files indexed: 3", "🔍 Symbols found: 5"}));
  // Standard error is no terminal here: no spinner.
  EXPECT_FALSE(has(r.err, "\r"));

  // A temporary file of a write killed mid-way is swept at start-up.
  write_file(dir / "brivet/.index.json.tmp.AbC123", "partial");
  // Access and modification times are set 60 seconds back, so the file looks like a leftover
  // rather than a write in progress; index-status must then have removed it.
  const struct timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ::utimensat(AT_FDCWD, (dir / "brivet/.index.json.tmp.AbC123").c_str(), old, 0);
  r = run({"index-status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(dir / "brivet/.index.json.tmp.AbC123"));
  const auto l = lines_of(r.out);
  // Exactly seven lines. The date line is checked only by its start, and the tiny index rounds to
  // 0.00 MB.
  ASSERT_EQ(l.size(), 7u) << r.out;
  EXPECT_EQ(l[0], "📊 Codebase Index Status:");
  EXPECT_EQ(l[1], "📁 Total files: 3");  // the README is indexed too
  EXPECT_EQ(l[2], "🔍 Total symbols: 5");  // the README's heading among them
  EXPECT_EQ(l[3], "⚙️  Functions: 3");
  EXPECT_EQ(l[4], "🏛️  Classes: 1");
  EXPECT_EQ(l[5].rfind("📅 Last updated: 20", 0), 0u) << l[5];
  EXPECT_EQ(l[6], "💾 Index size: 0.00 MB");

  // Nothing changed: the index is not rewritten, and the command says so.
  r = run({"rebuild-index"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out)[1], "✅ Index is up to date: no file changed since the last build.");

  r = run({"describe"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto d = lines_of(r.out);
  ASSERT_GT(d.size(), 12u) << r.out;
  EXPECT_EQ(d[0], "📊 Loading existing index...");
  EXPECT_EQ(d[1], "🎯 BRIVET SELF-DESCRIPTION");
  // Titles are underlined with 60 '=' and section headings with 30 '-'.
  EXPECT_EQ(d[2], std::string(60, '='));
  EXPECT_EQ(d[4], "🏷️  Version: 1.0.0");
  EXPECT_EQ(d[5], "📁 Repository: " + dir.path().string());
  // The block of 7 lines ends with the blank line that closes the section.
  EXPECT_EQ(block(r.out, "📊 CODEBASE SUMMARY", 7),
            (std::vector<std::string>{"📊 CODEBASE SUMMARY", std::string(30, '-'), "📁 Total files: 3", "🐍 Functions: 3",
                                      "🏛️  Classes: 1", "🔧 Symbols: 5", ""}));
  EXPECT_EQ(block(r.out, "CLI Commands:", 4).size(), 4u);
  EXPECT_TRUE(has(r.out, "🛠️  ACTIONS: Built-in actions a query can name"));
  // The project's own folders are its modules.
  EXPECT_TRUE(has(r.out, "🔧 KEY MODULES\n" + std::string(30, '-') + "\n📦 pkg: 2 files, 4 symbols\n   Purpose: Files: 2 Python\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "📜 INTERACTION RULES\n" + std::string(30, '-') + "\n1. "));

  // Without an index file describe builds one first.
  TempDir empty;
  // In an empty project describe builds an index first and reports zero files and a first run.
  r = brivet(empty.path(), {"describe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).front(), "📊 Building codebase index first...");
  EXPECT_TRUE(has(r.out, "🔄 First Run: Yes"));
  EXPECT_TRUE(has(r.out, "📁 Total files: 0"));
}

TEST_F(CliProject, AFailureThatEscapesACommandIsReportedOnStandardError) {
  // A context store that cannot be opened (a directory in its place): the
  // error names the file and what to do.
  fs::create_directories(dir / "brivet/context_store/sqlite.db");
  // The store's path is a directory, so opening fails: status 1, nothing on standard output, and
  // the last line of standard error starts with the error, naming the path relative to the
  // project.
  Outcome r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines_of(r.err).back().rfind("Error: cannot open the context store brivet/context_store/sqlite.db", 0), 0u)
      << r.err;
  // A command that does not use the store runs; an index file that cannot
  // be replaced is logged, and the index in memory answers.
  fs::create_directories(dir / "brivet/index.json");
  // With index.json a directory, writing fails and is logged on standard error, yet the command
  // exits 0 and reports the counts from memory.
  r = run({"index-status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "📁 Total files: 3")) << r.out;
  EXPECT_TRUE(has(r.err, "Could not write the index " + (dir / "brivet/index.json").string())) << r.err;
}

// ---- smart-context -----------------------------------------------------------

TEST_F(CliProject, SmartContextShowsFilesPatternsAndMisses) {
  struct Case {
    std::string query;
    std::vector<std::string> expected;  // consecutive lines, after the search line
    std::string recorded;               // metrics group counter increased ("" = none)
  };
  // A hit on the index adds to smart_context_hits, and the readme pattern runs the open_file
  // action and adds to mini_rag_hits. A query with no match, or one too short ("is it"), adds to
  // no hit counter.
  const Case cases[] = {
      {"test runner",
       {"🔍 No Mini-RAG pattern found, using indexer...", "✅ Smart context found (1 files):",
        "📄 pkg/runner.py [python] (relevance: 14)", "   Python module: runner. Classes: TestRunner. Functions: run_tests, start",
        "   • run_tests (function) lines 1-3", "   • TestRunner (class) lines 5-7",
        // The file is shorter than what the answer prints about it: nothing saved.
        "", "📋 Found 1 relevant files for query: test runner", "💰 Tokens saved: ~0 (the cited files, less this answer)"},
       "smart_context_hits"},
      {"zzzz qqqq",
       {"🔍 No Mini-RAG pattern found, using indexer...", "❌ No files found matching query terms",
        "💡 Try different keywords or check the query spelling"},
       ""},
      {"is it", {"🔍 No Mini-RAG pattern found, using indexer...", "❌ Error: Query too short"}, ""},
      // An action pattern answers with the action's result.
      {"show the readme",
       {"🎯 Mini-RAG pattern found!", "✅ Mini-RAG instant response:", "🎯 Pattern: open_readme", "📊 Confidence: 1.00",
        "💰 Tokens saved: ~6", "", "Response:", "🧩 Action 'open_file':", "File: README.md", "", "Content:",
        "# Sample project", ""},
       "mini_rag_hits"},
  };
  // The earlier state is read only if a metrics file exists; each query must add 1 to
  // total_queries, and 1 to the row's hit counter when one is named.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Json before = fs::exists(dir / "brivet/metrics.json") ? metrics() : Json::object();
    const Outcome r = run({"smart-context", c.query});
    EXPECT_EQ(r.status, 0) << r.err;
    auto expected = c.expected;
    // Every run first echoes the query, so that line is put ahead of each row's expected lines.
    expected.insert(expected.begin(), "🔍 Searching for smart context: '" + c.query + "'");
    EXPECT_EQ(lines_of(r.out), expected) << r.out;
    const Json after = metrics();
    EXPECT_EQ(lifetime(after, "total_queries"), lifetime(before, "total_queries") + 1);
    if (!c.recorded.empty()) {
      EXPECT_EQ(lifetime(after, c.recorded), lifetime(before, c.recorded) + 1);
    }
  }
  // A stored answer is printed after the lookup.
  const Outcome r = run({"smart-context", "what", "is", "brivet"});
  EXPECT_TRUE(has(r.out, "🎯 Pattern: about_brivet\n📊 Confidence: 1.00\n💰 Tokens saved: ~6\n\nResponse:\nBrivet is a"));
  // The indexer is still set up on this run, as its log line on standard error shows, though a
  // stored answer matched.
  EXPECT_TRUE(has(r.err, "Codebase indexer initialized for"));

  // With no query: status 1, usage and examples on standard output.
  const Outcome usage = run({"smart-context"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(lines_of(usage.out),
            (std::vector<std::string>{"Usage: brivet smart-context <query>", "Examples:",
                                      "  brivet smart-context 'test runner'",
                                      "  brivet smart-context 'run_tests function'",
                                      "  brivet smart-context 'GemmaLocalAdapter class'"}));
}

// ---- mini-rag ----------------------------------------------------------------

TEST_F(CliProject, MiniRagModerationOnAPreparedStore) {
  // learned_1_1 is quarantined with a keyword holding an apostrophe, learned_2_2 is quarantined
  // with no keywords and an empty answer, and learned_3_3 is active.
  write_file(dir / "data/mini_rag_store.json", dump_json(Json::parse(R"({
    "learned_1_1": {"pattern": {"type": "keywords", "any": ["deploy", "it's"]},
                    "answer": "Deploy with the release script; it builds, tags and uploads everything in one go.",
                    "meta": {"ts": 1, "source": "cli"}, "status": "quarantine"},
    "learned_2_2": {"pattern": {"type": "keywords", "any": []}, "answer": "",
                    "meta": {"ts": 2}, "status": "quarantine"},
    "learned_3_3": {"pattern": {"type": "keywords", "any": ["lint"]}, "answer": "Run the linter.",
                    "meta": {"ts": 3}, "status": "active"}
  })")));
  Outcome r = run({"mini-rag", "list-quarantined"});
  EXPECT_EQ(r.status, 0);
  // Only quarantined patterns are listed. Keywords print as a Python list, in double quotes for a
  // word holding an apostrophe; a long answer is cut and ends with "...", and an empty keyword
  // list or answer prints no line, so learned_2_2 shows only its id.
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{"📋 2 quarantined patterns:", "  • learned_1_1", "    Keywords: ['deploy', \"it's\"]",
                                      "    Answer: Deploy with the release script; it builds, tags and uploads ...",
                                      "", "  • learned_2_2", ""}));

  r = run({"mini-rag", "stats"});
  // With no recorded queries the hit rate reads "No queries yet" instead of a percentage.
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{"📊 Mini RAG Pattern Statistics:", "  Predefined patterns: 13",
                                      "  Learned patterns: 3", "  Active patterns: 1", "  Quarantined patterns: 2", "",
                                      "  Hit rate: No queries yet"}));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Rows run in order on one store. rollback and audit-log come before any decision, so nothing is
  // rolled back or logged. approve moves learned_1_1 to active, and a second approve fails since
  // it is quarantined no longer. Rejecting the active learned_3_3 fails, rejecting the quarantined
  // learned_2_2 removes it, and an unknown id fails. Usage errors exit 1; failed operations and an
  // unknown subcommand exit 0.
  const Case cases[] = {
      {{"mini-rag"}, 1, "Usage: brivet mini-rag <subcommand> [args...]\nSubcommands:\n"},
      {{"mini-rag", "approve"}, 1, "Usage: brivet mini-rag approve <pattern_id>\n"},
      {{"mini-rag", "reject"}, 1, "Usage: brivet mini-rag reject <pattern_id>\n"},
      {{"mini-rag", "rollback"}, 1, "Usage: brivet mini-rag rollback <steps>\n"},
      {{"mini-rag", "rollback", "two"}, 1, "Error: steps must be a number\n"},
      {{"mini-rag", "rollback", "1"}, 0, "❌ Failed to rollback decisions\n"},
      {{"mini-rag", "audit-log"}, 0, "📋 No audit log entries found\n"},
      {{"mini-rag", "purge"}, 0, "Unknown subcommand: purge\n"},
      {{"mini-rag", "approve", "learned_1_1"}, 0, "✅ Approved pattern: learned_1_1\n"},
      {{"mini-rag", "approve", "learned_1_1"}, 0, "❌ Failed to approve pattern: learned_1_1\n"},
      {{"mini-rag", "reject", "learned_3_3"}, 0, "❌ Failed to reject pattern: learned_3_3\n"},
      {{"mini-rag", "reject", "learned_2_2"}, 0, "✅ Rejected and removed pattern: learned_2_2\n"},
      {{"mini-rag", "approve", "learned_9_9"}, 0, "❌ Failed to approve pattern: learned_9_9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only a prefix of the output is compared, so the mini-rag usage may go on to list its
    // subcommands.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
  }
  // The store on disk must show each decision.
  const Json store = read_json_file(dir / "data/mini_rag_store.json");
  EXPECT_EQ(store["learned_1_1"]["status"], "active");
  EXPECT_FALSE(store.contains("learned_2_2"));
  EXPECT_EQ(store["learned_3_3"]["status"], "active");
  EXPECT_EQ(lines_of(run({"mini-rag", "list-quarantined"}).out),
            (std::vector<std::string>{"📋 No quarantined patterns found"}));

  // The store path comes from the configuration given with --config.
  const fs::path cfg = config({{"mini_rag", {{"store_path", "elsewhere/store.json"}}}});
  // store_path is read from the given configuration; with no file at that path there are 0 learned
  // patterns.
  r = run({"mini-rag", "stats", "-c", cfg.string()});
  EXPECT_TRUE(has(r.out, "  Learned patterns: 0\n"));
}

// ---- metrics -----------------------------------------------------------------

// A metrics file with the given lifetime rates and counters.
Json metrics_file(double hit_rate, double savings_rate, double avg_ms, Json query_types = Json::object()) {
  // Today's entry is keyed by the local date of now, so the report's section for today finds it;
  // the lifetime counters are fixed, and the rates come from the arguments.
  const std::string today = timefmt::local_date(timefmt::now_epoch());
  Json doc = Json::object();
  doc["created_at"] = "2026-01-01T00:00:00";
  doc["last_updated"] = "2026-01-01T00:00:00";
  doc["sessions"] = Json::array();
  doc["lifetime"] = {{"total_queries", 1234},     {"mini_rag_hits", 1000},      {"smart_context_hits", 0},
                     {"fallback_to_llm", 0},      {"total_tokens_estimated", 0}, {"tokens_saved", 1234567}};
  doc["daily"] = Json::object();
  doc["daily"][today] = {{"total_queries", 5},    {"mini_rag_hits", 3}, {"smart_context_hits", 1},
                         {"fallback_to_llm", 0},  {"tokens_saved", 2700}, {"total_response_time_ms", 0},
                         {"query_types", Json::object()}};
  doc["weekly"] = Json::object();
  doc["query_types"] = std::move(query_types);
  doc["performance"] = {{"avg_response_time_ms", avg_ms}, {"cache_hit_rate", hit_rate}, {"token_savings_rate", savings_rate}};
  return doc;
}

TEST_F(CliProject, MetricsReportAtTheInsightThresholds) {
  struct Case {
    double hit_rate, savings_rate;
    std::string hit_line, savings_line, hit_pct, savings_pct;
  };
  // A hit rate above 0.8 is excellent and above 0.6 good; a savings rate above 0.5 is strong and
  // above 0.3 moderate. A value equal to a threshold falls to the band below: 0.8 gives "Good" and
  // 0.6 "Room for improvement". Rates print as percentages with one decimal.
  const Case cases[] = {
      {0.81, 0.51, "   🎯 Excellent Mini-RAG performance!", "   💰 Strong token savings!", "81.0%", "51.0%"},
      {0.8, 0.5, "   👍 Good Mini-RAG performance", "   💸 Moderate token savings", "80.0%", "50.0%"},
      {0.61, 0.31, "   👍 Good Mini-RAG performance", "   💸 Moderate token savings", "61.0%", "31.0%"},
      {0.6, 0.3, "   📈 Room for improvement - consider adding more patterns", "   📊 Building token savings history",
       "60.0%", "30.0%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hit_line + c.savings_line);
    write_file(dir / "brivet/metrics.json",
               dump_json(metrics_file(c.hit_rate, c.savings_rate, 12.6,
                                      {{"search", 2}, {"testing", 7}, {"general", 2}, {"explanation", 3}})));
    const Outcome r = run({"metrics"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Average time 12.6 prints as 13ms; tokens saved get thousands separators while total queries
    // do not, and query types are listed by count, highest first.
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"📊 Brivet Usage Metrics", std::string(50, '='), "🏆 LIFETIME PERFORMANCE:",
                                        "   Total queries: 1234", "   Mini-RAG hit rate: " + c.hit_pct,
                                        "   Tokens saved: 1,234,567", "   Token savings rate: " + c.savings_pct,
                                        "   Avg response time: 13ms", "", "📅 TODAY'S ACTIVITY:", "   Queries: 5",
                                        "   Mini-RAG hits: 3", "   Smart context hits: 1", "   Tokens saved: 2,700", "",
                                        "🔍 QUERY TYPES BREAKDOWN:", "   testing: 7", "   explanation: 3",
                                        "   search: 2", "   general: 2", "", "💡 PERFORMANCE INSIGHTS:", c.hit_line,
                                        c.savings_line}));
  }
}

TEST_F(CliProject, MetricsOfAFreshProject) {
  const Outcome r = run({"metrics"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A fresh project prints zeros, leaves out the query types section, and gets the lowest insight
  // of each kind.
  EXPECT_TRUE(has(r.out, "   Total queries: 0\n   Mini-RAG hit rate: 0.0%\n   Tokens saved: 0\n"
                         "   Token savings rate: 0.0%\n   Avg response time: 0ms\n"));
  EXPECT_FALSE(has(r.out, "QUERY TYPES BREAKDOWN"));
  EXPECT_TRUE(has(r.out, "💡 PERFORMANCE INSIGHTS:\n   📈 Room for improvement - consider adding more patterns\n"
                         "   📊 Building token savings history\n"));
}

// ---- query ---------------------------------------------------------------------

TEST_F(CliProject, QueryWithAPatternHitIsRecordedOnce) {
  const Outcome r = run({"query", "what", "is", "brivet"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto l = lines_of(r.out);
  // A pattern hit prints at least 17 lines: the steps, the answer, and the summary.
  ASSERT_GE(l.size(), 17u) << r.out;
  // A pattern's stored answer needs no index: it is not brought up to date.
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 8),
            (std::vector<std::string>{"🤖 Processing instruction: 'what is brivet'", std::string(60, '='),
                                      "🔄 Step 1: Initializing Brivet components...",
                                      "🎯 Step 2: Checking Mini RAG patterns for 'what is brivet'...",
                                      "✅ Found Mini RAG pattern match!", "   Pattern: about_brivet",
                                      "   Confidence: 1.00", "   Tokens saved: ~6"}));
  EXPECT_FALSE(fs::exists(dir / "brivet/index.json"));
  // The hit's answer is shown, indented under it.
  EXPECT_EQ(l[8], "   Response:");
  EXPECT_EQ(l[9].rfind("   Brivet is a local code manager", 0), 0u) << l[9];
  // The summary heading follows a blank line; the total time varies, so its line is checked only
  // by its start.
  const auto done = std::find(l.begin(), l.end(), "🎯 Query Processing Complete");
  ASSERT_NE(done, l.end());
  EXPECT_EQ(*(done - 1), "");
  EXPECT_EQ((done + 1)->rfind("   Total time: ", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(done + 2, l.end()),
            (std::vector<std::string>{"   Gemma used: No", "   Mini RAG used: Yes", "   Smart context used: No", "",
                                      "✅ Instruction processed successfully!",
                                      "💡 Brivet is ready for your next instruction."}));
  // A hit ends the pipeline after step 2.
  EXPECT_FALSE(has(r.out, "Step 3"));
  // One query, one record: the 6 tokens saved match the "~6" printed.
  const Json life = metrics()["lifetime"];
  EXPECT_EQ(life["total_queries"], 1);
  EXPECT_EQ(life["mini_rag_hits"], 1);
  EXPECT_EQ(life["tokens_saved"], 6);
  EXPECT_EQ(life["fallback_to_llm"], 0);
}

// Every query is one record with how it ended: a failed action or a question
// nothing answered saves nothing and is no hit.
TEST_F(CliProject, QueryOutcomesAreRecordedOnceEach) {
  struct Case {
    std::vector<std::string> args;
    std::string outcome;
    long long tokens_saved;
    int status = 0;  // a query nothing answered exits 1
  };
  // Each row names the outcome recorded. search_symbols with an unknown name exits 0 but is
  // no_match, while words nothing answers exit 1; the same outcomes hold when the question comes
  // through smart-context.
  const Case cases[] = {
      {{"query", "what", "is", "brivet"}, "mini_rag_hit", 6},
      {{"query", "search_symbols", "frobnicate_widgets"}, "no_match", 0},
      {{"query", "zzzz", "qqqq"}, "no_match", 0, 1},
      // The class's three lines (52 characters, 13 tokens) less the 6 of what is printed about it.
      {{"query", "where", "is", "the", "TestRunner", "class", "defined"}, "smart_context_hit", 7},
      {{"smart-context", "search_symbols", "frobnicate_widgets"}, "no_match", 0},
      {{"smart-context", "what", "is", "brivet"}, "mini_rag_hit", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    // The metrics file is removed before each run, so the record read back is this query's alone.
    fs::remove(dir / "brivet/metrics.json");
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const Json doc = metrics();
    EXPECT_EQ(lifetime(doc, "total_queries"), 1);
    EXPECT_EQ(lifetime(doc, "tokens_saved"), c.tokens_saved);
    // Only one day is recorded, so the first daily entry is today's, and its outcomes must hold
    // just this row's outcome, once.
    EXPECT_EQ(doc["daily"].begin().value()["outcomes"], (Json{{c.outcome, 1}}));
  }
}

TEST_F(CliProject, QueryAnswersWithActionsAndTheIndex) {
  struct Case {
    std::vector<std::string> words;
    std::string part;  // in standard output
  };
  // Answers are indented by three spaces, so an empty line of file content prints as three spaces.
  const Case cases[] = {
      {{"show", "the", "readme"}, "   🧩 Action 'open_file':\n   File: README.md\n   \n   Content:\n   # Sample project"},
      {{"show", "me", "pkg/util.py"}, "   File: pkg/util.py\n   \n   Content:\n   def helper(a, b):"},
      {{"search_symbols", "helper"}, "   • helper() [function] in pkg/util.py:1"},
      {{"find", "the", "helper", "function"}, "   • helper() [function] in pkg/util.py:1"},
      {{"where", "is", "the", "TestRunner", "class", "defined"},
       "✅ Found relevant code context!\n   File: pkg/runner.py\n   Symbol: TestRunner (class)\n   Lines: 5-7\n"},
      {{"how", "does", "run_tests", "work"}, "   Symbol: run_tests (function)\n   Lines: 1-3\n"},
      {{"explain", "pkg/util.py", "please"},
       "📚 No local model; answering from the code index:\n   Most relevant code for \"explain pkg/util.py please\":\n"
       "   - pkg/util.py (file)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"query"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, c.part)) << r.out;
  }
}

// Without BRIVET_PROJECT_ROOT the project is the current directory, for the
// actions too: never the installation's own files.
TEST(CliFirstUse, TheProjectIsTheCurrentDirectory) {
  TempDir dir;
  write_file(dir / "app.py", "def main():\n    pass\n");
  fs::create_directories(dir / "data");  // the project's own folder
  // The empty value unsets BRIVET_PROJECT_ROOT in the child.
  const std::map<std::string, std::string> no_root = {{"BRIVET_PROJECT_ROOT", ""}};
  Outcome r = brivet(dir.path(), {"query", "show", "the", "readme"}, no_root);
  // The folder has no README, so open_file reports it missing: the action looked in the current
  // directory.
  EXPECT_TRUE(has(r.out, "   File not found: README.md")) << r.out;
  r = brivet(dir.path(), {"query", "repo", "stats"}, no_root);
  EXPECT_TRUE(has(r.out, "   📁 Location: " + dir.path().string() + "\n")) << r.out;
  // The data directories Brivet made are kept out of version control; the
  // project's own are left alone.
  EXPECT_EQ(read_file(dir / "brivet/.gitignore"), "*\n");
  EXPECT_FALSE(fs::exists(dir / "brivet/context_store/.gitignore"));
  EXPECT_FALSE(fs::exists(dir / "data/.gitignore"));
}

// A question asking for the tests runs the project's own runner (a Cargo
// project: cargo test, here a stand-in on PATH); without the runner the
// answer names what to install.
TEST(CliRunTests, CargoProjectRunsItsOwnRunner) {
  TempDir dir, bin, empty_bin;
  write_file(dir / "Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\n");
  write_file(dir / "src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n");
  write_file(bin / "cargo", "#!/bin/sh\necho \"$*\" >> " + (bin / "ran").string() +
                                "\necho 'running 1 test'\necho 'test tests::adds ... ok'\n"
                                "echo 'test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out'\n");
  fs::permissions(bin / "cargo", fs::perms::owner_all);
  const char* path_now = std::getenv("PATH");
  const std::string path = bin.path().string() + ":" + (path_now ? path_now : "/usr/bin:/bin");

  Outcome r = brivet(dir.path(), {"query", "run the tests"}, {{"PATH", path}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✅ Tests completed successfully!")) << r.out;
  EXPECT_TRUE(has(r.out, "test result: ok. 1 passed; 0 failed;")) << r.out;
  // "test" alone: a plain run, with no target added.
  EXPECT_EQ(read_file(bin / "ran"), "test\n");

  r = brivet(dir.path(), {"query", "repo stats"}, {{"PATH", path}});
  // repo stats takes the package name from Cargo.toml.
  EXPECT_TRUE(has(r.out, "🧭 Project: calc (Rust project)")) << r.out;
  EXPECT_TRUE(has(r.out, "🔧 Build files: Cargo.toml")) << r.out;

  // PATH is a single empty folder, so cargo is not found and the error names the toolchain to
  // install.
  r = brivet(dir.path(), {"query", "run the tests"}, {{"PATH", empty_bin.path().string()}});
  EXPECT_TRUE(has(r.out, "❌ Error running tests: cargo is not installed: install Rust's toolchain to run this "
                         "project's tests"))
      << r.out;
  EXPECT_EQ(read_file(bin / "ran"), "test\n");
}

// The command line and the server build the same index of a project.
TEST(CliIndex, RebuildReadsOnlyRegularFilesInsideTheProject) {
  TempDir project, elsewhere;
  testing::add_unsafe_entries(project.path(), elsewhere.path());
  Outcome r;
  // The rebuild runs inside finish_within, so a walk that never ends fails the test instead of
  // hanging it.
  testing::finish_within(120, [&] { r = brivet(project.path(), {"rebuild-index"}); });
  ASSERT_EQ(r.status, 0) << r.err;
  // Both index files must hold the regular files and none of the listed strings.
  for (const char* file : {"brivet/index.json", "brivet/context_index.json"}) {
    const std::string text = read_file(project / file);
    EXPECT_NE(text.find("real_function"), std::string::npos) << file;
    EXPECT_NE(text.find("alias.py"), std::string::npos) << file;
    for (const char* outside : {"leaked_function", "secret doc", "outside.py", "passwd.py", "root:"}) {
      EXPECT_EQ(text.find(outside), std::string::npos) << file << ": " << outside;
    }
  }
  // smart-context must not show the outside text either.
  r = brivet(project.path(), {"smart-context", "leaked_function"});
  EXPECT_EQ(r.out.find("secret doc"), std::string::npos) << r.out;
}

TEST(CliFirstUse, CommandLineAndServerIndexTheSameFiles) {
  auto make_tree = [](const fs::path& root) {
    write_file(root / "py/app.py", "def main():\n    pass\n");
    write_file(root / "web/router.ts", "export function route(path: string) { return path }\n");
    write_file(root / "svc/main.go", "package svc\n\nfunc Serve() {}\n");
    write_file(root / "package.json", R"({"name": "mixed", "scripts": {"test": "true"}})");
    write_file(root / "README.md", "# Mixed\n");
  };
  // Sorted "path language" pairs, so the order of files in an index does not matter; a file with
  // no language gets "".
  auto files_of = [](const fs::path& index) {
    std::vector<std::string> out;
    const Json doc = read_json_file(index);
    for (const Json& f : doc["files"]) out.push_back(f["relative_path"].get<std::string>() + " " + f.value("language", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  TempDir cli_tree, server_tree, home;
  make_tree(cli_tree.path());
  make_tree(server_tree.path());
  const Outcome r = brivet(cli_tree.path(), {"rebuild-index"});
  ASSERT_EQ(r.status, 0) << r.err;
  {
    testing::ServerProcess server(server_tree.path(), {{"HOME", home.path().string()}, {"OPENROUTER_API_KEY", ""}});
    // A repo stats query makes the server build its index.
    ASSERT_EQ(testing::query(server.port(), "repo stats").status, 200);
  }
  const auto cli_files = files_of(cli_tree / "brivet/index.json");
  EXPECT_EQ(cli_files, files_of(server_tree / "brivet/index.json"));
  // All five files of the tree are indexed, README.md and package.json among them.
  EXPECT_EQ(cli_files.size(), 5u) << ::testing::PrintToString(cli_files);
  // A status command never shrinks the index.
  write_file(cli_tree / "py/app.py", "def main():\n    return 1\n");
  // The file changed, yet after index-status the indexed files read back the same.
  EXPECT_EQ(brivet(cli_tree.path(), {"index-status"}).status, 0);
  EXPECT_EQ(files_of(cli_tree / "brivet/index.json"), cli_files);
}

// Without a model, a question of plain words (no symbol named) is answered
// by the search index, in one metrics record.
TEST_F(CliProject, QueryWithoutAHitCostsOnlyTheLocalModelStep) {
  // "explain" and plain words name no symbol, so the pipeline runs to the model step, fails it,
  // and answers from the index.
  const Outcome r = run({"query", "explain", "the", "test", "runner"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "   No Mini RAG pattern found, continuing to smart context...\n"
                         "🔍 Step 3: Searching smart context for relevant code...\n"
                         "   No direct smart context found, using Gemma for analysis...\n"
                         "🤖 Step 5: Processing with Gemma AI...\n"
                         "⚠️ Gemma analysis failed: "))
      << r.out;
  EXPECT_TRUE(has(r.out, "   Gemma used: No\n   Mini RAG used: No\n   Smart context used: No\n"));
  EXPECT_TRUE(has(r.out, "📚 No local model; answering from the code index:\n"
                         "   Most relevant code for \"explain the test runner\":\n   - pkg/runner.py:5-7 TestRunner (class)"))
      << r.out;
  EXPECT_TRUE(has(r.out, "✅ Instruction processed successfully!"));
  // One record: counted as a smart context hit and not as a fallback to the model.
  const Json doc = metrics();
  EXPECT_EQ(doc["lifetime"]["total_queries"], 1);
  EXPECT_EQ(doc["lifetime"]["smart_context_hits"], 1);
  EXPECT_EQ(doc["lifetime"]["fallback_to_llm"], 0);
  // What the answer replaces (the files it cites) less its own length: these
  // small files are shorter than the answer.
  EXPECT_EQ(doc["lifetime"]["tokens_saved"], 0);
}

// A pattern whose action needs an argument the question does not name gives
// way to the code index; the exit status says whether anything answered.
TEST_F(CliProject, QueryExitStatusSaysWhetherItAnswered) {
  // sessions.py adds two functions, one calling the other, and the class URLParser, whose name is
  // neither snake case nor a usual class word.
  write_file(dir / "pkg/sessions.py",
             "def open_session(user):\n    \"\"\"Open a session for the user.\"\"\"\n    return user\n\n"
             "def close_session(session):\n    return open_session(session)\n\nclass URLParser:\n    pass\n");
  struct Case {
    std::string question;
    int status;
    std::vector<std::string> parts;  // in standard output
  };
  // Both unanswered rows exit 1 with the search's nothing-found text, whether the words are
  // nonsense or a request nothing in the project matches.
  const Case cases[] = {
      {"find functions related to sessions", 0,
       {"needs a symbol the question does not name", "📚 No local model; answering from the code index:",
        "open_session", "✅ Instruction processed successfully!"}},
      {"search_symbols helper", 0, {"   • helper() [function] in pkg/util.py:1"}},
      // A name of any shape after its kind word.
      {"where is the class URLParser defined", 0, {"   File: pkg/sessions.py\n   Symbol: URLParser (class)\n   Lines: 8-9"}},
      {"who calls open_session", 0, {"📚 No local model; answering from the code index:"}},
      {"zzzz qqqq wwww", 1, {"❌ Not answered: " + search_nothing_found()}},
      {"Design a caching strategy", 1, {"❌ Not answered: " + search_nothing_found()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    const Json before = fs::exists(dir / "brivet/metrics.json") ? metrics() : Json::object();
    const Outcome r = run({"query", c.question});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& part : c.parts) EXPECT_TRUE(has(r.out, part)) << part << "\n" << r.out;
    // No row may print an argument error from an action called without its argument.
    EXPECT_FALSE(has(r.out, "missing 1 required argument")) << r.out;
    // The success line appears exactly when the status is 0.
    EXPECT_EQ(has(r.out, "processed successfully"), c.status == 0) << r.out;
    // One record a query.
    EXPECT_EQ(lifetime(metrics(), "total_queries"), lifetime(before, "total_queries") + 1);
    // Unanswered: the "Not answered" line is the last line, and tokens saved stay as they were.
    if (c.status != 0) {
      EXPECT_EQ(lines_of(r.out).back(), c.parts.back());
      EXPECT_EQ(lifetime(metrics(), "tokens_saved"), lifetime(before, "tokens_saved"));
    }
  }
}

// smart-context shows what the index holds but learns nothing from it: an
// answer the index made is no answer to remember.
TEST_F(CliProject, SmartContextLearnsNothing) {
  write_file(dir / "pkg/errors.py", "def handle_error(error):\n    \"\"\"Handle an error.\"\"\"\n    return error\n");
  // The same two queries run twice, since a learned answer would show on a repeat.
  for (int i = 0; i < 2; ++i) {
    for (const char* query : {"error handling", "handle_error function"}) {
      const Outcome r = run({"smart-context", query});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(has(r.out, "Learned pattern")) << r.out;
    }
  }
  const fs::path store = dir / "data/mini_rag_store.json";
  // The store is either absent or empty afterwards, and nothing is waiting in quarantine.
  EXPECT_TRUE(!fs::exists(store) || read_json_file(store).empty()) << read_file(store);
  EXPECT_TRUE(has(run({"mini-rag", "list-quarantined"}).out, "📋 No quarantined patterns found"));
}

// The log level comes from the configuration or BRIVET_LOG_LEVEL. On a
// terminal the command line shows only warnings and errors besides its own
// output, and logs/brivet.log keeps the detail.
TEST_F(CliProject, LogLevelAndTerminal) {
  const std::vector<std::string> query = {"query", "what", "is", "brivet"};
  // Prepends -c and a freshly written configuration to a copy of the arguments.
  auto with = [&](std::vector<std::string> args, const Json& doc) {
    args.insert(args.begin(), {"-c", config(doc).string()});
    return args;
  };
  Outcome r = run(query);
  EXPECT_TRUE(has(r.err, " - INFO - ")) << r.err;  // piped: the configured level, INFO by default
  // Piped runs write no log file.
  EXPECT_FALSE(fs::exists(dir / "logs/brivet.log"));

  r = run(with(query, {{"logging", {{"level", "WARNING"}}}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(has(r.err, " - INFO - ")) << r.err;
  EXPECT_TRUE(has(r.out, "✅ Instruction processed successfully!"));

  r = run(query, {{"BRIVET_LOG_LEVEL", "error"}});
  EXPECT_FALSE(has(r.err, " - INFO - ")) << r.err;
  // BRIVET_LOG_LEVEL beats the configuration's WARNING.
  r = run(with(query, {{"logging", {{"level", "WARNING"}}}}), {{"BRIVET_LOG_LEVEL", "DEBUG"}});
  EXPECT_TRUE(has(r.err, " - DEBUG - ")) << r.err;  // the environment wins
  // An unknown level is reported and INFO is used.
  r = run(query, {{"BRIVET_LOG_LEVEL", "loud"}});
  EXPECT_TRUE(has(r.err, "Unknown log level 'loud' (BRIVET_LOG_LEVEL); using INFO")) << r.err;
  EXPECT_TRUE(has(r.err, " - INFO - "));

  const fs::path file = dir / "elsewhere/cli.log";
  // A configured log file gets the lines, and standard error keeps them as well.
  r = run(with(query, {{"logging", {{"level", "INFO"}, {"file", file.string()}}}}));
  EXPECT_TRUE(has(read_file(file), " - INFO - ")) << read_file(file);
  EXPECT_TRUE(has(r.err, " - INFO - "));

  // A piped run, to compare its line count with the terminal run's.
  const Outcome piped = run(query);
  // On a terminal INFO lines and the scanner report stay off standard error, logs/brivet.log gets
  // them, and standard output has as many lines as when piped.
  r = brivet(dir.path(), query, {}, /*terminal=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(has(r.err, " - INFO - ")) << r.err;
  EXPECT_FALSE(has(r.err, "Scanner Availability")) << r.err;
  EXPECT_TRUE(has(read_file(dir / "logs/brivet.log"), "brivet_core.indexer - INFO - ")) << read_file(dir / "logs/brivet.log");
  EXPECT_EQ(lines_of(r.out).size(), lines_of(piped.out).size());
  // An unanswered query on a terminal still exits 1 and shows no INFO lines.
  r = brivet(dir.path(), {"query", "zzzz", "qqqq"}, {{"BRIVET_LOG_LEVEL", "WARNING"}}, /*terminal=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(has(r.err, " - INFO - ")) << r.err;
}

TEST_F(CliProject, QueryPipelineGuardsAndUsage) {
  // Pattern engine switched off: the step 2 heading, no match.
  Outcome r = run({"query", "-c", config({{"mini_rag", {{"enabled", false}}}}).string(), "what is brivet"});
  EXPECT_TRUE(has(r.out, "🎯 Step 2: Checking Mini RAG patterns for 'what is brivet'...\n🔍 Step 3:")) << r.out;
  EXPECT_TRUE(has(r.out, "   Mini RAG used: No"));

  // A configuration the pipeline cannot use ends it, recorded as an error.
  fs::remove(dir / "brivet/metrics.json");
  // A mini_rag section that is a string ends the query with status 1, still counted as one query.
  r = run({"query", "--config", config({{"mini_rag", "on"}}).string(), "what is brivet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "❌ Error processing instruction: configuration section 'mini_rag' must be an object"));
  EXPECT_FALSE(has(r.out, "processed successfully"));
  EXPECT_EQ(metrics()["lifetime"]["total_queries"], 1);

  // With no instruction: status 1 and the usage with its examples.
  r = run({"query"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"Usage: brivet query <instruction>", "Examples:",
                                                        "  brivet query 'analyze this codebase'",
                                                        "  brivet query 'find all test files'",
                                                        "  brivet query 'summarize the API server'",
                                                        "  brivet query 'show me the main entry points'"}));
}

// ---- run -----------------------------------------------------------------------

TEST_F(CliProject, RunAnswersFromPatternsAndOtherwiseNeedsALocalModel) {
  const std::string adapter_warning = "⚠️  Could not initialize Gemma adapter for decision engine: ";

  // No pattern matches and no model can load: status 1, with an "Error:" line last on standard
  // error.
  Outcome r = run({"run", "hello", "there", "friend"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "🔍 Checking Mini RAG patterns...\n" + adapter_warning)) << r.out;
  EXPECT_TRUE(has(r.out, "🔄 No Mini RAG match, falling back to AI model...\n"
                         "🤖 Initializing Gemma model... (this may take a moment on first run)\n"));
  EXPECT_EQ(lines_of(r.err).back().rfind("Error: ", 0), 0u) << r.err;

  // -m 0 and -t 0 are accepted; the stored answer needs no model.
  r = run({"run", "what", "is", "brivet", "-m", "0", "-t", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "✅ Instant answer from Mini RAG cache:\nResponse: Brivet is a local code manager"));
  EXPECT_TRUE(has(r.out, "\nConfidence: 1.00\nPattern: about_brivet\n"));

  // A pattern action runs when the whitelist allows it.
  const fs::path cfg = config({{"mini_rag", {{"cta_whitelist", {"open_file"}}}}});
  r = run({"-c", cfg.string(), "run", "show", "the", "readme"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "🔧 Executing Call-To-Action:\nCTA: open_file\nResult:\n")) << r.out;
  EXPECT_TRUE(has(r.out, "# Sample project"));
  EXPECT_TRUE(has(r.out, "Confidence: 1.00\n"));

  // Without the pattern engine the local model is the only way.
  r = run({"run", "-c", config({{"mini_rag", {{"enabled", false}}}}).string(), "what is brivet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "🤖 Initializing Gemma model... (this may take a moment on first run)\n");

  // With no prompt: status 1 and the one-line usage.
  r = run({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Usage: brivet run <prompt> [--engine gemma] [--max-tokens N] [--temperature T]\n");
}

// A hub that trickles the model: `run` gives up when the download misses
// its deadline (shortened here) and says why, rather than waiting minutes;
// the failure is remembered, so the command downloads once.
TEST_F(CliProject, RunEndsWhenTheModelDownloadMissesItsDeadline) {
  testing::FakeHub hub;
  hub.add_repo("acme/slow", {{"slow-Q4_K_M.gguf", std::string(8192, 's'), "", 0, true}});
  const fs::path cfg = config({{"local_engine",
                                {{"gemma",
                                  {{"model_path", "acme/slow"},
                                   {"local_path", "models/absent"},
                                   {"cache_dir", "cache"},
                                   {"quantization", "4bit"},
                                   {"download_on_first_use", true}}}}}});
  Outcome r;
  // finish_within bounds the run; BRIVET_DOWNLOAD_GRACE of 1 is the "1 s" in the expected message.
  testing::finish_within(60, [&] {
    r = run({"-c", cfg.string(), "run", "hello", "there", "friend"},
            {{"HF_ENDPOINT", hub.endpoint()}, {"BRIVET_DOWNLOAD_GRACE", "1"}, {"BRIVET_DOWNLOAD_MIN_RATE", "1000000"}});
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "the download of slow-Q4_K_M.gguf stopped at ")) << r.err;
  EXPECT_TRUE(has(r.err, "it did not finish within 1 s")) << r.err;
  EXPECT_EQ(lines_of(r.err).back().rfind("Error: ", 0), 0u) << r.err;
  // The hub saw one download, so the failure was not retried within the run.
  EXPECT_EQ(hub.downloads().size(), 1u);
}

// Nothing is downloaded unless asked for: `run` says that no local model is
// here and how to get one, without asking the hub; `model pull` downloads
// it (a cut pull is resumed by the next) and says where; `run` then loads it
// with the hub gone.
TEST_F(CliProject, ModelPullDownloadsTheModelThatRunOnlyNames) {
  TempDir models;
  testing::write_tiny_model(models / "tiny.gguf");
  const std::string model = read_file(models / "tiny.gguf");
  testing::FakeHub hub;
  hub.add_repo("acme/tiny-gguf", {{"tiny-Q4_K_M.gguf", model, ""}});
  hub.add_repo("acme/other", {{"other-Q4_K_M.gguf", model, ""}});
  // The pattern engine is off so run goes straight to the model, and local_path names no file, so
  // the model must come from the hub.
  const std::string cfg = config({{"mini_rag", {{"enabled", false}}},
                                  {"local_engine",
                                   {{"gemma",
                                     {{"model_path", "acme/tiny-gguf"},
                                      {"local_path", "models/absent"},
                                      {"cache_dir", "cache"},
                                      {"quantization", "4bit"},
                                      {"hf_token_path", ""}}}}}})
                              .string();
  const std::map<std::string, std::string> env = {{"HF_ENDPOINT", hub.endpoint()}};

  Outcome r = run({"-c", cfg, "run", "hello"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.err).back(),
            "Error: No local model is on this machine: run `brivet model pull` to download acme/tiny-gguf (or set "
            "local_engine.gemma.local_path to a .gguf file, or local_engine.gemma.download_on_first_use to true to "
            "download it when first needed)");
  // run only names the missing model; the hub got no request at all.
  EXPECT_TRUE(hub.requests().empty());

  const struct {
    std::vector<std::string> args;
  } usages[] = {{{"model"}}, {{"model", "push"}}, {{"model", "pull", "acme/a", "acme/b"}}};
  // No subcommand, an unknown one, and two repositories all give the same usage.
  for (const auto& u : usages) {
    r = run(u.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Usage: brivet model pull [repository]\n");
  }
  r = run({"-c", cfg, "model", "pull", "acme/missing"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(lines_of(r.err).back(), "has no repository acme/missing")) << r.err;

  // The cache layout: cache_dir, then "models--" with the repository's owner and name joined by
  // "--", then the file.
  const fs::path cached = "cache/models--acme--tiny-gguf/tiny-Q4_K_M.gguf";
  hub.cut_next_download();
  r = run({"-c", cfg, "model", "pull"}, env);
  EXPECT_EQ(r.status, 1);
  // The cut pull exits 1, says a later load resumes it, and leaves the partial file with ".part"
  // appended.
  EXPECT_TRUE(has(r.err, "the next load resumes it")) << r.err;
  ASSERT_TRUE(fs::exists(dir / (cached.string() + ".part")));
  r = run({"-c", cfg, "model", "pull"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Downloaded the model of acme/tiny-gguf: " + cached.string() + "\n");
  // The resuming pull asks for the bytes from half the model's size on, which is where the cut
  // left off, and the cached file must equal the model.
  EXPECT_EQ(hub.downloads().back().range, "bytes=" + std::to_string(model.size() / 2) + "-");
  EXPECT_EQ(read_file(dir / cached), model);
  r = run({"-c", cfg, "model", "pull"}, env);
  EXPECT_EQ(r.out, "The model of acme/tiny-gguf is on this machine already: " + cached.string() + "\n");
  // A third pull finds the file and downloads nothing, so there are still two downloads.
  EXPECT_EQ(hub.downloads().size(), 2u);

  // Another repository is pulled, with a word on how to use it.
  r = run({"-c", cfg, "model", "pull", "acme/other"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // Pulling another repository names the model_path setting to use it and the configuration file.
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                "Downloaded the model of acme/other: cache/models--acme--other/other-Q4_K_M.gguf",
                "To use it, set local_engine.gemma.model_path to \"acme/other\" in " + cfg}));

  // With the hub stopped, run loads the cached model and answers.
  hub.stop();
  r = run({"-c", cfg, "run", "hello"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\nResponse: ")) << r.out;
}

// A question to run the tests runs them with the project's own environment
// (.venv), takes a name filter only from a word the index knows (a test
// file, a test, a symbol), and reports a filter that selects nothing as
// such rather than as a failure.
TEST_F(CliProject, RunTestsUsesTheProjectsEnvironmentAndIndexedNames) {
  write_file(dir / "tests/test_blueprints.py", "def test_register():\n    pass\n");
  const fs::path python = dir / ".venv/bin/python";
  write_file(python,
             "#!/bin/sh\necho \"$*\" > ran.txt\n"
             "case \"$*\" in *' -k '*) echo 'collected 2 items / 2 deselected / 0 selected'; exit 5;; esac\n"
             "echo '=== 2 passed in 0.01s ==='\n");
  fs::permissions(python, fs::perms::owner_all);
  // The index is rebuilt first, so "blueprints" (a test file) and "helper" (a symbol) are known
  // names.
  ASSERT_EQ(run({"rebuild-index"}).status, 0);
  const std::string cfg = config({{"mini_rag", {{"cta_whitelist", {"run_tests"}}}}}).string();

  struct Case {
    const char* question;
    const char* pytest_args;
    const char* result;
  };
  // Plain words and unknown words give a plain pytest run; a known word becomes -k, and a filter
  // selecting nothing is reported as such with pytest's summary, not as a failure.
  const Case cases[] = {
      {"please do run the tests", "-m pytest -v --tb=short", "✅ Tests completed successfully!\n\nSummary:\n"},
      {"run the tests for frobnication", "-m pytest -v --tb=short", "✅ Tests completed successfully!\n"},
      {"run the tests for blueprints", "-m pytest -v --tb=short -k blueprints",
       "ℹ️ No tests selected (filter: -k blueprints)\n\nSummary:\ncollected 2 items / 2 deselected / 0 selected\n"},
      {"run the tests of helper please", "-m pytest -v --tb=short -k helper", "ℹ️ No tests selected (filter: -k helper)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    fs::remove(dir / "ran.txt");
    const Outcome r = run({"-c", cfg, "run", c.question});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "CTA: run_tests\nResult:\n✅ CTA 'run_tests' executed:\n" + std::string(c.result))) << r.out;
    EXPECT_FALSE(has(r.out, "Tests failed")) << r.out;
    // ran.txt shows the exact arguments given to the project's .venv python.
    EXPECT_EQ(read_file(dir / "ran.txt"), std::string(c.pytest_args) + "\n");
  }
}

TEST_F(CliProject, LearnedPlaceholderAnswersComeFromTheIndex) {
  // A routed question learned without an action holds a placeholder answer;
  // the command line answers it from the code index instead of printing it.
  Json store = Json::object();
  // The pattern matches questions holding both "runner" and "tests"; its answer is a placeholder
  // and it has no action.
  store["learned_1_1"] = {{"pattern", {{"type", "keywords"}, {"any", {"runner", "tests"}}, {"all", {"runner", "tests"}}}},
                          {"answer", "SMART_CONTEXT query"},
                          {"cta", nullptr},
                          {"meta", {{"source", "gemma_decision_learning"}, {"ts", 1.0}}},
                          {"status", "active"}};
  write_file(dir / "data/mini_rag_store.json", dump_json(store));
  // The same store answers run and smart-context, and neither prints the placeholder.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run", "where is the runner of tests"},
                                              std::vector<std::string>{"smart-context", "runner of tests"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "SMART_CONTEXT query")) << r.out;
    EXPECT_TRUE(has(r.out, "Based on the codebase analysis:")) << r.out;
    EXPECT_TRUE(has(r.out, "- **runner.py** (pkg/runner.py)")) << r.out;
  }
}

// ---- in-process: pipeline helpers, option overrides, progress ------------------

TEST(InstructionPipeline, SuggestedActionsAndTheirSafety) {
  // Keywords are matched anywhere, in any case: "STATISTICS" gives get_repo_stats and "contest"
  // holds "test". The rows expect one fixed order of actions (run_tests, search_symbols,
  // get_repo_stats, open_file), not the order of the words.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"See the STATISTICS, then open file main.py", {"get_repo_stats", "open_file"}},
      {"A contest of ideas", {"run_tests"}},
      {"Find it, search it, run tests, repo stats", {"run_tests", "search_symbols", "get_repo_stats"}},
      {"Nothing to do here.", {}},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(_extract_cta_suggestions(reply), expected) << reply;
  // Exactly these three names are safe; the check is case-sensitive ("Run_Tests" is not), and
  // open_file is not safe.
  for (const char* name : {"run_tests", "search_symbols", "get_repo_stats"}) EXPECT_TRUE(_is_safe_cta(name));
  for (const char* name : {"open_file", "rm_rf", "", "Run_Tests"}) EXPECT_FALSE(_is_safe_cta(name));
  // "show", "why" and "analyze" ask for the model in any case; "list the modules" and the empty
  // instruction do not.
  const std::pair<const char*, bool> wants[] = {
      {"show modules", true}, {"Why does it fail", true}, {"ANALYZE this", true},
      {"list the modules", false}, {"", false},
  };
  for (const auto& [instruction, expected] : wants) EXPECT_EQ(_should_use_gemma(instruction), expected) << instruction;
}

TEST(InstructionPipeline, PromptQuotesOnlyASymbolLevelMatch) {
  const std::string tail =
      "Please provide a clear, actionable response. If you identify any code actions that could be taken (like "
      "running tests, creating files, etc.), suggest them as CTAs (Call-To-Actions).\n\nResponse format:\n"
      "1. Analysis/Explanation\n2. Any suggested CTAs\n3. Recommendations for next steps\n";
  const std::string head =
      "You are Brivet, an intelligent Code Manager AI. Analyze this instruction and provide helpful insights.\n\n"
      "Instruction: list things\n\n";
  EXPECT_EQ(_create_gemma_prompt("list things"), head + tail);
  // A context that is no symbol match adds nothing to the prompt.
  EXPECT_EQ(_create_gemma_prompt("list things", Json{{"type", "smart_context"}, {"files", Json::array()}}), head + tail);
  const Json symbol = {{"type", "symbol_match"}, {"file", "a.py"}, {"symbol", "run"}, {"symbol_type", "function"}};
  // A symbol match adds a context block between head and tail, with an empty summary when none is
  // given.
  EXPECT_EQ(_create_gemma_prompt("list things", symbol),
            head + "Relevant Code Context:\nFile: a.py\nSymbol: run\nType: function\nSummary: \n\n" + tail);
  // No local model runtime: the analysis comes back as an error text.
  EXPECT_EQ(_get_gemma_analysis("x", nullptr, Json::object()).rfind("Error getting Gemma analysis: ", 0), 0u);
}

TEST(CliOptionsTest, GenerationOverridesReachTheConfiguration) {
  TempDir dir;
  struct Case {
    std::optional<int> max_tokens;
    std::optional<double> temperature;
    int want_tokens;
    double want_temperature;
  };
  // No override keeps the defaults; max_tokens 0 is ignored and stays 512, while temperature 0.0
  // is kept.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 512, 0.7},
      {0, 0.0, 512, 0.0},
      {64, std::nullopt, 64, 0.7},
  };
  for (const auto& c : cases) {
    BrivetConfig config(dir / "none.json");
    CliOptions options;
    options.max_tokens = c.max_tokens;
    options.temperature = c.temperature;
    const Json gemma = apply_generation_overrides(config, options);
    EXPECT_EQ(gemma["max_tokens"], c.want_tokens);
    EXPECT_EQ(gemma["temperature"].get<double>(), c.want_temperature);
    // The override is also written into the configuration under local_engine.gemma.
    EXPECT_EQ(config.get("local_engine.gemma.max_tokens"), c.want_tokens);
  }
}

TEST(ProgressTest, DrawsOnlyWhenEnabledAndClearsItsLine) {
  int fds[2];
  // A pipe collects what each Progress writes to its descriptor.
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Disabled, it writes nothing over 200 ms though its delay is zero.
    Progress off("Quiet...", fds[1], false, std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  {
    Progress on("Working...", fds[1], true, std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ::close(fds[1]);
  std::string written;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_FALSE(has(written, "Quiet"));
  EXPECT_TRUE(has(written, "Working... 0."));
  // The last four bytes return the cursor and clear the line, so nothing of the spinner is left
  // behind.
  EXPECT_EQ(written.substr(written.size() - 4), "\r\033[K");
}

}  // namespace
}  // namespace brivet
