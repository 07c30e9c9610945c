// The child-process runner and the four built-in actions, against small
// temporary projects. Programs the actions start (python, rg, grep) are put
// on a PATH of the test's own, so every case is deterministic.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>

#include "brivet_core/actions/ctas.h"
#include "mini_rag/mini_rag.h"
#include "tests/test_support.h"
#include "util/process.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// owner_all replaces all permission bits, leaving the script readable, writable and executable by
// its owner only.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// A PATH holding only the named system programs (as links) and scripts.
struct FakePath {
  TempDir bin;
  // Optional, so PATH is replaced only after the links are made.
  std::optional<ScopedEnv> path;
  // Programs not found on the real PATH are skipped silently. A test can therefore ask for a tool
  // and still see the path where it is absent.
  explicit FakePath(std::initializer_list<const char*> system_programs) {
    for (const char* name : system_programs) {
      if (auto found = find_program(name)) fs::create_symlink(*found, bin / name);
    }
    for (const char* tool : {"sh", "sleep", "cat", "printf", "env"}) {
      if (auto found = find_program(tool); found && !fs::exists(bin / tool)) fs::create_symlink(*found, bin / tool);
    }
    // Set last: find_program above must search the real PATH, not this one. The ScopedEnv puts the
    // old PATH back when the fixture ends.
    path.emplace("PATH", bin.path().string());
  }
};

