// A full disk under a running server and the command line: queries are still
// counted and a new symbol is still found while nothing can be written, and
// both reach their files once there is room again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/http_test_client.h"
#include "tests/test_support.h"
#include "util/json_io.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::request;
using testing::ServerProcess;
using testing::SmallDisk;
using testing::TempDir;
using testing::write_file;

std::string find_symbol(int port, const std::string& name) {
  const Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                     {"params", {{"name", "brivet_search_symbols"}, {"arguments", {{"symbol", name}}}}}};
  const auto r = request(port, "POST", "/mcp", call.dump(), "application/json",
                         {{"Accept", "application/json, text/event-stream"}});
  return r.body["result"]["content"][0]["text"].get<std::string>();
}

TEST(DiskFull, CountsAndSymbolsWaitForRoom) {
  SmallDisk disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (needs root)";
  TempDir install, home;
  write_file(install / "mini_rag/patterns.yaml",
             "patterns:\n  - id: what_is\n    type: exact\n    patterns: [\"what is brivet\"]\n"
             "    answer: \"Brivet is a code manager.\"\n");
  const fs::path project = disk.path() / "project";
  write_file(project / "app.py", "def alpha():\n    pass\n");
  const std::map<std::string, std::string> env = {{"BRIVET_HOME", install.path().string()},
                                                  {"HOME", home.path().string()}};
  ServerProcess server(project, env);
  const int port = server.port();
  EXPECT_EQ(testing::query(port, "what is brivet").status, 200);
  EXPECT_NE(find_symbol(port, "alpha").find("app.py"), std::string::npos);

  write_file(project / "added.py", "def beta_added():\n    pass\n");
  disk.fill();
  // The new symbol is found though the index file cannot be written.
  EXPECT_NE(find_symbol(port, "beta_added").find("added.py"), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::query(port, "what is brivet").status, 200);
  Json metrics = request(port, "GET", "/metrics").body;
  EXPECT_EQ(metrics["lifetime"]["total_queries"], 4) << metrics.dump();
  ASSERT_TRUE(metrics.contains("last_save_error")) << metrics.dump();
  EXPECT_EQ(metrics["last_save_error"]["unsaved_queries"], 3);
  EXPECT_NE(metrics["last_save_error"]["file"].get<std::string>().find("metrics.json"), std::string::npos);

  // A read-only command runs on the full disk, and says nothing of a context store.
  ChildProcess status(fs::path(BRIVET_BINARY_DIR) / "brivet", {"index-status"}, env, project);
  EXPECT_EQ(status.wait(), 0) << status.output();
  EXPECT_NE(status.output().find("Total files: 2"), std::string::npos) << status.output();

  disk.make_room();
  EXPECT_EQ(testing::query(port, "what is brivet").status, 200);
  metrics = request(port, "GET", "/metrics").body;
  EXPECT_FALSE(metrics.contains("last_save_error"));
  EXPECT_EQ(read_json_file(project / "brivet/metrics.json")["lifetime"]["total_queries"], 5);
  bool indexed = false;
  for (int i = 0; i < 100 && !indexed; ++i) {
    indexed = testing::read_file(project / "brivet/index.json").find("beta_added") != std::string::npos;
    if (!indexed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(indexed);
}

}  // namespace
}  // namespace brivet
