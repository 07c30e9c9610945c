// The test commands of the build tools' projects (Maven, Gradle, CMake,
// Meson, Make, .NET, RSpec, Rake, PHPUnit, swift, mix, sbt, dart): the
// program and its arguments per project layout and target, the errors for a
// project that cannot run as asked, and how each runner's report of "no
// tests" is told from a pass and a failure.
#include <gtest/gtest.h>

#include "brivet_core/actions/test_command.h"
#include "brivet_core/actions/test_outcome.h"
#include "brivet_core/index/project_detector.h"
#include "tests/test_support.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

// One entry of a row's project tree; executable decides whether the file gets owner execute
// permission, which decides whether a wrapper such as mvnw or gradlew is used.
struct File {
  std::string path;
  std::string content;
  bool executable = false;
};

// One project layout and target. When argv is empty, test_command must fail with an error
// containing the error text; framework and test_framework, when not null, are copied into the
// profile.
struct Case {
  const char* language;
  std::vector<File> files;  // a path ending in "/" is a folder
  std::optional<std::string> target;
  Strings argv;                    // empty when an error is expected
  std::string error = "";          // a part of the error
  const char* framework = nullptr;
  const char* test_framework = nullptr;
};

// Make: the target comes from the text of Makefile or GNUmakefile. "test" wins over "check" when
// both are rules, "check" is used when it is the only one, a "test::" double-colon rule counts,
// and assignments such as "test := 1" do not; make takes no test name. Ruby uses rspec when spec/
// exists and rake otherwise, with "bundle exec" in front only when there is a Gemfile. .NET turns
// a file or a name into a FullyQualifiedName~ filter (tests/UserTests.cs gives UserTests) but
// passes a project folder as a path.
TEST(TestCommand, BuildToolRunnersPerProject) {
  const std::string pom = "pom.xml", gradle_kts = "build.gradle.kts", cmake = "CMakeLists.txt";
  // Maven and Gradle run ./mvnw or ./gradlew only when that file is executable, and otherwise the
  // tool on PATH. A Maven file target becomes -Dtest with its class name (FooTest.java gives
  // FooTest), but a folder is refused. A CMake build folder needs both CMakeCache.txt and
  // CTestTestfile.cmake: build/ with a cache alone loses to cmake-build-debug, the nested
  // out/build/x64 is found, and naming a configured folder ("rel") picks it even when build/ also
  // qualifies.
  const Case cases[] = {
      // Maven and Gradle: the project's executable wrapper first.
      {"java", {{pom, ""}}, std::nullopt, {"mvn", "-q", "test"}},
      {"java", {{pom, ""}, {"mvnw", "#!/bin/sh\n", true}}, std::nullopt, {"./mvnw", "-q", "test"}},
      {"java", {{pom, ""}, {"mvnw", "#!/bin/sh\n", false}}, std::nullopt, {"mvn", "-q", "test"}},
      {"java", {{pom, ""}, {"src/test/java/FooTest.java", ""}}, "src/test/java/FooTest.java",
       {"mvn", "-q", "test", "-Dtest=FooTest"}},
      {"java", {{pom, ""}}, "parsesInput", {"mvn", "-q", "test", "-Dtest=parsesInput"}},
      {"java", {{pom, ""}, {"src/test/", ""}}, "src/test", {}, "Maven cannot run a single test file or folder"},
      {"kotlin", {{gradle_kts, ""}, {"gradlew", "#!/bin/sh\n", true}}, "Router",
       {"./gradlew", "test", "--tests", "Router"}},
      {"kotlin", {{"settings.gradle", ""}, {"gradlew", "#!/bin/sh\n", false}}, std::nullopt, {"gradle", "test"}},
      {"java", {{"src/A.java", ""}}, std::nullopt, {}, "no pom.xml or Gradle build file"},
      // CMake: ctest in a configured build folder that has tests.
      {"cpp", {{cmake, ""}, {"build/CMakeCache.txt", ""}, {"build/CTestTestfile.cmake", ""}}, std::nullopt,
       {"ctest", "--test-dir", "./build", "--output-on-failure"}},
      {"cpp", {{cmake, ""}, {"build/CMakeCache.txt", ""}, {"build/CTestTestfile.cmake", ""}}, "parser",
       {"ctest", "--test-dir", "./build", "--output-on-failure", "-R", "parser"}},
      {"cpp",
       {{cmake, ""}, {"build/CMakeCache.txt", ""}, {"cmake-build-debug/CMakeCache.txt", ""},
        {"cmake-build-debug/CTestTestfile.cmake", ""}},
       std::nullopt,
       {"ctest", "--test-dir", "./cmake-build-debug", "--output-on-failure"}},
      {"cpp", {{cmake, ""}, {"out/build/x64/CMakeCache.txt", ""}, {"out/build/x64/CTestTestfile.cmake", ""}},
       std::nullopt, {"ctest", "--test-dir", "./out/build/x64", "--output-on-failure"}},
      {"cpp",
       {{cmake, ""}, {"build/CMakeCache.txt", ""}, {"build/CTestTestfile.cmake", ""}, {"rel/CMakeCache.txt", ""},
        {"rel/CTestTestfile.cmake", ""}},
       "rel",
       {"ctest", "--test-dir", "./rel", "--output-on-failure"}},
      {"cpp", {{cmake, ""}}, std::nullopt, {}, "no configured build folder: configure and build it first (cmake -S . -B build"},
      {"cpp", {{cmake, ""}, {"build/CMakeCache.txt", ""}}, std::nullopt, {}, "./build has no tests"},
      {"cpp", {{cmake, ""}, {"build/CMakeCache.txt", ""}, {"build/CTestTestfile.cmake", ""}, {"src/a.cpp", ""}},
       "src/a.cpp", {}, "ctest selects tests by name, not by file"},
      // Meson, Make, Autotools.
      {"c", {{"meson.build", ""}, {"builddir/meson-private/", ""}}, "unit", {"meson", "test", "-C", "./builddir", "unit"}},
      {"c", {{"meson.build", ""}}, std::nullopt, {}, "meson setup builddir"},
      {"c", {{"Makefile", "all:\n\tcc x.c\n\ncheck: all\n\t./t\n"}}, std::nullopt, {"make", "check"}},
      {"c", {{"Makefile", "check: test\ntest:\n\t./t\n"}}, std::nullopt, {"make", "test"}},
      {"c", {{"GNUmakefile", "test::\n\t./t\n"}}, std::nullopt, {"make", "test"}},
      {"c", {{"Makefile", "test := 1\ncheck = 2\nall:\n"}}, std::nullopt, {}, "Makefile has no test or check target"},
      {"c", {{"Makefile", "test:\n"}}, "parser", {}, "make test runs the whole suite"},
      {"c", {{"configure.ac", ""}}, std::nullopt, {}, "run ./configure"},
      {"cpp", {{"a.cpp", ""}}, std::nullopt, {}, "no test runner found for this project (language: cpp)"},
      // .NET
      {"csharp", {{"App.sln", ""}}, std::nullopt, {"dotnet", "test"}},
      {"csharp", {{"App.sln", ""}, {"tests/App.Tests/App.Tests.csproj", ""}}, "tests/App.Tests",
       {"dotnet", "test", "./tests/App.Tests"}},
      {"fsharp", {{"App.sln", ""}}, "Parses", {"dotnet", "test", "--filter", "FullyQualifiedName~Parses"}},
      {"csharp", {{"App.sln", ""}, {"tests/UserTests.cs", ""}}, "tests/UserTests.cs",
       {"dotnet", "test", "--filter", "FullyQualifiedName~UserTests"}},
      // Ruby: RSpec where there is a spec/ folder, else Rake.
      {"ruby", {{"Gemfile", ""}, {"spec/a_spec.rb", ""}}, std::nullopt, {"bundle", "exec", "rspec"}},
      {"ruby", {{"Gemfile", ""}, {"spec/a_spec.rb", ""}}, "spec/a_spec.rb", {"bundle", "exec", "rspec", "./spec/a_spec.rb"}},
      {"ruby", {{"spec/a_spec.rb", ""}}, "login", {"rspec", "-e", "login"}},
      {"ruby", {{"Gemfile", ""}, {"Rakefile", ""}, {"test/a_test.rb", ""}}, "login",
       {"bundle", "exec", "rake", "test", "TESTOPTS=--name=/login/"}},
      {"ruby", {{"Rakefile", ""}, {"test/a_test.rb", ""}}, "test/a_test.rb", {"rake", "test", "TEST=./test/a_test.rb"}},
      {"ruby", {{"Gemfile", ""}}, std::nullopt, {}, "no spec/ folder and no Rakefile"},
      // PHP, Swift, Elixir, Scala, Dart.
      {"php", {{"composer.json", "{}"}, {"vendor/bin/phpunit", "#!/bin/sh\n", true}}, "login",
       {"./vendor/bin/phpunit", "--filter", "login"}},
      {"php", {{"composer.json", "{}"}, {"tests/", ""}}, "tests", {"phpunit", "./tests"}},
      {"php", {{"composer.json", "{}"}, {"vendor/bin/pest", "#!/bin/sh\n", true}}, std::nullopt, {"./vendor/bin/pest"},
       "", nullptr, "Pest"},
      {"swift", {{"Package.swift", ""}}, "testParse", {"swift", "test", "--filter", "testParse"}},
      {"swift", {{"Package.swift", ""}, {"Tests/KitTests/a.swift", ""}}, "Tests/KitTests",
       {"swift", "test", "--filter", "KitTests"}},
      {"swift", {{"Package.swift", ""}, {"Sources/", ""}}, "Sources", {}, "swift test cannot run a single test file"},
      {"elixir", {{"mix.exs", ""}, {"test/a_test.exs", ""}}, "test/a_test.exs", {"mix", "test", "./test/a_test.exs"}},
      {"elixir", {{"mix.exs", ""}}, "login", {}, "mix test selects tests by file"},
      {"scala", {{"build.sbt", ""}}, std::nullopt, {"sbt", "test"}},
      {"scala", {{"build.sbt", ""}}, "Calc", {"sbt", "testOnly *Calc*"}},
      {"dart", {{"pubspec.yaml", ""}}, std::nullopt, {"dart", "test"}},
      {"dart", {{"pubspec.yaml", ""}}, "login", {"flutter", "test", "--name", "login"}, "", "Flutter"},
      // Runners that cannot select as asked say so instead of running everything.
      {"rust", {{"Cargo.toml", ""}, {"src/lib.rs", ""}}, "src/lib.rs", {}, "name a test instead"},
      {"javascript", {{"package.json", R"({"scripts": {"test": "node t.js"}})"}}, "router", {},
       "give a test file or folder instead"},
  };
  // Each row gets a fresh temporary project, so no file from one row affects the next.
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.files) {
      // A folder entry such as "src/test/" creates only the directory, which is enough for rows
      // whose target must exist as a folder.
      if (f.path.ends_with("/")) {
        fs::create_directories(root / f.path);
        continue;
      }
      write_file(root / f.path, f.content);
      // Every written file gets explicit permissions, owner_all when executable and read/write
      // otherwise, so the execute bit never depends on the umask.
      fs::permissions(root / f.path, f.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    ProjectProfile profile;
    profile.language = c.language;
    if (c.framework) profile.framework = c.framework;
    if (c.test_framework) profile.test_framework = c.test_framework;
    // The trace tags each failure with the language, the first file and the target, since rows
    // have no names of their own.
    SCOPED_TRACE(std::string(c.language) + " " + c.files.front().path + " " + c.target.value_or("(all)"));
    std::string error;
    const auto command = test_command(root.path(), profile, c.target, error);
    // The message after EXPECT_FALSE is only evaluated when the expectation fails, that is when a
    // command was built, so command->argv is read only when it holds a value. The error is matched
    // as a substring, so a row gives only the telling part, such as "meson setup builddir".
    if (c.argv.empty()) {
      EXPECT_FALSE(command) << ::testing::PrintToString(command->argv);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->argv, c.argv);
    // A built command always carries a non-empty toolchain.
    EXPECT_FALSE(command->toolchain.empty());
    // What narrows the run is named as given.
    if (c.target) {
      // selection must hold the raw target: "src/test/java/FooTest.java" passes although argv
      // holds only "-Dtest=FooTest", and "Calc" passes inside "testOnly *Calc*".
      EXPECT_NE(command->selection.find(*c.target), std::string::npos) << command->selection;
    }
  }
}

