// Definition, search and callers questions on a Rust, a Java and a C++
// project, asked as a user or an agent would: of the server, the command
// line and the MCP program, each a real binary on a temporary project with
// a temporary HOME and no model.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/http_test_client.h"
#include "tests/test_support.h"
#include "util/json_io.h"
#include "util/process.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TempDir;
using testing::write_file;

// Plain substring test; an empty `part` always counts as found, since `find("")` returns 0.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets its own fixture, so `project` and `home` are fresh temporary directories written
// by `SetUp` for every test.
class EveryLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip from `SetUp` also skips the test body, so no test runs without ctags.
    if (!find_program("ctags")) GTEST_SKIP() << "Universal Ctags (ctags) is not installed here";
    write_file(project / "Cargo.toml", "[package]\nname = \"plates\"\nversion = \"0.1.0\"\n");
    write_file(project / "src/lib.rs",
               "/// A stack of plates.\n"
               "pub struct Stack {\n"
               "    items: Vec<i32>,\n"
               "}\n"
               "\n"
               "impl Stack {\n"
               "    /// Pushes a plate onto the stack.\n"
               "    pub fn push_plate(&mut self, v: i32) {\n"
               "        self.items.push(v);\n"
               "    }\n"
               "}\n"
               "\n"
               "pub fn fill(stack: &mut Stack) {\n"
               "    // push_plate(3) in a comment is no call\n"
               "    stack.push_plate(1);\n"
               "    stack.push_plate(2);\n"
               "}\n");
    write_file(project / "java/demo/Ledger.java",
               "package demo;\n"
               "\n"
               "/** Keeps the ledger of the bank's accounts. */\n"
               "public class Ledger {\n"
               "    /** Records a deposit into an account. */\n"
               "    public void recordDeposit(String account, long cents) {\n"
               "    }\n"
               "}\n"
               "\n"
               "class Teller {\n"
               "    void serve(Ledger ledger) {\n"
               "        ledger.recordDeposit(\"savings\", 5);\n"
               "        String text = \"recordDeposit(\";\n"
               "    }\n"
               "}\n");
    // The doc comment's words are what the `/api/search` query in the server test looks for,
    // expecting this file first.
    write_file(project / "cpp/wheel.hpp",
               "namespace garage {\n"
               "/// Turns the wheel by an angle in degrees.\n"
               "class Wheel {\n"
               " public:\n"
               "  void rotate_by(double degrees);\n"
               "};\n"
               "}  // namespace garage\n");
    write_file(project / "cpp/car.cpp",
               "#include \"wheel.hpp\"\n"
               "\n"
               "void drive(garage::Wheel& wheel) {\n"
               "  wheel.rotate_by(90.0);  /* rotate_by(1) */\n"
               "}\n");
  }

  // The API key and project root are set empty, and the model and hub endpoints point at the
  // loopback address, so no request leaves the machine and no model is found.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path().string()}, {"OPENROUTER_API_KEY", ""}, {"BRIVET_PROJECT_ROOT", ""},
            {"OPENROUTER_BASE_URL", "http://127.0.0.1:9"}, {"HF_ENDPOINT", "http://127.0.0.1:9"}};
  }

  // The command line's standard output and error, after it ends.
  std::string cli(const std::vector<std::string>& args) {
    // Runs in the project directory; `EXPECT_EQ` does not stop the test, so the output is still
    // returned for the callers' checks.
    ChildProcess run(BRIVET_BINARY_DIR "/brivet", args, env(), project.path());
    EXPECT_EQ(run.wait(), 0) << run.output();
    return run.output();
  }

  TempDir project, home;
};

