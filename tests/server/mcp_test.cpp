// The MCP server: the protocol in-process (version negotiation, JSON-RPC
// errors, batches and their limits, notifications, unknown tools), the
// pool of call workers, the stdio program on framing a client library never
// sends (malformed and oversized lines, cancellation of an unknown call,
// replies left unread), which must leave it serving, and POST /mcp of the
// real server on oversized batches.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "brivet_core/server/mcp_call_pool.h"
#include "brivet_core/server/mcp_server.h"
#include "tests/http_test_client.h"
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
                                             "brivet_search_symbols", "brivet_smart_context", "brivet_search",
                                             "brivet_references", "brivet_read", "brivet_outline"}));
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

TEST(McpProtocol, BatchLimits) {
  McpServer server;
  auto pings = [](std::size_t n, const std::string& id_text) {
    Json batch = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(Json{{"jsonrpc", "2.0"}, {"id", id_text + std::to_string(i)}, {"method", "ping"}});
    }
    return batch;
  };
  // The most messages a batch may hold are all answered.
  const Json full = server.handle(pings(kMcpMaxBatchMessages, "p"));
  ASSERT_TRUE(full.is_array());
  EXPECT_EQ(full.size(), kMcpMaxBatchMessages);

  // One more is refused whole, before anything runs.
  Json over = pings(kMcpMaxBatchMessages, "p");
  over.push_back(request(7, "tools/call", {{"name", "brivet_nothing"}}));
  const Json refused = server.handle(over);
  ASSERT_TRUE(refused.is_object()) << refused.dump().substr(0, 300);
  EXPECT_EQ(error_code(refused), -32600);
  EXPECT_TRUE(refused["id"].is_null());
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("at most 100 messages, this one 101"),
            std::string::npos) << refused;

  // Ids of 12,000 letters "é" come back escaped, three times their size:
  // 100 of them (2.4 MB asked) would make a 7 MB reply.
  std::string letters;
  for (int i = 0; i < 12000; ++i) letters += "\xc3\xa9";
  const Json big = server.handle(pings(kMcpMaxBatchMessages, letters));
  ASSERT_TRUE(big.is_object()) << big.dump().size();
  EXPECT_EQ(error_code(big), -32603);
  EXPECT_LT(big.dump().size(), 1000u);
  EXPECT_NE(big["error"]["message"].get<std::string>().find("send fewer calls per batch"), std::string::npos) << big;
}

// A pool whose jobs wait at a gate the test opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int started = 0, finished = 0;
  McpCallPool::Job job() {
    return [this] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      ++finished;
    };
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(McpCallPool, WorkersAndWaitingCallsAreBounded) {
  Gate gate;
  {
    McpCallPool pool(2, 3);
    EXPECT_TRUE(pool.submit(gate.job()));
    EXPECT_TRUE(pool.submit(gate.job()));
    gate.wait_started(2);  // both workers are busy
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit(gate.job())) << i;
    EXPECT_FALSE(pool.submit(gate.job()));  // three wait already
    EXPECT_FALSE(pool.submit(gate.job()));
    EXPECT_EQ(pool.worker_count(), 2u);
    gate.release();
  }  // the waiting calls run before the pool ends
  EXPECT_EQ(gate.finished, 5);
}

TEST(McpCallPool, ThreadsTheSystemRefusesAreDoneWithout) {
  const std::thread::id caller = std::this_thread::get_id();
  struct Case {
    int threads_granted;
    std::size_t workers;  // expected
    bool on_caller;       // calls run on the submitting thread
  };
  for (const Case c : {Case{0, 0, true}, Case{1, 1, false}}) {
    int granted = 0;
    McpCallPool::ThreadStarter start = [&](std::function<void()> body) {
      if (granted++ >= c.threads_granted) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    };
    std::mutex mutex;
    std::vector<std::thread::id> ran_on;
    {
      McpCallPool pool(4, 8, start);
      for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(pool.submit([&] {
          std::lock_guard lock(mutex);
          ran_on.push_back(std::this_thread::get_id());
        }));
      }
      EXPECT_EQ(pool.worker_count(), c.workers);
    }
    ASSERT_EQ(ran_on.size(), 6u) << c.threads_granted;
    for (const auto& id : ran_on) EXPECT_EQ(id == caller, c.on_caller) << c.threads_granted;
  }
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

