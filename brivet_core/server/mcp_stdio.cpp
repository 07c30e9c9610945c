#include "brivet_core/server/mcp_stdio.h"

#include <fmt/core.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/context/index_post_build_steps.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/server/context_endpoints.h"
#include "brivet_core/server/mcp_call_pool.h"
#include "brivet_core/server/mcp_server.h"
#include "brivet_core/server/mcp_tools.h"
#include "util/atomic_file.h"
#include "util/dotenv.h"
#include "util/log.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.mcp");

// The longest message read; a longer line is answered with a parse error
// and skipped to its end.
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

// Protocol output: whole lines on a private copy of standard output.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void send(const Json& message) {
    const std::string line = dump_json_line(message) + "\n";
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the client is gone
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

std::string id_key(const Json& id) { return id.dump(); }

// Tool calls run on a few workers; calls beyond those waiting in the queue
// are answered "server busy" at once.
constexpr std::size_t kCallWorkers = 4;
constexpr std::size_t kMaxWaitingCalls = 64;
constexpr int kServerBusy = -32000;

class StdioSession {
 public:
  explicit StdioSession(Writer& writer) : writer_(writer) {}

  void on_line(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    Json message;
    try {
      message = parse_json(line);
    } catch (const std::exception& e) {
      writer_.send(McpServer::error_response(nullptr, -32700, std::string("Parse error: ") + e.what()));
      return;
    }
    if (message.is_object() && message.value("method", Json()) == "notifications/cancelled") {
      cancel(message.value("params", Json::object()));
      return;
    }
    const bool call = message.is_object() && message.contains("id") && message.value("method", Json()) == "tools/call";
    if (!call) {
      respond(server_.handle(message, notifier()));
      return;
    }
    const Json id = message["id"];
    const std::string key = id_key(id);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex_);
      in_flight_[key] = flag;
    }
    const bool queued = calls_.submit([this, message = std::move(message), flag, key] {
      Json response;
      // A call cancelled while it waited is not run.
      if (!flag->load()) response = server_.handle(message, notifier(), [flag] { return flag->load(); });
      forget(key, flag);
      if (!flag->load()) respond(response);
    });
    if (queued) {
      refusing_ = false;
      return;
    }
    forget(key, flag);
    if (!refusing_) {
      kLog.warning(fmt::format("Server busy: {} calls waiting; refusing calls until one starts", kMaxWaitingCalls));
      refusing_ = true;
    }
    writer_.send(McpServer::error_response(
        id, kServerBusy, fmt::format("Server busy: {} calls are waiting already; try again later", kMaxWaitingCalls)));
  }

  void report_oversized_line() {
    writer_.send(McpServer::error_response(
        nullptr, -32700, fmt::format("Parse error: message longer than {} bytes", kMaxLineBytes)));
  }

 private:
  void respond(const Json& response) {
    if (!response.is_null()) writer_.send(response);
  }

  McpServer::Notify notifier() {
    return [this](const Json& n) { writer_.send(n); };
  }

  // A cancelled call's result is dropped; an unknown id is ignored.
  void cancel(const Json& params) {
    if (!params.is_object() || !params.contains("requestId")) return;
    std::lock_guard lock(mutex_);
    const auto it = in_flight_.find(id_key(params["requestId"]));
    if (it != in_flight_.end()) {
      it->second->store(true);
      kLog.info("Call " + it->first + " cancelled");
    }
  }

  // Drops a finished call, unless a later call with its id took its place.
  void forget(const std::string& key, const std::shared_ptr<std::atomic<bool>>& flag) {
    std::lock_guard lock(mutex_);
    const auto it = in_flight_.find(key);
    if (it != in_flight_.end() && it->second == flag) in_flight_.erase(it);
  }

  Writer& writer_;
  McpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> in_flight_;
  bool refusing_ = false;  // the reading thread's: a busy warning was logged
  // Last: destroyed first, it finishes the calls that use the members above.
  McpCallPool calls_{kCallWorkers, kMaxWaitingCalls};
};

// Reads standard input line by line, bounded, until its end.
void read_lines(StdioSession& session) {
  std::string line;
  bool skipping = false;  // inside an oversized line
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (buffer[i] != '\n') continue;
      if (!skipping) {
        line.append(buffer + start, i - start);
        session.on_line(line);
      }
      line.clear();
      skipping = false;
      start = i + 1;
    }
    if (!skipping) {
      line.append(buffer + start, static_cast<std::size_t>(n) - start);
      if (line.size() > kMaxLineBytes) {
        session.report_oversized_line();
        line.clear();
        skipping = true;
      }
    }
  }
  if (!skipping && !line.empty()) session.on_line(line);
}

}  // namespace

int run_mcp_stdio_main(int argc, char** argv) {
  CLI::App app{"Brivet MCP server: the Model Context Protocol over standard input and output"};
  std::string project;
  app.add_option("--project", project, "The project to serve (default: the current directory)");
  CLI11_PARSE(app, argc, argv);

  // The protocol owns standard output; anything else printed goes to standard error.
  const int protocol_fd = ::dup(1);
  if (protocol_fd < 0 || ::dup2(2, 1) < 0) {
    std::fprintf(stderr, "brivet-mcp: cannot set up standard output\n");
    return 1;
  }
  if (!project.empty()) {
    std::error_code ec;
    const fs::path root = fs::canonical(project, ec);
    if (ec || !fs::is_directory(root)) {
      std::fprintf(stderr, "brivet-mcp: not a directory: %s\n", project.c_str());
      return 1;
    }
    fs::current_path(root);
    ::setenv("BRIVET_PROJECT_ROOT", root.c_str(), 1);
  }

  log::configure();
  dotenv::load();
  sweep_written_directories();
  install_post_build_steps();
  init_context_manager();
  init_global_metrics_tracker();
  kLog.info("Brivet MCP server on standard input/output for " + fs::current_path().string());

  std::thread warm;
  try {
    warm = std::thread([] { warm_mcp_index(); });
  } catch (const std::exception& e) {
    kLog.warning(std::string("Cannot start the index build ahead of the first call: ") + e.what());
  }
  Writer writer(protocol_fd);
  {
    StdioSession session(writer);
    read_lines(session);
  }  // waits for the calls still running or waiting
  if (warm.joinable()) warm.join();
  stop_background_model_load();
  IndexRefresher::wait_for_all_writes();  // an index being written is finished first
  return 0;
}

}  // namespace brivet