TEST_F(EveryLanguage, TheServerAnswersDefinitionsSearchesAndCallers) {
  testing::ServerProcess server(project.path(), env());
  const int port = server.port();
  // Every string in `parts` must appear in the reply's text and none in `absent`, for example
  // `src/lib.rs:14:`, the commented-out call.
  struct Case {
    std::string question;
    std::vector<std::string> parts;  // in the reply's text
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"where is the struct Stack defined", {"src/lib.rs", "Stack"}, {}},
      {"where is the class Ledger defined", {"java/demo/Ledger.java"}, {}},
      {"who calls push_plate", {"2 calls of push_plate", "src/lib.rs:15:", "src/lib.rs:16:"}, {"src/lib.rs:14:"}},
      {"who calls recordDeposit", {"1 call of recordDeposit", "java/demo/Ledger.java:12:"}, {"Ledger.java:13:"}},
      {"who calls rotate_by", {"1 call of rotate_by", "cpp/car.cpp:4:"}, {}},
  };
  for (const Case& c : cases) {
    // Tags every failure inside this loop pass with the question that caused it.
    SCOPED_TRACE(c.question);
    const auto r = testing::query(port, c.question);
    ASSERT_EQ(r.status, 200) << r.body;
    // A reply without `response` yields an empty string, so the checks fail instead of throwing.
    const std::string text = r.body.value("response", "");
    for (const auto& part : c.parts) EXPECT_TRUE(has(text, part)) << text;
    for (const auto& part : c.absent) EXPECT_FALSE(has(text, part)) << text;
  }
  // The query is the wheel header's doc comment, URL-encoded with `%20` for spaces, limited to
  // three results.
  const auto hits = testing::request(port, "GET", "/api/search?q=turns%20the%20wheel%20by%20an%20angle&limit=3");
  ASSERT_EQ(hits.status, 200) << hits.body;
  ASSERT_FALSE(hits.body["results"].empty()) << hits.body;
  EXPECT_EQ(hits.body["results"][0]["path"], "cpp/wheel.hpp") << hits.body;
}

TEST_F(EveryLanguage, TheCommandLineAndTheMcpToolsAnswerToo) {
  // Each word is its own argument, as a shell would split them.
  std::string out = cli({"search", "records", "a", "deposit", "into", "an", "account"});
  EXPECT_TRUE(has(out, "java/demo/Ledger.java")) << out;
  out = cli({"refs", "rotate_by"});
  EXPECT_TRUE(has(out, "cpp/car.cpp:4")) << out;
  out = cli({"query", "where", "is", "the", "struct", "Stack", "defined"});
  EXPECT_TRUE(has(out, "src/lib.rs")) << out;

  // Builds one newline-terminated JSON-RPC `tools/call` line; the program reads its input line by
  // line.
  auto call = [](int id, const std::string& tool, Json args) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", std::move(args)}}}}
               .dump() +
           "\n";
  };
  // All three calls go in as the program's standard input; `wait` returns once that input is used
  // up and the program ends.
  ChildProcess mcp(BRIVET_BINARY_DIR "/brivet-mcp", {}, env(), project.path(),
                   call(1, "brivet_search", {{"query", "pushes a plate onto the stack"}}) +
                       call(2, "brivet_references", {{"symbol", "push_plate"}}) +
                       call(3, "brivet_search", {{"query", "ledger of the bank accounts"}}));
  ASSERT_EQ(mcp.wait(), 0) << mcp.output();
  std::map<int, std::string> texts;
  std::istringstream lines(mcp.output());
  for (std::string line; std::getline(lines, line);) {
    // Only lines starting with `{"` are parsed, so log text in the same output is never passed to
    // `parse_json`.
    if (!line.starts_with("{\"")) continue;  // the log shares the output
    const Json reply = parse_json(line);
    // Keyed by id, so the checks do not depend on the order replies are written.
    if (reply.contains("id") && reply.contains("result")) {
      texts[reply["id"].get<int>()] = reply["result"]["content"][0].value("text", "");
    }
  }
  EXPECT_TRUE(has(texts[1], "src/lib.rs")) << texts[1];
  EXPECT_TRUE(has(texts[2], "src/lib.rs:15")) << texts[2];
  EXPECT_FALSE(has(texts[2], "src/lib.rs:14")) << texts[2];
  EXPECT_TRUE(has(texts[3], "java/demo/Ledger.java")) << texts[3];
}

}  // namespace
}  // namespace brivet
