// The server with the tests' tiny GGUF model as its local model: the
// interceptor consults it for questions no pattern answers, and its
// nonsense replies go through the decision engine's word tests, under
// parallel queries. The model is loaded once for the process. A model that
// must first be downloaded is fetched in the background while queries are
// answered without it, when the settings allow downloading on first use;
// otherwise the reply says how to get it, and a model pulled meanwhile is
// loaded by the next query.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/http_test_client.h"
#include "tests/models/fake_hub.h"
#include "tests/models/tiny_model.h"
#include "tests/test_support.h"

namespace brivet {
namespace {

TEST(LocalModelServer, ParallelQueriesConsultTheTinyModel) {
  testing::TempDir root, home;
  std::filesystem::create_directories(root / "models");
  testing::write_tiny_model(root / "models/tiny.gguf");
  testing::write_file(root / "brivet.config.json",
                      R"({"local_engine": {"gemma": {"local_path": "models/tiny.gguf", "model_path": "acme/tiny",
                                                   "quantization": null}}})");
  testing::ServerProcess server(root.path(), {{"HOME", home.path().string()}});

  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const auto r = testing::query(server.port(), "what does the frobnicator number " + std::to_string(t * 3 + i) + " do");
        if (r.status == 200 && r.body.contains("service")) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 12);
  const std::string out = server.output();
  EXPECT_NE(out.find("consulting Gemma for: what does the frobnicator"), std::string::npos) << out;
  EXPECT_NE(out.find("Gemma model loaded successfully on cpu"), std::string::npos);
  EXPECT_NE(out.find("Metrics - gemma_generate: "), std::string::npos) << out;  // the model generated
  EXPECT_EQ(out.find("Loading Gemma model from local path"), out.rfind("Loading Gemma model from local path"));
  EXPECT_EQ(out.find("GemmaLocalAdapter not available for interceptor"), std::string::npos);
  EXPECT_EQ(out.find("WARNING: ThreadSanitizer"), std::string::npos) << out;
}

// The hub trickles the model (it would take minutes): queries are answered
// at once without it, one download runs meanwhile, and stopping the server
// cuts the download short, its .part kept for the next start.
TEST(LocalModelServer, QueriesAreAnsweredWhileTheModelDownloads) {
  testing::TempDir root, home;
  testing::FakeHub hub;
  hub.add_repo("acme/slow", {{"slow-Q4_K_M.gguf", std::string(8192, 's'), "", 0, true}});
  testing::write_file(root / "brivet.config.json",
                      R"({"local_engine": {"gemma": {"model_path": "acme/slow", "local_path": "models/absent",
                                                   "cache_dir": "cache", "quantization": "4bit",
                                                   "download_on_first_use": true}}})");
  testing::ServerProcess server(root.path(), {{"HOME", home.path().string()}, {"HF_ENDPOINT", hub.endpoint()}});

  testing::finish_within(30, [&] {
    for (const char* question : {"what does the frobnicator do", "explain the frobnicator"}) {
      const auto r = testing::query(server.port(), question);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(r.body.contains("service")) << r.body;
    }
  });
  const std::string out = server.output();
  EXPECT_NE(out.find("The local model acme/slow is not on this machine: downloading it in the background"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("GemmaLocalAdapter not available for interceptor"), std::string::npos);
  ASSERT_TRUE(server.process().wait_for_output("Downloading slow-Q4_K_M.gguf from acme/slow"));
  // The line is logged just before the request reaches the hub.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hub.downloads().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hub.downloads().size(), 1u);

  EXPECT_EQ(server.process().stop(), 0) << server.output();  // killed after 5 s otherwise
  EXPECT_NE(server.output().find("the download of slow-Q4_K_M.gguf stopped at"), std::string::npos)
      << server.output();
  EXPECT_TRUE(std::filesystem::exists(root / "cache/models--acme--slow/slow-Q4_K_M.gguf.part"));
}

// With no leave to download on first use, nothing is asked of the hub: the
// reply and the log say that no local model is here and how to get one.
// `brivet model pull` then fetches it, and the next query loads it at once.
TEST(LocalModelServer, WithoutLeaveToDownloadTheReplySaysHowToGetTheModel) {
  testing::TempDir root, home, models;
  testing::write_tiny_model(models / "tiny.gguf");
  testing::FakeHub hub;
  hub.add_repo("acme/tiny-gguf", {{"tiny-Q4_K_M.gguf", testing::read_file(models / "tiny.gguf"), ""}});
  testing::write_file(root / "brivet.config.json",
                      R"({"local_engine": {"gemma": {"model_path": "acme/tiny-gguf", "local_path": "models/absent",
                                                   "cache_dir": "cache", "quantization": "4bit"}}})");
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"HF_ENDPOINT", hub.endpoint()}};
  testing::ServerProcess server(root.path(), env);

  const std::string how = "No local model is on this machine: run `brivet model pull` to download acme/tiny-gguf";
  for (const char* question : {"what does the frobnicator do", "explain the frobnicator"}) {
    const auto r = testing::query(server.port(), question);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.value("response", "").find(how), std::string::npos) << r.body;
  }
  std::string out = server.output();
  EXPECT_NE(out.find("WARNING - " + how), std::string::npos) << out;
  EXPECT_EQ(out.find("downloading it in the background"), std::string::npos) << out;
  EXPECT_TRUE(hub.requests().empty());

  testing::ChildProcess pull(BRIVET_BINARY_DIR "/brivet", {"model", "pull"}, env, root.path());
  ASSERT_EQ(pull.wait(), 0) << pull.output();
  EXPECT_NE(pull.output().find("Downloaded the model of acme/tiny-gguf: cache/models--acme--tiny-gguf/tiny-Q4_K_M.gguf"),
            std::string::npos)
      << pull.output();
  EXPECT_EQ(hub.downloads().size(), 1u);

  const auto r = testing::query(server.port(), "what does the frobnicator do");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.value("response", "").find(how), std::string::npos) << r.body;
  out = server.output();
  EXPECT_NE(out.find("Gemma model loaded successfully on cpu"), std::string::npos) << out;
  EXPECT_NE(out.find("Metrics - gemma_generate: "), std::string::npos) << out;
  EXPECT_EQ(hub.downloads().size(), 1u);
}

}  // namespace
}  // namespace brivet
