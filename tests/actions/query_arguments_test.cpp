// Arguments taken from a question, and the test command chosen for a
// project: the runner per kind of project, targets and test names, and text
// that must never become an option.
#include <gtest/gtest.h>

#include "brivet_core/actions/query_arguments.h"
#include "brivet_core/actions/test_command.h"
#include "brivet_core/index/project_detector.h"
#include "tests/test_support.h"

namespace brivet {
namespace {
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

// The project holds three empty files so that path-like words can be checked against what exists,
// and names_test stands in for the index lookup, accepting only "blueprints" and "url_for".
TEST(QueryArguments, FromTheQuestion) {
  TempDir root;
  write_file(root / "src/app.py", "");
  write_file(root / "docs/index.rst", "");
  write_file(root / "tests/test_basic.py", "");
  // The words the index knows as tests, test files or symbols.
  const NamesTestSubject names_test = [](std::string_view w) { return w == "blueprints" || w == "url_for"; };
  // One row: the action whose arguments are filled, the question, and the exact JSON object
  // args_from_query must return when it starts from an empty argument object.
  struct Case {
    const char* action;
    const char* question;
    Json expected;
  };
  // The rows show the rules. A word after "for" becomes test_path only when names_test accepts it,
  // so "frobnication" yields nothing, and text starting with "--" never becomes an argument.
  // Path-shaped words pass through unchanged even when they leave the project or name a missing
  // file, and a sentence's final period is dropped ("tests/.. please." gives "tests/.."). For
  // search_symbols, the word after "function", "class" or "called" is the symbol.
  const Case cases[] = {
      {"run_tests", "run tests", Json::object()},
      {"run_tests", "run all the unit tests please", Json::object()},
      {"run_tests", "run the tests for blueprints", {{"test_path", "blueprints"}}},
      // Ordinary words select nothing and are passed over.
      {"run_tests", "please do run the tests", Json::object()},
      {"run_tests", "run the tests for frobnication", Json::object()},
      {"run_tests", "kindly run the tests quickly for url_for", {{"test_path", "url_for"}}},
      {"run_tests", "run_tests tests/test_basic.py", {{"test_path", "tests/test_basic.py"}}},
      {"run_tests", "run the tests in tests/", {{"test_path", "tests/"}}},
      {"run_tests", "run tests for --collect-only", Json::object()},
      // Paths are taken wherever they lead, for run_tests to refuse.
      {"run_tests", "run_tests ../..", {{"test_path", "../.."}}},
      {"run_tests", "run the tests in tests/.. please.", {{"test_path", "tests/.."}}},
      {"run_tests", "run the tests in /etc", {{"test_path", "/etc"}}},
      {"run_tests", "run_tests tests/test_missing.py", {{"test_path", "tests/test_missing.py"}}},
      {"search_symbols", "search_symbols url_for", {{"symbol", "url_for"}}},
      {"search_symbols", "find the main function", {{"symbol", "main"}}},
      {"search_symbols", "find class Flask", {{"symbol", "Flask"}}},
      {"search_symbols", "locate the function called parse_args", {{"symbol", "parse_args"}}},
      {"open_file", "open_file src/app.py", {{"path", "src/app.py"}}},
      {"open_file", "show me docs/index.rst.", {{"path", "docs/index.rst"}}},
      {"open_file", "open missing/file.txt", {{"path", "missing/file.txt"}}},
  };
  // Every row starts from an empty object, so any key in the result came from the question; the
  // question is streamed so a failure names its row.
  for (const auto& c : cases) {
    EXPECT_EQ(args_from_query(c.action, Json::object(), c.question, root.path(), names_test), c.expected)
        << c.question;
  }
  // Without an index no word is a test name; paths still are.
  EXPECT_EQ(args_from_query("run_tests", Json::object(), "run the tests for blueprints", root.path()), Json::object());
  EXPECT_EQ(args_from_query("run_tests", Json::object(), "run the tests in tests/", root.path()),
            (Json{{"test_path", "tests/"}}));
  // A default path gives way only to a file that exists; given arguments stay.
  EXPECT_EQ(args_from_query("open_file", {{"path", "README.md"}}, "show me docs/index.rst", root.path()),
            (Json{{"path", "docs/index.rst"}}));
  // "the readme" is ordinary words, not the path of an existing file, so the given default
  // README.md is returned as it came.
  EXPECT_EQ(args_from_query("open_file", {{"path", "README.md"}}, "show me the readme", root.path()),
            (Json{{"path", "README.md"}}));
  EXPECT_EQ(args_from_query("run_tests", {{"test_path", "x"}}, "run the tests for y", root.path()),
            (Json{{"test_path", "x"}}));
  // Paths that leave the project are not named project paths.
  EXPECT_EQ(named_project_path("show me ../../etc/passwd", root.path()), std::nullopt);
  // An absolute path outside the root also gives nullopt here, while args_from_query above still
  // returned "/etc" as a test_path for run_tests to deal with.
  EXPECT_EQ(named_project_path("show me /etc/passwd", root.path()), std::nullopt);
}

// The project holds a Go test file, a Rust integration test and a package.json with a test script,
// because test_command checks a target against files on disk to tell a path from a test name.
TEST(TestCommand, RunnerPerProjectKind) {
  TempDir root;
  write_file(root / "pkg/handler_test.go", "");
  write_file(root / "tests/api.rs", "");
  write_file(root / "package.json", R"({"scripts": {"test": "jest"}})");
  // Sets only the language and the optional test framework; every other ProjectProfile field keeps
  // its default.
  auto profile = [](const char* language, std::optional<std::string> framework = std::nullopt) {
    ProjectProfile p;
    p.language = language;
    p.test_framework = std::move(framework);
    return p;
  };
  struct Case {
    ProjectProfile profile;
    std::optional<std::string> target;
    Strings argv;
  };
  // Go: no target runs ./..., a folder or a file in it becomes its package folder ./pkg, and any
  // other word becomes a -run name filter over every package. npm: extra arguments follow "--"; a
  // path goes as is, while a name becomes -t for Jest and --grep for Mocha. Cargo: a file under
  // tests/ becomes --test with its stem (tests/api.rs gives api), and any other word is a name
  // filter.
  const Case cases[] = {
      {profile("go"), std::nullopt, {"go", "test", "./..."}},
      {profile("go"), "pkg", {"go", "test", "./pkg"}},
      {profile("go"), "pkg/handler_test.go", {"go", "test", "./pkg"}},
      {profile("go"), "TestRouter", {"go", "test", "-run", "TestRouter", "./..."}},
      {profile("typescript", "Jest"), std::nullopt, {"npm", "test", "--silent"}},
      {profile("typescript", "Jest"), "pkg", {"npm", "test", "--silent", "--", "./pkg"}},
      {profile("javascript", "Jest"), "router", {"npm", "test", "--silent", "--", "-t", "router"}},
      {profile("javascript", "Mocha"), "router", {"npm", "test", "--silent", "--", "--grep", "router"}},
      {profile("rust"), std::nullopt, {"cargo", "test"}},
      {profile("rust"), "tests/api.rs", {"cargo", "test", "--test", "api"}},
      {profile("rust"), "parses", {"cargo", "test", "parses"}},
  };
  // error is fresh for each row; the ASSERT stops the test at the first runner that builds no
  // command and prints that runner's error.
  for (const auto& c : cases) {
    std::string error;
    const auto command = test_command(root.path(), c.profile, c.target, error);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->argv, c.argv) << c.profile.language << " " << c.target.value_or("");
  }
  std::string error;
  // "-run=.*" is neither an existing path nor an accepted test name, so no command is built and
  // the option-shaped text never reaches go test.
  EXPECT_FALSE(test_command(root.path(), profile("go"), "-run=.*", error));
  EXPECT_EQ(error, "no test file, directory or test name '-run=.*' in the project");
  // package.json is rewritten with no "test" script: a javascript project then has no command even
  // with no target, and this profile has no test framework.
  write_file(root / "package.json", R"({"scripts": {}})");
  EXPECT_FALSE(test_command(root.path(), profile("javascript"), std::nullopt, error));
  EXPECT_EQ(error, "package.json has no \"test\" script");
}

}  // namespace
}  // namespace brivet