// Extra variables in options.env reach the child, stdout and stderr are captured apart, and the
// shell's own exit status is returned.
TEST(Process, CapturesOutputStatusAndEnvironment) {
  ProcessOptions options;
  options.env["BRIVET_T"] = "value";
  const ProcessResult r = run_process({"sh", "-c", "echo out; echo err >&2; echo $BRIVET_T; exit 3"}, options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\nvalue\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
  // A program missing from PATH throws ProgramNotFound rather than returning a failed result.
  EXPECT_THROW(run_process({"no-such-program-here"}), ProgramNotFound);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  ProcessOptions options;
  // 300 ms is far below the child's "sleep 30", so the limit must cut it short.
  options.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  // The child leaves a grandchild behind that would write a file later.
  const ProcessResult r = run_process(
      {"sh", "-c", "(sleep 2; touch " + (dir / "late").string() + ") & sleep 30"}, options);
  EXPECT_TRUE(r.timed_out);
  // Finishing well under 5 s shows the runner did not wait out the 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Waits past the grandchild's 2 s sleep. The missing "late" file then shows the whole process
  // group was killed, not just sh.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(dir / "late"));
}

// Same fixture as elsewhere: the temporary folder is the project root through both
// BRIVET_PROJECT_ROOT and the working directory.
struct Project {
  TempDir root;
  ScopedEnv env{"BRIVET_PROJECT_ROOT", root.path().string()};
  testing::ScopedCwd cwd{root.path()};
};

TEST(OpenFile, SizesAndLocations) {
  Project p;
  // Exactly 1000 characters is shown whole under "Content:", so the preview limit is inclusive.
  write_file(p.root / "exact.txt", std::string(1000, 'a'));
  // 1001 characters: the first 1000 (ending at the two-byte "é") are shown, then "...", and the
  // total is counted in characters.
  write_file(p.root / "longer.txt", std::string(999, 'b') + "éz");  // 1001 characters
  // Over 100000 bytes the content is not read at all; only the byte size and the absolute location
  // are reported.
  write_file(p.root / "big.bin", std::string(100001, 'c'));
  // Bytes that are not valid UTF-8 are dropped from the shown content rather than failing the
  // read.
  write_file(p.root / "bad.txt", "ok\xff\xfe!");
  TempDir elsewhere;
  // Moving the working directory away proves relative names resolve against BRIVET_PROJECT_ROOT,
  // not the current directory.
  testing::ScopedCwd away(elsewhere.path());  // relative paths resolve under the project root

  EXPECT_EQ(open_file("exact.txt"), "File: " + (p.root / "exact.txt").string() + "\n\nContent:\n" + std::string(1000, 'a'));
  EXPECT_EQ(open_file("longer.txt"), "File: " + (p.root / "longer.txt").string() + "\n\nFirst 1000 characters:\n" +
                                         std::string(999, 'b') + "é...\n\nTotal size: 1001 characters");
  EXPECT_EQ(open_file("big.bin"), "File too large to display (100001 bytes). Location: " + (p.root / "big.bin").string());
  EXPECT_EQ(open_file("bad.txt"), "File: " + (p.root / "bad.txt").string() + "\n\nContent:\nok!");
  // A missing file is reported with the name exactly as given.
  EXPECT_EQ(open_file("missing.md"), "File not found: missing.md");
  // An absolute path inside the project is accepted.
  EXPECT_EQ(open_file((p.root / "exact.txt").string()).rfind("File: " + (p.root / "exact.txt").string(), 0), 0u);
  std::filesystem::create_directories(p.root / "subdir");
  // A directory passes the existence check but fails the read, giving the generic read error.
  EXPECT_EQ(open_file("subdir").rfind("Error reading file: ", 0), 0u);
}

TEST(OpenFile, RefusesPathsOutsideTheProject) {
  Project p;
  TempDir outside;
  write_file(outside / "secret.txt", "s3cret");
  // The link itself lies inside the project, but it resolves outside, so it is refused too.
  fs::create_symlink(outside / "secret.txt", p.root / "link.txt");
  // An absolute outside path, a link, and a "../" climb are all refused with the same message,
  // which repeats the path as given.
  for (const std::string& path : {(outside / "secret.txt").string(), std::string("link.txt"), std::string("../") +
                                     outside.path().filename().string() + "/secret.txt"}) {
    const std::string r = open_file(path);
    EXPECT_EQ(r, "Access denied: " + path + " is outside the project root") << path;
  }
}

TEST(SearchSymbols, Variants) {
  // Variants are lowercased and then shortened: "creation" also tries "crea" and "cre",
  // "processing" tries "process" and "proc".
  EXPECT_EQ(symbol_search_variants("creation"), (std::vector<std::string>{"creation", "crea", "cre"}));
  EXPECT_EQ(symbol_search_variants("Processing"), (std::vector<std::string>{"processing", "process", "proc"}));
  // A two-letter name yields only itself.
  EXPECT_EQ(symbol_search_variants("ab"), (std::vector<std::string>{"ab"}));
}

TEST(SearchSymbols, IndexSearch) {
  Project p;
  Json files = Json::array();
  files.push_back({{"relative_path", "proc.py"},
                   {"summary", "processing helpers"},
                   {"symbols", {{{"name", "process_data"}, {"type", "function"}, {"line_start", 3}},
                                {{"name", "Processor"}, {"type", "class"}, {"line_start", 9}},
                                {{"name", "process_data"}, {"line_start", 20}}}}});
  // A file matches through its summary alone and is listed as a file line, not a symbol.
  files.push_back({{"relative_path", "notes.py"}, {"summary", "About processing order"}, {"symbols", Json::array()}});
  Json many = Json::array();
  // Twenty matching symbols with no type: more than the listing shows.
  for (int i = 0; i < 20; ++i) many.push_back({{"name", "proc_" + std::to_string(i)}, {"line_start", i}});
  files.push_back({{"relative_path", "many.py"}, {"symbols", many}});
  // The index is read from brivet/index.json under the project root.
  write_file(p.root / "brivet/index.json", dump_json({{"files", files}}));

  const std::string r = search_symbols("Processing");
  // A symbol with no type is shown as [function]. The order follows the index's file order, then
  // symbol order.
  EXPECT_EQ(r.rfind("Found 23 matches for 'Processing':\n\n"
                    "• process_data() [function] in proc.py:3\n"
                    "• Processor() [class] in proc.py:9\n"
                    "📄 notes.py\n"
                    "• proc_0() [function] in many.py:0\n", 0), 0u) << r;
  // Two newlines follow the header, and 14 separate the 15 listed lines, so only 15 of the 23
  // matches are listed.
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 2 + 14);  // 15 lines listed
  EXPECT_NE(r.back(), '\n');
  EXPECT_EQ(search_symbols("zzz"), "No matches found for 'zzz' in indexed symbols");
}