// Each runner's own report of a run that found or selected no test, told
// apart from a pass and from a failure.
TEST(TestOutcome, NoTestsPassesAndFailures) {
  using O = TestOutcome;
  // One row: the runner, its exit status, its captured output, and the class test_outcome must
  // return.
  struct Row {
    const char* runner;
    int exit_code;
    const char* output;
    O expected;
  };
  // Exit status alone does not decide. pytest's 5, ctest's 8, npm's 1 and dart's 79 with a "no
  // tests" report are none_found. In the cargo rows, output whose "test result" lines all report 0
  // passed and 0 ignored is none_found, but one line with 2 passed, or with 1 ignored, makes it
  // passed. In the go rows, lines of only "[no tests to run]" or "[no test files]" are none_found,
  // while one package with a plain ok makes it passed. make with status 0 and no output is passed.
  const Row rows[] = {
      {"pytest", 5, "collected 0 items", O::none_found},
      {"pytest", 1, "1 failed", O::failed},
      {"cargo", 0,
       "running 0 tests\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out; finished in 0.00s\n"
       "   Doc-tests x\nrunning 0 tests\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out",
       O::none_found},
      {"cargo", 0,
       "test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out\n"
       "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out",
       O::passed},
      {"cargo", 0, "test result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out", O::passed},
      {"cargo", 101, "test result: FAILED. 0 passed; 1 failed; 0 ignored", O::failed},
      {"go", 0, "testing: warning: no tests to run\nok  \tex.com/m\t0.01s [no tests to run]\n?   \tex.com/m/x\t[no test files]",
       O::none_found},
      {"go", 0, "?   \tex.com/m\t[no test files]\n", O::none_found},
      {"go", 0, "ok  \tex.com/m\t0.01s [no tests to run]\nok  \tex.com/m/y\t0.02s\n", O::passed},
      {"go", 1, "--- FAIL: TestX\nFAIL\tex.com/m\t0.01s", O::failed},
      {"maven", 1,
       "[ERROR] Failed to execute goal org.apache.maven.plugins:maven-surefire-plugin:3.2.2:test (default-test) on "
       "project x: No tests matching pattern \"Nope\" were executed! (Set -Dsurefire.failIfNoSpecifiedTests=false)",
       O::none_found},
      {"maven", 1, "[ERROR] Tests run: 3, Failures: 1, Errors: 0, Skipped: 0", O::failed},
      {"gradle", 1, "Execution failed for task ':test'.\n> No tests found for given includes: [Nope](--tests filter)",
       O::none_found},
      {"ctest", 0, "Test project /p/build\nNo tests were found!!!", O::none_found},
      {"ctest", 8, "No tests were found!!!", O::none_found},
      {"ctest", 8, "67% tests passed, 1 tests failed out of 3", O::failed},
      {"dotnet", 0, "No test matches the given testcase filter `FullyQualifiedName~X` in /p/bin/T.dll", O::none_found},
      {"rspec", 0, "Run options: include {:full_description=>/x/}\nAll examples were filtered out\n\n0 examples, 0 failures",
       O::none_found},
      {"rspec", 0, "10 examples, 0 failures", O::passed},
      {"rake", 0, "0 runs, 0 assertions, 0 failures, 0 errors, 0 skips", O::none_found},
      {"rake", 0, "10 runs, 20 assertions, 0 failures, 0 errors, 0 skips", O::passed},
      {"phpunit", 0, "No tests executed!", O::none_found},
      {"swift", 0, "error: No matching test cases were run", O::none_found},
      {"mix", 0, "0 tests, 0 failures, 3 excluded", O::none_found},
      {"dart", 79, "No tests ran.\nNo tests match regular expression \"x\".", O::none_found},
      {"npm", 1, "No tests found, exiting with code 1", O::none_found},
      {"make", 0, "", O::passed},
      {"make", 2, "make: *** [Makefile:3: test] Error 1", O::failed},
  };
  // Runner and output are printed on failure, since several rows share a runner.
  for (const auto& r : rows) {
    EXPECT_EQ(test_outcome(r.runner, r.exit_code, r.output), r.expected) << r.runner << " " << r.output;
  }
  // runner_label gives the name shown for a runner: "go" reads as "go test", while "cargo" stays
  // as it is.
  EXPECT_EQ(runner_label("go"), "go test");
  EXPECT_EQ(runner_label("cargo"), "cargo");
}

}  // namespace
}  // namespace brivet
