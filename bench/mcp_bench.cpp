// brivet_query over MCP stdio against POST /query over HTTP, on the same
// project and a warm index: the median and 90th percentile of a pattern
// query's round trip, sequential calls. With "search", brivet_search and
// a definition question (brivet_query) over MCP stdio instead.
// Usage: mcp_bench <build dir> <project dir> [calls] [search]
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace {

using Clock = std::chrono::steady_clock;

// A spawned process and the parent's ends of its two pipes: `in` is written to reach the child's
// standard input, and `out` is read for what it prints.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output (and error, for the server)
};

// Forks and runs argv[0] in cwd, so argv[0] must be a path. The child's standard error either
// joins its output pipe or goes to /dev/null. If chdir or execv fails, the child exits with 126 or
// 127, and a later read_line on `out` throws.
Child spawn(const std::vector<std::string>& argv, const std::string& cwd, bool merge_stderr) {
  int to[2], from[2];
  if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe failed");
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    if (merge_stderr) {
      ::dup2(from[1], 2);
    } else {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
    }
    ::close(to[1]);
    ::close(from[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  // The parent keeps only these two ends and closes the others, so a read sees end of file once
  // the child exits.
  c.in = to[1];
  c.out = from[0];
  return c;
}

// Returns the next line without its newline. Bytes read past it stay in buffer for the next call,
// so every read of one fd must pass the same buffer. End of file or a read error throws.
std::string read_line(int fd, std::string& buffer) {
  while (true) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("child closed its output");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Loops because write may take only part of the text; a failed or zero-byte write throws.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts the copy and picks indexes size/2 and size*9/10. With 200 calls these are the 101st and
// 181st fastest. times must not be empty.
void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-28s median %.3f ms  p90 %.3f ms  (%zu calls)\n", what, times[times.size() / 2],
              times[times.size() * 9 / 10], times.size());
}

// Questions of the retrieval kind, and names to look up, taken in turn.
const char* const kSearches[] = {"parse the command line arguments", "read the response body of an http request",
                                 "format a log record message", "decode a json document",
                                 "copy a directory tree recursively", "get", "HTTPConnection", "shutil.copytree"};
const char* const kDefinitions[] = {"where is copytree defined", "where is getLogger defined",
                                    "where is HTTPConnection defined", "where is urlopen defined"};

// Times brivet_search and definition questions over an MCP session that is already initialized,
// then closes its input and waits for it. The returned 0 becomes main's exit status.
template <typename Call>
int search_over_mcp(Child& mcp, std::string&, int& id, Call& call, int calls) {
  auto tool = [&](const char* name, const brivet::Json& arguments) {
    return call({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                 {"params", {{"name", name}, {"arguments", arguments}}}});
  };
  // The first search waits for the search index.
  const auto t0 = Clock::now();
  // Timed apart from the rest, as the printed line says it covers making the index and search
  // index.
  tool("brivet_search", {{"query", kSearches[0]}});
  std::printf("first brivet_search (index and search index made): %.0f ms\n", ms(Clock::now() - t0));
  // The index is written, and the references indexed, in the background
  // after a first build: time the searches once that is done.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::vector<double> search_times, definition_times;
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    // Queries cycle through kSearches' eight entries, so call 9 reuses the first.
    const brivet::Json reply = tool("brivet_search", {{"query", kSearches[i % std::size(kSearches)]}});
    search_times.push_back(ms(Clock::now() - t));
    // Each search reply must carry isError false; otherwise the run stops with the whole reply in
    // the message.
    if (reply["result"]["isError"] != false) throw std::runtime_error("tool error: " + reply.dump());
  }
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    const brivet::Json reply = tool("brivet_query", {{"instruction", kDefinitions[i % std::size(kDefinitions)]}});
    definition_times.push_back(ms(Clock::now() - t));
  }
  ::close(mcp.in);
  ::waitpid(mcp.pid, nullptr, 0);
  report("brivet_search (MCP stdio)", search_times);
  report("definition question (MCP stdio)", definition_times);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <build dir> <project dir> [calls]\n", argv[0]);
    return 2;
  }
  const std::string build = argv[1], project = argv[2];
  // Defaults to 200 timed calls per transport. "search" is read only as the fourth argument, so
  // calls must be given before it.
  const int calls = argc > 3 ? std::atoi(argv[3]) : 200;
  const std::string question = "what is brivet";
  const bool search = argc > 4 && std::string(argv[4]) == "search";
  try {
    // MCP over stdio.
    Child mcp = spawn({build + "/brivet-mcp"}, project, false);
    std::string buffer;
    int id = 0;
    // Sends one request as a JSON line, then reads lines until one carries the same id. Messages
    // without an id or with another id are dropped, so requests must go one at a time.
    auto call = [&](const brivet::Json& message) {
      write_all(mcp.in, message.dump() + "\n");
      while (true) {
        const brivet::Json reply = brivet::parse_json(read_line(mcp.out, buffer));
        if (reply.contains("id") && reply["id"] == message["id"]) return reply;
      }
    };
    // initialize comes first. The initialized notification has no id, so it is written directly
    // and nothing waits for a reply.
    call({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}});
    write_all(mcp.in, R"({"jsonrpc": "2.0", "method": "notifications/initialized"})" "\n");
    if (search) return search_over_mcp(mcp, buffer, id, call, calls);
    const brivet::Json query = {{"name", "brivet_query"}, {"arguments", {{"instruction", question}}}};
    // Five untimed calls run before measuring; the HTTP side does the same.
    for (int i = 0; i < 5; ++i) call({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", query}});
    std::vector<double> stdio_times;
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      const brivet::Json reply = call({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", query}});
      stdio_times.push_back(ms(Clock::now() - t0));
      if (reply["result"]["isError"] != false) throw std::runtime_error("tool error: " + reply.dump());
    }
    ::close(mcp.in);
    ::waitpid(mcp.pid, nullptr, 0);

    // POST /query over HTTP.
    Child server = spawn({build + "/run_api_server", "--port", "0"}, project, true);
    std::string out;
    int port = 0;
    // The port is taken from the server's startup line because it is started with port 0. Earlier
    // lines are skipped, and if the server exits first, read_line throws.
    const std::regex started(R"(Starting Brivet API server on 127\.0\.0\.1:(\d+))");
    while (port == 0) {
      const std::string line = read_line(server.out, out);
      std::smatch m;
      if (std::regex_search(line, m, started)) port = std::stoi(m[1]);
    }
    // Keep draining the server's output so that it never blocks on a full pipe.
    std::thread drain([fd = server.out] {
      char chunk[65536];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
    });
    httplib::Client client("127.0.0.1", port);
    const std::string body = brivet::Json{{"instruction", question}}.dump();
    for (int i = 0; i < 5; ++i) client.Post("/query", body, "application/json");
    std::vector<double> http_times;
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      const auto res = client.Post("/query", body, "application/json");
      http_times.push_back(ms(Clock::now() - t0));
      // A missing response or any status other than 200 ends the run.
      if (!res || res->status != 200) throw std::runtime_error("HTTP query failed");
    }
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    // Joined after waitpid: by then the server's pipe end is closed, so the thread's read returns
    // 0.
    drain.join();

    std::printf("pattern query '%s' on a warm index:\n", question.c_str());
    report("brivet_query (MCP stdio)", stdio_times);
    report("POST /query (HTTP)", http_times);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