TEST(SearchSymbols, BrokenIndexFallsBackToTools) {
  Project p;
  // A null summary makes the index unusable, so the search falls back to the command-line tools.
  write_file(p.root / "brivet/index.json", R"({"files": [{"relative_path": "a.py", "summary": null, "symbols": []}]})");
  write_file(p.root / "src/app.py", "def handler():\n    pass\n");
  FakePath fake({"which", "grep"});
  const std::string r = search_symbols("handler");
  // Tool results list absolute path:line:text under the same header as index results.
  EXPECT_EQ(r, "Found 1 matches for 'handler':\n" + (p.root / "src/app.py").string() + ":1:def handler():");
}

TEST(SearchSymbols, ToolSearchTreatsDashesLiterally) {
  // Runs once with grep only and once with rg also available, so both tool paths are checked.
  for (auto programs : {std::initializer_list<const char*>{"which", "grep"},
                        std::initializer_list<const char*>{"which", "rg", "grep"}}) {
    Project p;
    write_file(p.root / "flags.py", "ARGS = ['-v', '--force']\nx = 1\n");
    write_file(p.root / "other.txt", "-v in a text file is not searched\n");
    FakePath fake(programs);
    // Skips the rg round on machines where rg is not installed; FakePath only links what it finds.
    if (std::string(*(programs.begin() + 1)) == "rg" && !fs::exists(fake.bin / "rg")) continue;
    // "-v" is searched as text, not passed as a flag, and the .txt file is not searched.
    EXPECT_EQ(search_symbols("-v"), "Found 1 matches for '-v':\n" + (p.root / "flags.py").string() + ":1:ARGS = ['-v', '--force']");
    // The tools' no-match message differs from the index one: it does not say "in indexed
    // symbols".
    EXPECT_EQ(search_symbols("--nothing-like-this"), "No matches found for '--nothing-like-this'");
  }
}

