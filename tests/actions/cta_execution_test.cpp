// Running a routing decision's action: argument extraction from the
// question, repair of malformed action names, formatting and file references.
#include <gtest/gtest.h>

#include "brivet_core/actions/cta_execution.h"
#include "tests/test_support.h"
#include "util/log.h"

namespace brivet {
namespace {
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each row pairs a question and an action name with the exact argument object _extract_cta_params
// must return. Actions that take no arguments, and names it does not know, get an empty object
// rather than an error. The query is streamed into the failure message so a failing row names
// itself.
TEST(ExtractParams, FromTheQuestion) {
  const struct {
    const char* query;
    const char* cta;
    Json expected;
  } cases[] = {
      {"find functions that handle authentication", "search_symbols", {{"symbol", "authentication"}}},
      {"where is the login handler?", "search_symbols", {{"symbol", "login"}}},
      {"Find the class TokenUsageTracker", "search_symbols", {{"symbol", "tokenusagetracker"}}},
      {"show classes", "search_symbols", {{"symbol", "classe"}}},
      {"what does it do?", "search_symbols", {{"symbol", "main"}}},
      {"where are the user settings", "search_symbols", {{"symbol", "user"}}},
      {"open src/main.ts", "open_file", {{"path", "main.ts"}}},
      {"open my-file.ts", "open_file", {{"path", "file.ts"}}},
      {"read app.tsx", "open_file", {{"path", "README.md"}}},
      {"open Main.CPP", "open_file", {{"path", "Main.CPP"}}},
      {"show me the readme.md please", "open_file", {{"path", "readme.md"}}},
      {"open package.json", "open_file", {{"path", "package.json"}}},
      {"run tests/unit/test_api.ts", "run_tests", {{"test_path", "tests/unit/test_api.ts"}}},
      {"run tests/test_v2.ts", "run_tests", {{"test_path", "tests/test_v"}}},
      {"run contests/x", "run_tests", {{"test_path", "tests/x"}}},
      {"run the tests", "run_tests", Json::object()},
      {"give me repo stats", "get_repo_stats", Json::object()},
      {"anything", "unknown_action", Json::object()},
  };
  // Rows run independently, so one mismatch does not hide the rest.
  for (const auto& c : cases) EXPECT_EQ(_extract_cta_params(c.query, c.cta), c.expected) << c.query;
}

TEST(FormatResult, CutsAtTwoThousandCharacters) {
  // 1999 ASCII characters plus "é" and "y" make 2001 characters but 2002 bytes. The cut keeps "é"
  // whole after the first 2000 characters and reports the one character left, so the limit counts
  // characters, not bytes.
  const std::string raw = std::string(1999, 'x') + "éy";  // 2001 characters
  const Json r = _format_cta_result("run_tests", raw, "q");
  EXPECT_EQ(r["response"], std::string(1999, 'x') + "é\n\n[1 more characters truncated...]");
  // The limit is inclusive: exactly 2000 characters come back unchanged, with no truncation note.
  EXPECT_EQ(_format_cta_result("run_tests", std::string(2000, 'x'), "q")["response"], std::string(2000, 'x'));
  // Empty action output is not wrapped as a response; it yields the shared empty result, the same
  // value used when nothing runs.
  EXPECT_EQ(_format_cta_result("open_file", "", "q"), empty_action_result());
}

TEST(FormatResult, ReferencesAndFollowUps) {
  // Six "path:line:" lines plus one without a colon: only five references come back, so references
  // are capped at five.
  const std::string grep_out = "Found 7 matches for 'x':\n"
                               "a.py:1:x = 1\nb.py:22:def x():\nc.py:3:x\nd.py:4:x\ne.py:5:x\nf.py:6:x\nno colon line";
  const Json search = _format_cta_result("search_symbols", grep_out, "q");
  ASSERT_EQ(search["context_files"].size(), 5u);
  // The path and line number are taken from the text before the first two colons, and the reason
  // is fixed per action.
  EXPECT_EQ(search["context_files"][1], (Json{{"path", "b.py"}, {"lines", {22}}, {"reason", "Contains symbol"}}));
  // The follow-up suggestion names the first referenced file.
  EXPECT_EQ(search["suggested_next_query"], "To see full file: 'show me a.py'");

  // Index-style output ("• name() [type] in path:line") is not parsed into references, and no
  // follow-up is offered for it.
  const Json from_index = _format_cta_result("search_symbols", "Found 1 matches for 'x':\n\n• x() [function] in a.py:3", "q");
  EXPECT_TRUE(from_index["context_files"].empty());
  EXPECT_TRUE(from_index["suggested_next_query"].is_null());

  // The path after "File: " is kept without its trailing spaces, with an empty line list.
  const Json opened = _format_cta_result("open_file", "File: /p/README.md  \n\nContent:\nhi", "q");
  EXPECT_EQ(opened["context_files"], Json::array({{{"path", "/p/README.md"}, {"lines", Json::array()}, {"reason", "Requested file"}}}));
  EXPECT_EQ(opened["suggested_next_query"], "To search within this file: 'find X in this file'");

  // Repository stats always point at README.md as documentation, whatever the output text says.
  const Json stats = _format_cta_result("get_repo_stats", "Repository Statistics:\n📁 Location: /p\n", "q");
  EXPECT_EQ(stats["context_files"][0]["path"], "README.md");
  EXPECT_EQ(stats["context_files"][0]["reason"], "Project documentation");
  EXPECT_EQ(stats["suggested_next_query"], "To search for specific functions: 'find functions that handle X'");
  // Test runs get no follow-up suggestion.
  EXPECT_TRUE(_format_cta_result("run_tests", "1 passed", "q")["suggested_next_query"].is_null());
}

// Members are initialised in declaration order, so env and cwd see the temporary root already
// built. On destruction the cwd and variable are restored before the directory is removed.
struct Project {
  TempDir root;
  ScopedEnv env{"BRIVET_PROJECT_ROOT", root.path().string()};
  testing::ScopedCwd cwd{root.path()};
};

// Builds the routing-decision shape the executor reads; confidence and reason are fixed because
// only service and suggested_cta steer execution here.
Json decision(const Json& cta, const char* service = "CTA_DIRECT") {
  return {{"service", service}, {"confidence", 0.9}, {"reason", "r"}, {"suggested_cta", cta}};
}

TEST(AutoExecute, RepairsAndRunsTheFirstAction) {
  Project p;
  write_file(p.root / "README.md", "# Hello\n");
  log::configure();
  log::begin_capture();
  // The malformed name "null, open_file" is repaired to open_file, and the path README.md is
  // pulled from the question.
  const Json opened = _auto_execute_suggested_cta(decision("null, open_file"), "show me the README.md");
  const std::string out = log::end_capture();
  // The path is shown as given (relative), because the file lies inside the project root.
  EXPECT_EQ(opened["response"], "File: README.md\n\nContent:\n# Hello\n");
  EXPECT_EQ(opened["context_files"], Json::array({{{"path", "README.md"}, {"lines", Json::array()},
                                                  {"reason", "Requested file"}}}));
  // Log lines are matched verbatim, so changing their wording breaks this test.
  EXPECT_NE(out.find("✅ FIX #2: Parsed malformed CTA 'null, open_file' → 'open_file'"), std::string::npos) << out;
  EXPECT_NE(out.find("Auto-executing open_file with params: {\"path\": \"README.md\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("✅ Auto-executed open_file successfully"), std::string::npos) << out;

  // A "|"-separated list under SMART_CONTEXT also auto-executes, running only its first name.
  const Json stats = _auto_execute_suggested_cta(decision("get_repo_stats|open_file", "SMART_CONTEXT"), "stats");
  // rfind(prefix, 0) == 0 is the prefix check used throughout these tests.
  EXPECT_EQ(stats["response"].get<std::string>().rfind("Repository Statistics:", 0), 0u);
}

TEST(AutoExecute, NothingRunsForTheseDecisions) {
  Project p;
  log::configure();
  // Cases: separators only, a wrong-case name, a non-executing service, JSON null, an empty
  // string, the text "null", and a missing suggested_cta.
  for (const Json& d : {decision(",|"), decision("OPEN_FILE"), decision("open_file", "EXTERNAL_ESCALATION"),
                        decision(nullptr), decision(""), decision("null"), Json{{"service", "CTA_DIRECT"}}}) {
    EXPECT_EQ(_auto_execute_suggested_cta(d, "show me the README"), empty_action_result()) << d;
  }
  log::begin_capture();
  // A name made only of separators is logged as malformed before the empty result is returned.
  _auto_execute_suggested_cta(decision(",|"), "q");
  EXPECT_NE(log::end_capture().find("No valid CTA found in malformed: ,|"), std::string::npos);
  // A non-string suggested_cta is not treated as "nothing to do"; it throws.
  EXPECT_THROW(_auto_execute_suggested_cta(decision(Json::array({"open_file"})), "q"), std::runtime_error);
}

}  // namespace
}  // namespace brivet
