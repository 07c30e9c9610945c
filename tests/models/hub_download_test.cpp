// The local adapter's hub path against a fake hub on loopback (HF_ENDPOINT).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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

// Files this process writes may grow to `bytes` and no further, as on a
// nearly full disk: a write past it fails (EFBIG) instead of ending the
// process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool set() const { return set_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool set_ = false;
};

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
                {"cache_dir", (cache_ / "models").string()},
                {"download_on_first_use", true}};
  }
  // The same settings without leave to download on first use.
  Json settings_without_download(const std::string& repo, const Json& quantization) const {
    Json s = settings(repo, quantization);
    s.erase("download_on_first_use");
    return s;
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

// Without leave to download on first use, a model that is not here is
// reported (one sentence naming `brivet model pull`) and the hub is not
// asked; a pull downloads it, and the next load takes it at once, without
// waiting for the remembered failure to expire.
TEST_F(HubDownloadTest, NothingIsDownloadedUnlessAskedFor) {
  const Json s = settings_without_download("acme/tiny-gguf", "4bit");
  log::begin_capture();
  try {
    GemmaLocalAdapter adapter(s);
    ADD_FAILURE() << "loaded a model that is not here";
  } catch (const LocalModelNotPresent& e) {
    EXPECT_EQ(std::string(e.what()).rfind("No local model is on this machine: run `brivet model pull` to download "
                                          "acme/tiny-gguf",
                                          0),
              0u)
        << e.what();
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(get_gemma_local_adapter(s, ModelDownload::kInBackground), LocalModelNotPresent);
    EXPECT_THROW(get_gemma_local_adapter(s), LocalModelNotPresent);
  }
  const std::string logs = log::end_capture();
  EXPECT_TRUE(hub_.requests().empty()) << hub_.requests().front().path;
  EXPECT_EQ(logs.find("Failed to load Gemma model"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("downloading it in the background"), std::string::npos) << logs;
  // Once for the adapter made directly, once for the process cache, which remembers it.
  const std::string warning = "WARNING - No local model is on this machine: run `brivet model pull`";
  const auto first = logs.find(warning);
  ASSERT_NE(first, std::string::npos) << logs;
  const auto second = logs.find(warning, first + 1);
  ASSERT_NE(second, std::string::npos) << logs;
  EXPECT_EQ(logs.find(warning, second + 1), std::string::npos) << logs;

  const PulledModel pulled = pull_hub_model(s);
  EXPECT_EQ(pulled.repo, "acme/tiny-gguf");
  EXPECT_EQ(pulled.file, cached("tiny-Q4_K_M.gguf"));
  EXPECT_FALSE(pulled.already_present);
  EXPECT_TRUE(pulled.configured);
  EXPECT_EQ(hub_.downloads().size(), 1u);
  EXPECT_TRUE(pull_hub_model(s).already_present);
  EXPECT_EQ(hub_.downloads().size(), 1u);

  // The model arrived: the remembered failure gives way at once, and
  // loading it asks the hub nothing.
  const auto asked = hub_.requests().size();
  const auto adapter = get_gemma_local_adapter(s, ModelDownload::kInBackground);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->generate("hello", 4, 0.0).rfind("Error", 0), std::string::npos);
  EXPECT_EQ(hub_.requests().size(), asked);
}

// A repository without a file of the wanted kind: the pull takes its
// smallest file, and a load without leave to download uses that file.
TEST_F(HubDownloadTest, APulledFileOfAnotherKindServesWithoutDownloads) {
  hub_.add_repo("acme/f16-only", {{"only-F16.gguf", *model_, ""}, {"only-BF16.gguf", *model_ + "padding", ""}});
  Json s = settings_without_download("acme/tiny-gguf", "4bit");
  const PulledModel pulled = pull_hub_model(s, "acme/f16-only");
  EXPECT_FALSE(pulled.configured);
  EXPECT_EQ(pulled.repo, "acme/f16-only");
  EXPECT_EQ(pulled.file, hub_cache_folder(cache_ / "models", "acme/f16-only") / "only-F16.gguf");
  EXPECT_EQ(testing::read_file(pulled.file), *model_);

  s["model_path"] = "acme/f16-only";
  const auto asked = hub_.requests().size();
  GemmaLocalAdapter adapter(s);
  EXPECT_EQ(hub_.requests().size(), asked);
  EXPECT_EQ(adapter.get_model_info()["model_name"], "f16-only-local");
}

// A download that can never complete, on a disk with 1 MB free: a hub that
// sends far more than it lists, and a file larger than the free space. The
// download stops, says why and removes its .part (a .part kept would keep
// the disk full, download after download).
TEST_F(HubDownloadTest, ADownloadThatCanNeverCompleteStopsAndLeavesNoPart) {
  struct Case {
    std::string file;
    std::size_t size;
    std::size_t extra;  // sent beyond the listed size
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"over-F16.gguf", 200u << 10, 50u << 20, "the hub sent more than the 204800 bytes it lists for the file"},
      {"full-F16.gguf", 4u << 20, 0, std::string(std::strerror(EFBIG)) + " while writing "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string repo = "acme/" + c.file.substr(0, 4);
    hub_.add_repo(repo, {{c.file, std::string(c.size, 'g'), "", c.extra}});
    const auto folder = hub_cache_folder(cache_ / "models", repo);
    log::begin_capture();
    std::string error;
    {
      FileSizeLimit disk(1u << 20);
      ASSERT_TRUE(disk.set());
      try {
        fetch_hub_model({repo, "none", std::nullopt, cache_ / "models"});
      } catch (const HubError& e) {
        error = e.what();
      }
    }
    const std::string logs = log::end_capture();
    EXPECT_NE(error.find("the download of " + c.file + " failed: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find("the partial file was removed"), std::string::npos) << error;
    EXPECT_NE(logs.find(error), std::string::npos) << logs;
    EXPECT_FALSE(std::filesystem::exists(folder / (c.file + ".part")));
    EXPECT_FALSE(std::filesystem::exists(folder / c.file));
  }
}

// A hub that trickles a few bytes a second: the download ends by its
// deadline (here one second plus the size at 1 MB/s) and keeps its .part
// for the next load to resume.
TEST_F(HubDownloadTest, ATricklingDownloadEndsByItsDeadline) {
  hub_.add_repo("acme/slow", {{"slow-F16.gguf", std::string(8192, 's'), "", 0, true}});
  ScopedEnv grace("BRIVET_DOWNLOAD_GRACE", "1");
  ScopedEnv rate("BRIVET_DOWNLOAD_MIN_RATE", "1000000");
  std::string error;
  testing::finish_within(60, [&] {
    try {
      fetch_hub_model({"acme/slow", "none", std::nullopt, cache_ / "models"});
    } catch (const HubError& e) {
      error = e.what();
    }
  });
  EXPECT_NE(error.find("the download of slow-F16.gguf stopped at "), std::string::npos) << error;
  EXPECT_NE(error.find("it did not finish within 1 s"), std::string::npos) << error;
  EXPECT_NE(error.find("the next load resumes it"), std::string::npos) << error;
  const auto part = hub_cache_folder(cache_ / "models", "acme/slow") / "slow-F16.gguf.part";
  ASSERT_TRUE(std::filesystem::exists(part));
  EXPECT_LT(std::filesystem::file_size(part), 8192u);
}

}  // namespace
}  // namespace brivet