TEST(RunTests, ArgumentsSummaryAndFailures) {
  Project p;
  write_file(p.root / "tests/test_app.py", "def test_blueprints():\n    pass\n");
  FakePath fake({});
  // A stand-in interpreter: prints its arguments and PYTHONPATH, then a pytest-like report.
  write_script(fake.bin / "python",
               "for i in 1 2 3 4 5 6; do echo \"test_$i PASSED\"; done\n"
               "echo '==== 6 passed in 0.1s ===='\n"
               "[ \"$FAIL\" = 1 ] && { echo 'E assert 1 == 2' >&2; echo \"args: $*\" >&2; "
               "echo \"path: $PYTHONPATH\" >&2; exit 1; }\nexit 0\n");

  // No target runs the whole suite, and the success summary keeps only the last lines of output.
  const std::string ok = run_tests(std::nullopt);
  EXPECT_EQ(ok, "✅ Tests completed successfully!\n\nSummary:\ntest_3 PASSED\ntest_4 PASSED\ntest_5 PASSED\n"
                "test_6 PASSED\n==== 6 passed in 0.1s ====");

  ScopedEnv fail("FAIL", "1");
  // On failure stderr follows stdout in "Last few lines", so the assertion and the argument echo
  // appear after the pass lines.
  const std::string failed = run_tests("tests/test_app.py");
  EXPECT_EQ(failed.rfind("❌ Tests failed with exit code 1\n\nLast few lines:\n", 0), 0u) << failed;
  // A project path is passed after "--" and prefixed with "./", so it can never be read as an
  // option.
  EXPECT_NE(failed.find("args: -m pytest -v --tb=short -- ./tests/test_app.py"), std::string::npos) << failed;
  // The project root is placed on PYTHONPATH for the test run.
  EXPECT_NE(failed.find("path: " + p.root.path().string()), std::string::npos) << failed;
  EXPECT_NE(failed.find("==== 6 passed in 0.1s ====\nE assert 1 == 2\n"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("test_1 PASSED"), std::string::npos) << failed;  // only the last 10 lines
  // A word that is no project path selects tests by name.
  EXPECT_NE(run_tests("blueprints").find("args: -m pytest -v --tb=short -k blueprints"), std::string::npos);
  // Text from a question is never read as an option, nor a path outside the project.
  EXPECT_EQ(run_tests("-k evil"), "❌ Error running tests: no test file, directory or test name '-k evil' in the project");
  EXPECT_EQ(run_tests("../"), "❌ Access denied: ../ is outside the project root");
}

// A target outside the project, ".." and links resolved, is refused before
// anything runs: called directly, and as a question goes through the
// shipped run_tests pattern (which takes the target from the question).
TEST(RunTests, RefusesTargetsOutsideTheProject) {
  // The target run_tests receives and the one the pattern extracts must match character for
  // character, so each refusal is checked on both routes.
  Project p;
  write_file(p.root / "tests/test_app.py", "def test_app():\n    pass\n");
  TempDir outside;
  write_file(outside / "tests/test_other.py", "");
  fs::create_directory_symlink(outside.path(), p.root / "escape");
  // A link inside tests/ that leads outside must be refused even though its name lies under the
  // project.
  fs::create_directory_symlink(outside / "tests", p.root / "tests/linked");
  FakePath fake({});
  const fs::path ran = outside / "ran";
  write_script(fake.bin / "python", "echo \"$*\" >> " + ran.string() + "\necho '1 passed'\n");

  // An engine with empty settings, carrying only the registered actions, is enough to test
  // matching and handlers.
  MiniRAG engine(Json::object());
  register_ctas(engine);
  const std::string up = "../" + outside.path().filename().string() + "/tests";
  for (const std::string& target : {std::string("../.."), std::string(".."), std::string("/etc"), up,
                                    (outside / "tests").string(), std::string("escape"), std::string("escape/tests"),
                                    std::string("tests/linked"), std::string("tests/../.."), std::string("tests/../../x")}) {
    const std::string refused = "❌ Access denied: " + target + " is outside the project root";
    EXPECT_EQ(run_tests(target), refused) << target;
    const MatchResult m = engine.match("run_tests " + target);
    ASSERT_EQ(m.outcome, "cta") << target;
    // The pattern passes the question's target through unchanged, so the refusal must come from
    // the handler itself.
    EXPECT_EQ(m.cta["args"], (Json{{"test_path", target}})) << target;
    EXPECT_EQ(engine.find_cta("run_tests")->handler(m.cta["args"]), refused) << target;
    EXPECT_FALSE(fs::exists(ran)) << target << " ran: " << testing::read_file(ran);
  }

  // Inside the project a path is run, and one that names nothing is refused
  // without running the whole suite.
  const MatchResult inside = engine.match("run the tests in tests/test_app.py");
  EXPECT_EQ(engine.find_cta("run_tests")->handler(inside.cta["args"]), "✅ Tests completed successfully!\n\nSummary:\n1 passed");
  // The run inside the project is recorded exactly once, with "./" and "--" as in the direct call.
  EXPECT_EQ(testing::read_file(ran), "-m pytest -v --tb=short -- ./tests/test_app.py\n");
  const MatchResult missing = engine.match("run_tests tests/test_missing.py");
  EXPECT_EQ(engine.find_cta("run_tests")->handler(missing.cta["args"]),
            "❌ Error running tests: no test file, directory or test name 'tests/test_missing.py' in the project");
  // A path that names nothing is refused instead of falling back to the full suite; the record is
  // unchanged.
  EXPECT_EQ(testing::read_file(ran), "-m pytest -v --tb=short -- ./tests/test_app.py\n");
}

// The project's own environment runs its tests, as if activated; pytest's
// exit status 5 (nothing collected or selected) is reported as such, with
// the filter used, and is no failure. Other runners' status 5 still is.
TEST(RunTests, TheProjectsEnvironmentAndNoTestsSelected) {
  Project p;
  write_file(p.root / "tests/test_app.py", "def test_app():\n    pass\n");
  FakePath fake({});
  // This python on PATH always fails, so a pass proves the project's .venv interpreter was chosen.
  write_script(fake.bin / "python", "echo 'the python on PATH ran'\nexit 1\n");
  // The venv script records its own path, its arguments, VIRTUAL_ENV and the first PATH entry. It
  // exits 5 for a -k filter, or when NONE=1 is set.
  write_script(p.root / ".venv/bin/python",
               "echo \"$0 $*|$VIRTUAL_ENV|${PATH%%:*}\" > ran.txt\n"
               "case \"$* $NONE\" in\n"
               "  *' -k '*) echo 'collected 1 item / 1 deselected / 0 selected'; echo '=== 1 deselected in 0.01s ==='; exit 5;;\n"
               "  *1) echo 'collected 0 items'; echo '=== no tests ran in 0.01s ==='; exit 5;;\n"
               "esac\necho '=== 1 passed in 0.01s ==='\n");
  const std::string venv = (p.root / ".venv").string();

  EXPECT_EQ(run_tests(std::nullopt), "✅ Tests completed successfully!\n\nSummary:\n=== 1 passed in 0.01s ===");
  // Running "as if activated" means VIRTUAL_ENV names .venv and .venv/bin comes first on PATH.
  EXPECT_EQ(testing::read_file(p.root / "ran.txt"),
            venv + "/bin/python -m pytest -v --tb=short|" + venv + "|" + venv + "/bin\n");

  // pytest's status 5 with a name filter is reported as "No tests selected", naming the filter,
  // and is not a failure.
  EXPECT_EQ(run_tests("blueprints"),
            "ℹ️ No tests selected (filter: -k blueprints)\n\nSummary:\n"
            "collected 1 item / 1 deselected / 0 selected\n=== 1 deselected in 0.01s ===");
  {
    ScopedEnv none("NONE", "1");
    EXPECT_EQ(run_tests(std::nullopt),
              "ℹ️ No tests selected: pytest found no tests in the project\n\nSummary:\n"
              "collected 0 items\n=== no tests ran in 0.01s ===");
    // A path target is named as the filter in the same way.
    EXPECT_EQ(run_tests("tests/test_app.py").rfind("ℹ️ No tests selected (filter: ./tests/test_app.py)", 0), 0u);
  }

  Project go;
  write_file(go.root / "go.mod", "module example.com/m\n");
  write_file(go.root / "m_test.go", "package m\n");
  write_script(fake.bin / "go", "echo 'FAIL'\nexit 5\n");
  // Status 5 from go is an ordinary failure: the "no tests selected" reading belongs to pytest and
  // to the runners that print it.
  EXPECT_EQ(run_tests(std::nullopt).rfind("❌ Tests failed with exit code 5\n", 0), 0u);
}

TEST(RunTests, Python3WhenNoPythonAndMissingInterpreter) {
  Project p;
  write_file(p.root / "app.py", "");
  FakePath fake({});
  // A Python project with neither python nor python3 on PATH gives an error instead of a failure
  // report.
  EXPECT_EQ(run_tests(std::nullopt).rfind("❌ Error running tests: ", 0), 0u);
  // With only python3 present it is used.
  write_script(fake.bin / "python3", "echo \"python3 $*\"\necho '1 passed'\n");
  EXPECT_EQ(run_tests(std::nullopt), "✅ Tests completed successfully!\n\nSummary:\n1 passed");
}

// Build-tool projects with stand-in runners on PATH: the program each one
// runs (the project's wrapper first), a filter that selected nothing told
// from a pass, and a runner that is not installed named with what to install.
TEST(RunTests, BuildToolRunnersWithStandIns) {
  struct Case {
    std::vector<std::string> files;  // "name" or "name=content"
    const char* program;              // the stand-in's name on PATH ("" for none), or a project path
    std::optional<std::string> target;
    const char* output;               // what the stand-in prints
    int status;
    std::string expected;             // the start of the result
    std::string ran;                  // the stand-in's arguments, "" when nothing may run
  };
  const std::string ok = "✅ Tests completed successfully!\n\nSummary:\n";
  const Case cases[] = {
      {{"Cargo.toml=[package]\nname = \"calc\"\n", "src/lib.rs"}, "cargo", std::nullopt,
       "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s", 0,
       ok + "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s", "test"},
      {{"Cargo.toml", "src/lib.rs"}, "cargo", "parses",
       "running 0 tests\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; finished in 0.00s",
       0, "ℹ️ No tests selected (filter: parses)\n\nSummary:\ntest result: ok. 0 passed;", "test parses"},
      {{"Cargo.toml", "src/lib.rs"}, "cargo", std::nullopt,
       "running 0 tests\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out", 0,
       "ℹ️ No tests selected: cargo found no tests in the project", "test"},
      {{"pom.xml=<artifactId>a</artifactId>", "src/main/java/A.java"}, "mvn", "Nope",
       "[ERROR] Failed to execute goal: No tests matching pattern \"Nope\" were executed!", 1,
       "ℹ️ No tests selected (filter: Nope)", "-q test -Dtest=Nope"},
      {{"pom.xml", "src/main/java/A.java"}, "mvn", std::nullopt, "[ERROR] Tests run: 2, Failures: 1", 1,
       "❌ Tests failed with exit code 1\n\nLast few lines:\n[ERROR] Tests run: 2, Failures: 1", "-q test"},
      // The project's executable Gradle wrapper runs, not the gradle on PATH.
      {{"build.gradle", "settings.gradle", "src/main/kotlin/A.kt"}, "./gradlew", std::nullopt, "BUILD SUCCESSFUL in 2s",
       0, ok + "BUILD SUCCESSFUL in 2s", "test"},
      {{"CMakeLists.txt=project(e)\nenable_testing()\n", "build/CMakeCache.txt", "build/CTestTestfile.cmake", "a.cpp"},
       "ctest", "parser", "Test project /p/build\nNo tests were found!!!", 0, "ℹ️ No tests selected (filter: parser)",
       "--test-dir ./build --output-on-failure -R parser"},
      {{"CMakeLists.txt", "a.cpp"}, "ctest", std::nullopt, "", 0,
       "❌ Error running tests: this CMake project has no configured build folder", ""},
      {{"App.sln", "Program.cs"}, "dotnet", std::nullopt, "Passed!  - Failed:     0, Passed:     4, Skipped:     0", 0,
       ok + "Passed!  - Failed:     0, Passed:     4, Skipped:     0", "test"},
      {{"Gemfile", "spec/a_spec.rb", "lib/a.rb"}, "bundle", std::nullopt, "3 examples, 0 failures", 0,
       ok + "3 examples, 0 failures", "exec rspec"},
      {{"composer.json={}", "src/A.php"}, "phpunit", std::nullopt, "OK (3 tests, 5 assertions)", 0,
       ok + "OK (3 tests, 5 assertions)", ""},
      {{"Package.swift", "Sources/Kit/a.swift"}, "swift", std::nullopt, "Executed 2 tests, with 0 failures", 0,
       ok + "Executed 2 tests, with 0 failures", "test"},
      // Runners that are not installed.
      {{"Cargo.toml", "src/lib.rs"}, "", std::nullopt, "", 0,
       "❌ Error running tests: cargo is not installed: install Rust's toolchain to run this project's tests", ""},
      {{"pom.xml", "A.java"}, "", std::nullopt, "", 0,
       "❌ Error running tests: mvn is not installed: install Maven (or add the project's Maven wrapper, mvnw)", ""},
      {{"build.gradle.kts", "A.kt"}, "", std::nullopt, "", 0,
       "❌ Error running tests: gradle is not installed: install Gradle (or add the project's Gradle wrapper", ""},
      {{"App.csproj", "Program.cs"}, "", std::nullopt, "", 0,
       "❌ Error running tests: dotnet is not installed: install the .NET SDK to run this project's tests", ""},
      {{"Gemfile", "Rakefile", "lib/a.rb"}, "", std::nullopt, "", 0,
       "❌ Error running tests: bundle is not installed: install Ruby's Bundler", ""},
      {{"composer.json={}"}, "", std::nullopt, "", 0, "❌ Error running tests: phpunit is not installed: install PHPUnit",
       ""},
      {{"Package.swift"}, "", std::nullopt, "", 0,
       "❌ Error running tests: swift is not installed: install the Swift toolchain to run this project's tests", ""},
  };
  for (const auto& c : cases) {
    // Names the case in any failure, since one loop covers every runner.
    SCOPED_TRACE(c.files.front() + " " + c.program + " " + c.target.value_or("(all)"));
    Project p;
    for (const auto& f : c.files) {
      // A file spec is "name" or "name=content"; with no "=", substr(0, npos) keeps the whole name
      // and the file is empty.
      const auto eq = f.find('=');
      write_file(p.root / f.substr(0, eq), eq == std::string::npos ? "" : f.substr(eq + 1));
    }
    FakePath fake({});
    const fs::path ran = p.root / "ran.txt";
    const std::string body = "echo \"$*\" > " + ran.string() + "\nprintf '%s\\n' '" + c.output + "'\nexit " +
                             std::to_string(c.status) + "\n";
    const std::string program = c.program;
    // For a project wrapper, a failing gradle is also put on PATH, so success proves the wrapper
    // ran.
    if (program.starts_with("./")) {
      write_script(p.root / program.substr(2), body);
      write_script(fake.bin / "gradle", "echo 'the gradle on PATH ran'\nexit 3\n");
    } else if (!program.empty()) {
      write_script(fake.bin / program, body);
    }
    const std::string r = run_tests(c.target);
    EXPECT_EQ(r.rfind(c.expected, 0), 0u) << r;
    // An error case must start nothing: no ran.txt at all.
    if (c.expected.starts_with("❌ Error")) {
      EXPECT_FALSE(fs::exists(ran));
    } else {
      // Otherwise the exact arguments are checked, e.g. "test parses" for a cargo name filter and
      // "" for phpunit, which takes none.
      EXPECT_EQ(testing::read_file(ran), c.ran + "\n");
    }
  }
}

// Plain substring test, used to keep the long stats checks readable.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RepoStats, DescribesTheProjectFromItsIndex) {
  Project p;
  write_file(p.root / "go.mod", "module example.com/shop\n\ngo 1.21\n");
  write_file(p.root / "cmd/shop/main.go", "package main\n\nfunc main() {\n\tserve()\n}\n");
  write_file(p.root / "internal/cart/cart.go", "package cart\n\ntype Cart struct{}\n");
  write_file(p.root / "internal/cart/total.go", "package cart\n\nfunc Total() int { return 0 }\n");
  write_file(p.root / "web/app.ts", "export function start(): void {}\n");
  write_file(p.root / "README.md", "# Shop\n\nA shop.\n");
  // The 1 MiB binary is counted in the size (1.0 MB) but is not indexed.
  write_file(p.root / "assets/logo.bin", std::string(1048576, 'x'));  // counted in the size, not indexed
  // The system's own data is neither counted nor sized.
  write_file(p.root / "brivet/scan_cache.json", std::string(3 * 1048576, ' '));
  write_file(p.root / "brivet_self_description.json", std::string(1048576, ' '));

  const std::string r = get_repo_stats();
  EXPECT_EQ(r.rfind("Repository Statistics:\n📁 Location: " + p.root.path().string() +
                        "\n🧭 Project: shop (Go project)\n🔧 Build files: go.mod\n",
                    0),
            0u) << r;
  // Lines as the index counts them (its Go, TypeScript and documentation
  // scanners count the empty piece after a final newline as a line).
  EXPECT_TRUE(has(r, "📄 Files: 5 indexed, 20 lines\n  - Go: 3 files, 14 lines\n")) << r;
  EXPECT_TRUE(has(r, "  - TypeScript: 1 file, 2 lines\n")) << r;
  EXPECT_TRUE(has(r, "  - Documentation: 1 file, 4 lines\n")) << r;
  EXPECT_TRUE(has(r, "💾 Total size: 1.0 MB (without Brivet's own data)")) << r;
  EXPECT_TRUE(has(r, "\n\nComponents (top-level folders):\n- internal/: 2 files, 8 lines\n")) << r;
  EXPECT_TRUE(has(r, "\n- cmd/: 1 file, 6 lines")) << r;
  EXPECT_TRUE(has(r, "\n- (top level): 1 file, 4 lines")) << r;
  for (const char* foreign : {"brivet_core/", "Core Components", "brivet/", "Python", "assets/"}) {
    EXPECT_FALSE(has(r, foreign)) << foreign << " in\n" << r;
  }
  // The same answer again: nothing of the system's own writes changes it.
  EXPECT_EQ(get_repo_stats(), r);

  // A new file is counted at once.
  write_file(p.root / "internal/cart/tax.go", "package cart\n");
  EXPECT_TRUE(has(get_repo_stats(), "📄 Files: 6 indexed, 22 lines\n  - Go: 4 files, 16 lines\n"));
}

