// The MCP server: the protocol in-process (version negotiation, JSON-RPC
// errors, batches, notifications, unknown tools) and the stdio program on
// framing a client library never sends (malformed and oversized lines,
// cancellation of an unknown call), which must leave it serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "brivet_core/server/mcp_server.h"
#include "tests/test_support.h"
#include "util/json_io.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

Json request(int id, const std::string& method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

int error_code(const Json& response) { return response.at("error").at("code").get<int>(); }

TEST(McpProtocol, InitializeNegotiatesTheVersion) {
  McpServer server;
  for (const auto& [asked, answered] : std::vector<std::pair<std::string, std::string>>{
           {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}}) {
    const Json r = server.handle(request(1, "initialize", {{"protocolVersion", asked}, {"capabilities", Json::object()}}));
    EXPECT_EQ(r["result"]["protocolVersion"], answered) << asked;
    EXPECT_EQ(r["result"]["serverInfo"]["name"], "brivet");
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  }
  EXPECT_EQ(server.handle(request(2, "ping")), (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
}

TEST(McpProtocol, ToolsAreListedWithSchemas) {
  const Json tools = McpServer().handle(request(1, "tools/list"))["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_FALSE(t["description"].get<std::string>().empty());
    EXPECT_TRUE(t["annotations"].contains("readOnlyHint"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"brivet_describe", "brivet_query", "brivet_metrics",
                                             "brivet_search_symbols", "brivet_smart_context"}));
  EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::array({"instruction"}));
  EXPECT_EQ(tools[1]["annotations"]["readOnlyHint"], false);
}

TEST(McpProtocol, ErrorsBatchesAndNotifications) {
  McpServer server;
  struct Case {
    std::string text;
    int code;  // 0: no response
  };
  const Case cases[] = {
      {"{not json", -32700},
      {"[]", -32600},
      {"42", -32600},
      {R"({"jsonrpc": "1.0", "id": 1, "method": "ping"})", -32600},
      {R"({"jsonrpc": "2.0", "id": {"a": 1}, "method": "ping"})", -32600},
      {R"({"jsonrpc": "2.0", "id": 1, "method": 7})", -32600},
      {R"({"jsonrpc": "2.0", "id": 1, "method": "resources/list"})", -32601},
      {R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {}})", -32602},
      {R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "brivet_nothing"}})", -32602},
      {R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": "x"})", -32602},
      {R"({"jsonrpc": "2.0", "method": "tools/list"})", 0},  // no id: a notification
      {R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", 0},
      {R"({"jsonrpc": "2.0", "id": 9, "result": {}})", 0},  // a response from the client
  };
  for (const auto& c : cases) {
    const Json r = server.handle_text(c.text);
    if (c.code == 0) {
      EXPECT_TRUE(r.is_null()) << c.text << " -> " << r;
    } else {
      EXPECT_EQ(error_code(r), c.code) << c.text << " -> " << r;
    }
  }
  const Json batch = server.handle_text(
      R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}, {"jsonrpc": "2.0", "method": "notifications/initialized"}, 5])");
  ASSERT_TRUE(batch.is_array());
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], 1);
  EXPECT_EQ(error_code(batch[1]), -32600);
  // A call whose caller cancelled it gets no response.
  EXPECT_TRUE(server.handle(request(3, "ping"), {}, [] { return true; }).is_null());
}

// Runs build/brivet-mcp in `project` with `input` on standard input; returns
// its standard output lines.
std::vector<std::string> run_mcp(const fs::path& project, const std::string& input, const fs::path& home) {
  TempDir io;
  write_file(io / "in", input);
  const fs::path out = io / "out", err = io / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open((io / "in").c_str(), O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(project.c_str()) != 0) ::_exit(126);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("OPENROUTER_API_KEY");
    ::setenv("OPENROUTER_BASE_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("BRIVET_PROJECT_ROOT");
    const std::string program = BRIVET_BINARY_DIR "/brivet-mcp";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::read_file(err);
  std::vector<std::string> lines;
  std::istringstream in(testing::read_file(out));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(McpStdio, HostileFramingLeavesTheServerServing) {
  TempDir project, home;
  write_file(project / "app.py", "def handle_request(x):\n    \"\"\"Handles one request.\"\"\"\n    return x\n");
  std::string input;
  input += request(1, "initialize", {{"protocolVersion", "2025-06-18"}}).dump() + "\n";
  input += std::string(9 * 1024 * 1024, 'x') + "\n";  // over the line limit
  input += "\n   \n";                                    // blank lines are skipped
  input += R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 404}})" "\n";
  input += "{broken\n";
  input += std::string(100000, '[') + std::string(100000, ']') + "\n";  // nested past the limit
  input += request(2, "tools/call", {{"name", "brivet_search_symbols"}, {"arguments", {{"symbol", "handle_request"}}}}).dump() + "\n";
  input += request(3, "tools/call", {{"name", "brivet_query"}, {"arguments", {{"instruction", 5}}}}).dump() + "\n";
  input += request(4, "ping").dump();  // the last line has no line end
  const auto lines = run_mcp(project.path(), input, home.path());

  std::map<int, Json> by_id;
  int parse_errors = 0;
  for (const auto& line : lines) {
    const Json m = parse_json(line);  // every line of output is one JSON message
    if (m.contains("id") && m["id"].is_number()) by_id[m["id"].get<int>()] = m;
    if (m.contains("error") && m["id"].is_null()) {
      EXPECT_EQ(m["error"]["code"], -32700);
      ++parse_errors;
    }
  }
  EXPECT_EQ(parse_errors, 3);
  EXPECT_EQ(by_id[1]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_NE(by_id[2]["result"]["content"][0]["text"].get<std::string>().find("handle_request() [function] in app.py:1"),
            std::string::npos) << by_id[2];
  EXPECT_EQ(by_id[3]["result"]["isError"], true);
  EXPECT_EQ(by_id[3]["result"]["content"][0]["text"],
            "Invalid arguments for brivet_query: argument 'instruction' must be of type string");
  EXPECT_EQ(by_id[4]["result"], Json::object());
}

}  // namespace
}  // namespace brivet
