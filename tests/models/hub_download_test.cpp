// The local adapter's hub path against a fake hub on loopback (HF_ENDPOINT).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "apis/gemma_local_adapter.h"
#include "apis/hub_download.h"
#include "tests/models/fake_hub.h"
#include "tests/models/tiny_model.h"
#include "tests/test_support.h"
#include "util/log.h"

namespace brivet {
namespace {

using testing::FakeHub;
using testing::ScopedEnv;
using testing::TempDir;

class HubDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::configure();
    TempDir dir;
    testing::write_tiny_model(dir / "m.gguf");
    model_ = new std::string(testing::read_file(dir / "m.gguf"));
  }
  static void TearDownTestSuite() { delete model_; }

  void SetUp() override {
    hub_.add_repo("acme/tiny-gguf", {{"README.md", "# tiny", ""},
                                     {"tiny-Q4_K_M.gguf", *model_, ""},
                                     {"tiny-Q8_0.gguf", *model_, ""},
                                     {"tiny-F16.gguf", *model_, ""}});
  }

  Json settings(const std::string& repo, const Json& quantization) const {
    return Json{{"model_path", repo},
                {"local_path", (cache_ / "absent").string()},
                {"hf_token_path", ""},
                {"quantization", quantization},
                {"cache_dir", (cache_ / "models").string()}};
  }
  std::filesystem::path cached(const std::string& name) const {
    return hub_cache_folder(cache_ / "models", "acme/tiny-gguf") / name;
  }

  static std::string* model_;
  TempDir cache_;
  FakeHub hub_;
  ScopedEnv endpoint_{"HF_ENDPOINT", hub_.endpoint()};
};
std::string* HubDownloadTest::model_ = nullptr;

TEST_F(HubDownloadTest, DownloadsTheFileOfTheQuantizationWithTheToken) {
  ScopedEnv token("HF_TOKEN", "hf_hub_secret");
  log::begin_capture();
  GemmaLocalAdapter adapter(settings("acme/tiny-gguf", "8bit"));
  const std::string logs = log::end_capture();

  const auto downloads = hub_.downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].path, "/acme/tiny-gguf/resolve/main/tiny-Q8_0.gguf");
  for (const auto& r : hub_.requests()) EXPECT_EQ(r.authorization, "Bearer hf_hub_secret") << r.path;
  EXPECT_EQ(testing::read_file(cached("tiny-Q8_0.gguf")), *model_);
  EXPECT_FALSE(std::filesystem::exists(cached("tiny-Q8_0.gguf.part")));
  EXPECT_EQ(std::getenv("HF_TOKEN"), nullptr);
  EXPECT_NE(logs.find("Loading Gemma model from Hugging Face: acme/tiny-gguf"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Using Hugging Face authentication for model download"), std::string::npos);
  EXPECT_EQ(logs.find("hf_hub_secret"), std::string::npos);
  EXPECT_EQ(adapter.generate("hello", 4, 0.0).rfind("Error", 0), std::string::npos);
}

TEST_F(HubDownloadTest, ACutDownloadIsResumedAndTheNextLoadNeedsNoHub) {
  hub_.cut_next_download();
  try {
    GemmaLocalAdapter adapter(settings("acme/tiny-gguf", "4bit"));
    FAIL() << "a cut download loaded";
  } catch (const LocalModelLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("the next load resumes it"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(cached("tiny-Q4_K_M.gguf")));
  const auto half = std::filesystem::file_size(cached("tiny-Q4_K_M.gguf.part"));
  EXPECT_EQ(half, model_->size() / 2);

  { GemmaLocalAdapter adapter(settings("acme/tiny-gguf", "4bit")); }
  const auto downloads = hub_.downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1].range, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(testing::read_file(cached("tiny-Q4_K_M.gguf")), *model_);

  hub_.stop();
  const auto before = hub_.requests().size();
  GemmaLocalAdapter again(settings("acme/tiny-gguf", "4bit"));
  EXPECT_EQ(hub_.requests().size(), before);
  EXPECT_EQ(again.get_model_info()["model_name"], "tiny-gguf-local");
}

TEST_F(HubDownloadTest, OneDownloaderAtATime) {
  std::filesystem::create_directories(cached("").parent_path());
  testing::write_file(cached("tiny-F16.gguf.part"), model_->substr(0, 100));
  const int fd = ::open(cached("tiny-F16.gguf.part").c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another process downloading
  try {
    GemmaLocalAdapter adapter(settings("acme/tiny-gguf", "none"));
    ADD_FAILURE() << "loaded while another download held the file";
  } catch (const LocalModelLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("being downloaded by another process"), std::string::npos) << e.what();
  }
  ::close(fd);
  EXPECT_EQ(testing::read_file(cached("tiny-F16.gguf.part")), model_->substr(0, 100));
  GemmaLocalAdapter adapter(settings("acme/tiny-gguf", "none"));  // resumes at 100 bytes
  EXPECT_EQ(hub_.downloads().back().range, "bytes=100-");
}

TEST_F(HubDownloadTest, FailuresNameTheRepositoryAndLeaveNoFile) {
  hub_.add_repo("acme/no-gguf", {{"README.md", "# none", ""}, {"model.safetensors", "weights", ""}});
  hub_.add_repo("acme/bad-digest", {{"m-F16.gguf", *model_, std::string(64, 'a')}});
  struct Case {
    std::string repo;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"acme/no-gguf", {"acme/no-gguf has no GGUF model file", "local_engine.gemma.local_path"}},
      {"acme/missing", {"has no repository acme/missing"}},
      {"acme/bad-digest", {"does not match the hub's SHA-256"}},
      {"../etc", {"is not a hub repository id"}},
  };
  for (const auto& c : cases) {
    try {
      GemmaLocalAdapter adapter(settings(c.repo, Json()));
      ADD_FAILURE() << c.repo << " loaded";
    } catch (const LocalModelLoadError& e) {
      for (const auto& text : c.expected) EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  const auto bad = hub_cache_folder(cache_ / "models", "acme/bad-digest");
  EXPECT_FALSE(std::filesystem::exists(bad / "m-F16.gguf"));
  EXPECT_FALSE(std::filesystem::exists(bad / "m-F16.gguf.part"));
}

}  // namespace
}  // namespace brivet