TEST(RepoStats, EmptyProjectAndManyFolders) {
  Project p;
  const std::string empty = get_repo_stats();
  // An empty project says so, instead of listing zero counts.
  EXPECT_TRUE(has(empty, "📄 Files: none in the code index")) << empty;
  EXPECT_TRUE(has(empty, "💾 Total size: 0.0 MB")) << empty;
  // No Components section appears when there are no folders to list.
  EXPECT_FALSE(has(empty, "Components")) << empty;

  // Fifteen folders, each with one one-line Python file (Python counts no empty piece after the
  // final newline).
  for (int i = 0; i < 15; ++i) write_file(p.root / fmt::format("m{:02}", i) / "a.py", "x = 1\n");
  const std::string many = get_repo_stats();
  EXPECT_TRUE(has(many, "- m00/: 1 file, 1 lines")) << many;
  // Twelve folders are listed (m00 to m11); the other three are folded into "… and 3 more".
  EXPECT_TRUE(has(many, "- m11/: 1 file, 1 lines\n- … and 3 more")) << many;
  EXPECT_FALSE(has(many, "m12/")) << many;
}

TEST(RepoStats, EntriesLinkedFromOutsideTheProjectAreNotCounted) {
  Project p;
  TempDir elsewhere;
  // The helper creates pkg/real.py, alias.py (a link inside the project) and the FIFO stuck.py, as
  // the assertions below rely on.
  testing::add_unsafe_entries(p.root.path(), elsewhere.path());
  write_file(elsewhere / "big.md", std::string(2 * 1048576, 'x'));
  fs::create_symlink(elsewhere / "big.md", p.root / "big.md");
  // A directory link named like a Python file must not be indexed as one.
  fs::create_directory_symlink(elsewhere.path(), p.root / "linked.py");
  std::string r;
  // The time limit catches a hang, such as blocking on the FIFO.
  testing::finish_within(30, [&] { r = get_repo_stats(); });
  // pkg/real.py and alias.py (a link inside the project); the FIFO stuck.py is not read
  EXPECT_TRUE(has(r, "  - Python: 2 files, 6 lines\n💾 Total size: 0.0 MB")) << r;
  EXPECT_FALSE(has(r, "Documentation")) << r;
  // Opening the FIFO gives the read error instead of blocking.
  testing::finish_within(30, [&] { r = open_file("stuck.py"); });
  EXPECT_EQ(r.rfind("Error reading file: ", 0), 0u) << r;
}

TEST(RegisterCtas, FourActionsInOrderWithArgumentChecks) {
  TempDir dir;
  testing::ScopedCwd cwd(dir.path());
  MiniRAG engine(Json::object());
  register_ctas(engine);
  std::vector<std::string> names;
  for (const auto& [name, _] : engine.ctas) names.push_back(name);
  // Actions are registered in this fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"open_file", "search_symbols", "run_tests", "get_repo_stats"}));
  // test_path is optional, so run_tests can run with no arguments.
  EXPECT_EQ(engine.find_cta("run_tests")->schema["parameters"]["test_path"]["required"], false);
  // A wrong argument name or a missing one throws invalid_argument, and so does any argument given
  // to get_repo_stats.
  EXPECT_THROW(engine.find_cta("open_file")->handler({{"file", "x"}}), std::invalid_argument);
  EXPECT_THROW(engine.find_cta("open_file")->handler(Json::object()), std::invalid_argument);
  EXPECT_THROW(engine.find_cta("get_repo_stats")->handler({{"x", 1}}), std::invalid_argument);
}

}  // namespace
}  // namespace brivet