// Input that ends at once: the index built at start-up is written out
// whole before the program ends, not cut off with a temporary file left.
TEST(McpStdio, StartUpIndexIsWrittenBeforeExit) {
  TempDir project, home;
  for (int i = 0; i < 200; ++i) {
    write_file(project / fmt::format("pkg/module_{}.py", i),
               fmt::format("def helper_{}(x):\n    \"\"\"Helps.\"\"\"\n    return x\n", i));
  }
  const auto lines = run_mcp(project.path(), request(1, "ping").dump() + "\n", home.path());
  ASSERT_EQ(lines.size(), 1u);
  const Json index = read_json_file(project / "brivet/index.json");
  EXPECT_NE(dump_json_line(index).find("helper_199"), std::string::npos);
  for (const auto& e : fs::directory_iterator(project / "brivet")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// A number of /proc/<pid>/status ("Threads", "VmHWM" in kB); -1 when the
// process is gone.
long proc_status(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Appends what is ready on `fd` to `out`; false at its end.
bool read_some(int fd, std::string& out) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  return n > 0 || (n < 0 && errno == EINTR);
}

// build/brivet-mcp in `project` with `input` on standard input, its output
// and log on pipes that the test reads when it chooses; killed if the test
// ends first.
class McpUnderTest {
 public:
  McpUnderTest(const fs::path& project, const std::string& input, const fs::path& home) {
    write_file(io_ / "in", input);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);  // a few replies fill it
    pid_ = ::fork();
    if (pid_ == 0) {
      const int i = ::open((io_ / "in").c_str(), O_RDONLY);
      ::dup2(i, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(project.c_str()) != 0) ::_exit(126);
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("OPENROUTER_API_KEY");
      ::setenv("OPENROUTER_BASE_URL", "http://127.0.0.1:9", 1);
      ::unsetenv("BRIVET_PROJECT_ROOT");
      const std::string program = BRIVET_BINARY_DIR "/brivet-mcp";
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~McpUnderTest() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads the log, leaving standard output unread, until it shows `text`;
  // `watch` runs after every read and stops the wait by returning false.
  bool wait_for_log(const std::string& text, const std::function<bool()>& watch = [] { return true; }) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);  // a hung server
    while (log.find(text) == std::string::npos) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && !read_some(err_, log)) return false;  // it ended
      if (!watch() || std::chrono::steady_clock::now() > give_up) return false;
    }
    return true;
  }

  // Reads everything until the program ends; returns its exit status.
  int finish(const std::function<void()>& watch = [] {}) {
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      pollfd p[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[0].revents) out_open = read_some(out_, replies);
      if (p[1].revents) err_open = read_some(err_, log);
      watch();
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // The replies by id (each id's replies in order).
  std::map<int, std::vector<Json>> replies_by_id() const {
    std::map<int, std::vector<Json>> by_id;
    std::istringstream lines(replies);
    for (std::string line; std::getline(lines, line);) {
      const Json m = parse_json(line);
      by_id[m.at("id").get<int>()].push_back(m);
    }
    return by_id;
  }

  pid_t pid() const { return pid_; }
  std::string log, replies;

 private:
  TempDir io_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// A client sends a thousand tool calls and reads none of the replies: the
// server keeps to its worker threads and queue, refuses the calls beyond
// them as busy, and once its output is read answers every call once.
TEST(McpStdio, UnreadRepliesHoldCallsBackNotThreads) {
  TempDir project, home;
  write_file(project / "app.py", "def handle_request(x):\n    return x\n");
  constexpr int kCalls = 1000;
  // Main thread, index warm-up, 4 call workers, the index watcher and
  // writer: a thread per call would be hundreds.
  constexpr long kMostThreads = 16;
  std::string input = request(1, "initialize", {{"protocolVersion", "2025-06-18"}}).dump() + "\n";
  for (int id = 2; id < kCalls + 2; ++id) {
    input += request(id, "tools/call", {{"name", "brivet_metrics"}, {"arguments", Json::object()}}).dump() + "\n";
  }
  McpUnderTest mcp(project.path(), input, home.path());
  long most_threads = 0;
  auto count_threads = [&] {
    most_threads = std::max(most_threads, proc_status(mcp.pid(), "Threads"));
    return most_threads <= kMostThreads;
  };
  // Standard output unread: the server refuses a call (it says so in its
  // log) with its threads counted all along.
  ASSERT_TRUE(mcp.wait_for_log("Server busy", count_threads))
      << "threads: " << most_threads << ", log:\n" << mcp.log;
  const int status = mcp.finish([&] { count_threads(); });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << mcp.log;
  EXPECT_LE(most_threads, kMostThreads);

  int done = 0, busy = 0;
  const auto by_id = mcp.replies_by_id();
  EXPECT_EQ(by_id.size(), static_cast<std::size_t>(kCalls + 1));
  for (const auto& [id, replies] : by_id) {
    ASSERT_EQ(replies.size(), 1u) << id;
    const Json& m = replies[0];
    if (id == 1) continue;
    if (m.contains("result")) {
      EXPECT_EQ(m["result"]["isError"], false) << m;
      ++done;
    } else {
      EXPECT_EQ(error_code(m), -32000) << m;
      EXPECT_NE(m["error"]["message"].get<std::string>().find("Server busy"), std::string::npos) << m;
      ++busy;
    }
  }
  EXPECT_GE(busy, 1);
  EXPECT_GE(done, 64);  // the calls waiting when the first was refused all ran
}

// A call cancelled while it waits for a worker gets no reply; the others
// are answered.
TEST(McpStdio, CallCancelledWhileWaitingIsNotAnswered) {
  TempDir project, home;
  write_file(project / "app.py", "def handle_request(x):\n    return x\n");
  // Fewer calls than the queue holds: the server reads the cancellation
  // while the workers wait to write their replies.
  constexpr int kCalls = 40;
  std::string input;
  for (int id = 1; id <= kCalls; ++id) {
    input += request(id, "tools/call", {{"name", "brivet_metrics"}, {"arguments", Json::object()}}).dump() + "\n";
  }
  input += Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", kCalls}}}}.dump();
  McpUnderTest mcp(project.path(), input + "\n", home.path());
  ASSERT_TRUE(mcp.wait_for_log(fmt::format("Call {} cancelled", kCalls))) << mcp.log;
  const int status = mcp.finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << mcp.log;
  const auto by_id = mcp.replies_by_id();
  EXPECT_EQ(by_id.size(), static_cast<std::size_t>(kCalls - 1));
  EXPECT_EQ(by_id.count(kCalls), 0u);
  for (const auto& [id, replies] : by_id) EXPECT_EQ(replies.size(), 1u) << id;
}

// POST /mcp of the real server: a batch over the limits is answered with
// one JSON-RPC error, and the server's memory stays near where it was.
TEST(McpHttp, OversizedBatchesGetOneError) {
  TempDir root, home;
  write_file(root / "app.py", "def handle_request(x):\n    return x\n");
  testing::ServerProcess server(root.path(),
                                {{"HOME", home.path().string()}, {"OPENROUTER_BASE_URL", "http://127.0.0.1:9"}});
  const pid_t pid = server.process().pid();
  // The batch's text, with "é" written as itself.
  auto calls = [](std::size_t n, const Json& params) {
    Json batch = Json::array();
    for (std::size_t i = 0; i < n; ++i) batch.push_back(request(static_cast<int>(i), "tools/call", params));
    const std::string escaped = dump_json_line(batch);
    std::string text;
    for (std::size_t at = 0; at < escaped.size();) {
      const bool letter = escaped.compare(at, 6, "\\u00e9") == 0;
      text += letter ? std::string("\xc3\xa9") : std::string(1, escaped[at]);
      at += letter ? 6 : 1;
    }
    return text;
  };
  // A symbol of 10,000 letters "é" (20 kB) comes back escaped: 60 kB a reply.
  std::string letters;
  for (int i = 0; i < 10000; ++i) letters += "\xc3\xa9";
  const struct {
    const char* what;
    std::string body;
    int code;
  } cases[] = {
      {"20,000 calls", calls(20000, {{"name", "brivet_describe"}, {"arguments", Json::object()}}), -32600},
      {"100 calls of 60 kB replies",
       calls(100, {{"name", "brivet_search_symbols"}, {"arguments", {{"symbol", letters}}}}), -32603},
  };
  const long before_kb = proc_status(pid, "VmHWM");
  for (const auto& c : cases) {
    ASSERT_LT(c.body.size(), 4u * 1024 * 1024) << c.what;
    const testing::Reply r = testing::request(server.port(), "POST", "/mcp", c.body);
    ASSERT_EQ(r.status, 200) << c.what;
    ASSERT_TRUE(r.body.is_object()) << c.what << ": " << r.body.dump().substr(0, 300);
    EXPECT_EQ(error_code(r.body), c.code) << c.what << ": " << r.body;
    EXPECT_TRUE(r.body["id"].is_null()) << c.what;
    const long peak_kb = proc_status(pid, "VmHWM");
    EXPECT_LT(peak_kb - before_kb, 128 * 1024) << c.what << ": peak " << peak_kb << " kB, from " << before_kb;
  }
  // A batch within the limits is answered call by call.
  const Json search = {{"name", "brivet_search_symbols"}, {"arguments", {{"symbol", "handle_request"}}}};
  const testing::Reply r = testing::request(server.port(), "POST", "/mcp", calls(3, search));
  ASSERT_TRUE(r.body.is_array()) << r.body;
  EXPECT_EQ(r.body.size(), 3u);
}

}  // namespace
}  // namespace brivet
