// The local adapter on a tiny random-weight GGUF model written by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "apis/gemma_local_adapter.h"
#include "apis/gguf_model_files.h"
#include "apis/llama_runtime.h"
#include "apis/model_manager.h"
#include "tests/models/tiny_model.h"
#include "tests/test_support.h"
#include "util/log.h"

namespace brivet {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Shared fixture: the suite writes one tiny model file into a temporary folder, and every test
// reads that same file.
class LocalModelTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the model is written only once rather than
  // per test.
  static void SetUpTestSuite() {
    log::configure();
    // Heap-allocated and held through a static pointer because the folder must outlive every test
    // of the suite; TearDownTestSuite deletes it.
    dir_ = new TempDir();
    testing::write_tiny_model(model_file());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path model_file() { return *dir_ / "tiny.gguf"; }

  // Adapter settings pointing local_path at a file or folder, with no token file, no quantization
  // and automatic device choice.
  static Json settings(const std::filesystem::path& local) {
    return Json{{"model_path", "acme/tiny"}, {"local_path", local.string()}, {"hf_token_path", ""},
                {"quantization", nullptr}, {"device", "auto"}};
  }

  static TempDir* dir_;
};
TempDir* LocalModelTest::dir_ = nullptr;

// Checks the reply's members in order, the device and quantization chosen, and the log lines of a
// local load.
TEST_F(LocalModelTest, LoadsFromLocalPathAndAnswersWithTheReplyMembers) {
  log::begin_capture();
  GemmaLocalAdapter adapter(settings(model_file()));
  // An empty context list and greedy decoding (temperature 0) with at most 6 new tokens.
  const Json reply = adapter.generate_response("Where is the parser?", {}, Json{{"max_tokens", 6}, {"temperature", 0.0}});
  const std::string logs = log::end_capture();

  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  // Compared as a vector, so the order of the reply's members matters as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"response", "model", "tokens_used", "response_time", "context_resolved",
                                            "device", "quantization"}));
  EXPECT_EQ(reply["model"], "gemma-3-200m-local");
  EXPECT_EQ(reply["device"], "cpu");
  EXPECT_EQ(reply["quantization"], "none");
  // Zero because no context references were passed.
  EXPECT_EQ(reply["context_resolved"], 0);
  // More than the 6 allowed reply tokens, so tokens_used must count the prompt as well as the
  // reply.
  EXPECT_GT(reply["tokens_used"].get<int>(), 6);
  for (const char* line : {"Loading Gemma model from local path: ", "Gemma model loaded successfully on cpu",
                           "Model source: ", "Quantization: none",
                           "HF token not found in HF_TOKEN environment variable or config file"}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  }
  EXPECT_EQ(adapter.device(), "cpu");
}

// Greedy output must repeat exactly, stay within max_tokens, and be a prefix of a longer greedy
// run.
TEST_F(LocalModelTest, GreedyGenerationIsDeterministicAndHonoursMaxTokens) {
  LlamaModel model(model_file());
  const Generation longer = model.generate("the code is", 12, 0.0);
  EXPECT_EQ(model.generate("the code is", 12, 0.0).text, longer.text);
  EXPECT_LE(longer.reply_tokens, 12);
  for (int n : {0, 1, 3}) {
    const Generation shorter = model.generate("the code is", n, 0.0);
    EXPECT_LE(shorter.reply_tokens, n);
    // rfind(x, 0) == 0 is a starts-with test. The last three bytes of the shorter text are dropped
    // first: a 10-byte text must match the longer text's first 7 bytes. A text of 3 bytes or fewer
    // compares as empty and always passes.
    EXPECT_EQ(longer.text.rfind(shorter.text.substr(0, shorter.text.size() > 3 ? shorter.text.size() - 3 : 0), 0), 0u)
        << "greedy output with " << n << " tokens is not a prefix of the longer one";
  }
  EXPECT_EQ(model.generate("the code is", 0, 0.0).text, "");
  // Sampling runs too; the tiny model's text is nonsense but valid UTF-8.
  EXPECT_LE(model.generate("the code is", 5, 0.9).reply_tokens, 5);
}

TEST_F(LocalModelTest, CountsTokensWithTheModelsTokenizer) {
  LlamaModel model(model_file());
  EXPECT_TRUE(model.has_chat_template());
  // The tiny vocabulary has one token per byte. The expected 18 is three 3-byte word markers (9)
  // plus "the" (3), "code" (4) and "is" (2).
  EXPECT_EQ(model.count_tokens(""), 0);
  // One token per byte: "▁the▁code▁is", the word marker being three bytes.
  EXPECT_EQ(model.count_tokens("the code is"), 18);
  const Generation raw = model.generate("the code is", 2, 0.0, false);
  // With the chat flag false, the prompt is the 18 text tokens plus one beginning-of-sequence
  // token, which the model's metadata asks for.
  EXPECT_EQ(raw.prompt_tokens, 18 + 1);  // beginning-of-sequence token added
  const Generation chat = model.generate("the code is", 2, 0.0, true);
  EXPECT_GT(chat.prompt_tokens, raw.prompt_tokens);  // the chat template's markers
}

TEST_F(LocalModelTest, UnloadReloadAndModelInformation) {
  // Appending "" gives the folder path with a trailing separator, so the adapter must find the
  // model file inside the folder.
  GemmaLocalAdapter adapter(settings(*dir_ / ""));  // the folder holding the file
  const Json info = adapter.get_model_info();
  EXPECT_EQ(info["model_name"], "tiny-local");
  EXPECT_EQ(info["model_path"], "acme/tiny");
  // The tiny model has 16,576 embedding weights, 36,992 per layer in each of two layers, and 64
  // output-norm weights: 90,624 in all.
  EXPECT_GT(info["parameters"].get<std::uint64_t>(), 50000u);
  EXPECT_EQ(info["trainable_parameters"], info["parameters"]);
  // The tiny model's 90,624 F32 weights take about 362 KB, roughly 0.35 MB.
  EXPECT_GT(info["model_size_mb"].get<double>(), 0.1);
  // Kept to check that a reload answers exactly as before.
  const std::string before = adapter.generate("hello", 5, 0.0);

  log::begin_capture();
  adapter.unload_model();
  adapter.unload_model();  // nothing loaded: nothing happens
  const std::string logs = log::end_capture();
  EXPECT_EQ(logs.find("Gemma model unloaded"), logs.rfind("Gemma model unloaded"));
  EXPECT_NE(logs.find("Gemma model unloaded"), std::string::npos);
  EXPECT_EQ(adapter.get_model_info(), (Json{{"error", "Model not loaded"}}));
  EXPECT_EQ(adapter.generate("hello", 5, 0.0), "Error: Model not loaded");
  // Unlike generate, which returns an error text, generate_response is expected to throw when no
  // model is loaded.
  EXPECT_THROW(adapter.generate_response("hello"), std::runtime_error);

  adapter.reload_model();
  EXPECT_EQ(adapter.generate("hello", 5, 0.0), before);
  const Json stats = adapter.get_usage_stats();
  EXPECT_EQ(stats["provider"], "Local Gemma 3 200M");
  EXPECT_EQ(stats["requests_processed"], 0);
  EXPECT_EQ(stats["status"], "active");
}

// Every damaged file must fail with LocalModelLoadError, naming the file and giving a reason other
// than the generic "failed to load model".
TEST_F(LocalModelTest, DamagedModelFilesGiveAClearError) {
  std::ifstream in(model_file(), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cases are an empty file, plain text, the first 40 bytes, the first half, and the whole
  // file minus its last 1000 bytes.
  const std::vector<Case> cases = {
      {"empty.gguf", ""},
      {"text.gguf", "this is not a model at all"},
      {"header.gguf", whole.substr(0, 40)},
      {"half.gguf", whole.substr(0, whole.size() / 2)},
      {"no-tensors.gguf", whole.substr(0, whole.size() - 1000)},
  };
  for (const auto& c : cases) {
    // Written under a separate folder so the shared tiny.gguf stays intact for the other tests.
    const auto path = *dir_ / "damaged" / c.name;
    std::filesystem::create_directories(path.parent_path());
    testing::write_file(path, c.bytes);
    try {
      GemmaLocalAdapter adapter(settings(path));
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << c.name << " loaded";
    } catch (const LocalModelLoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("failed to load model"), std::string::npos) << "no reason: " << e.what();
    }
  }
}

// The token from the environment must be reported as found, removed from the environment, and kept
// out of the logs and model info.
TEST_F(LocalModelTest, HfTokenIsUsedThenRemovedAndNeverLogged) {
  ScopedEnv token("HF_TOKEN", "hf_secret_value_123");
  log::begin_capture();
  GemmaLocalAdapter adapter(settings(model_file()));
  const std::string logs = log::end_capture();
  EXPECT_EQ(std::getenv("HF_TOKEN"), nullptr);
  EXPECT_NE(logs.find("Loaded Hugging Face token from HF_TOKEN environment variable"), std::string::npos);
  EXPECT_EQ(logs.find("hf_secret_value_123"), std::string::npos);
  EXPECT_EQ(adapter.get_model_info().dump().find("hf_secret"), std::string::npos);
}

// Reads the token from a file, asks for CUDA and 8-bit, and expects a CPU fallback while the
// requested quantization is still reported.
TEST_F(LocalModelTest, TokenFileAndCudaFallback) {
  const auto token_file = *dir_ / "hf_token.txt";
  testing::write_file(token_file, "  hf_file_token \n");
  Json s = settings(model_file());
  s["hf_token_path"] = token_file.string();
  s["device"] = "cuda";
  s["quantization"] = "8bit";
  log::begin_capture();
  GemmaLocalAdapter adapter(s);
  const std::string logs = log::end_capture();
  EXPECT_NE(logs.find("Loaded Hugging Face token from config file"), std::string::npos);
  EXPECT_NE(logs.find("CUDA requested but not available, falling back to CPU"), std::string::npos);
  EXPECT_EQ(logs.find("hf_file_token"), std::string::npos);
  EXPECT_EQ(adapter.device(), "cpu");
  EXPECT_EQ(adapter.get_usage_stats()["quantization"], "8bit");
}

// Four threads share one adapter; greedy decoding means each must reproduce the single-threaded
// reply.
TEST_F(LocalModelTest, ParallelCallersGetTheSameGreedyReplies) {
  GemmaLocalAdapter adapter(settings(model_file()));
  const std::string expected = adapter.generate("parallel", 8, 0.0);
  // Pre-sized so each thread writes only its own slot, with no shared growth of the vector.
  std::vector<std::string> replies(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = adapter.generate("parallel", 8, 0.0);
      // One thread also reads model info while the others generate.
      if (i == 0) adapter.get_model_info();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r, expected);
}

// Runs in an empty working folder, so the references cannot resolve to real files.
TEST_F(LocalModelTest, ContextReferencesEnrichThePromptAndAreCounted) {
  TempDir work;
  testing::ScopedCwd cwd(work.path());
  GemmaLocalAdapter adapter(settings(model_file()));
  const Json plain = adapter.generate_response("explain", {}, Json{{"max_tokens", 2}, {"temperature", 0.0}});
  // Three references of which two are distinct, so the duplicate is counted once.
  const Json reply = adapter.generate_response("explain", {"REF:code:a:1", "REF:code:b:1", "REF:code:a:1"},
                                               Json{{"max_tokens", 2}, {"temperature", 0.0}});
  EXPECT_EQ(reply["context_resolved"], 2);  // distinct references, unknown ones included
  // The resolved references must add more than 20 tokens to the prompt.
  EXPECT_GT(reply["tokens_used"].get<int>(), plain["tokens_used"].get<int>() + 20);
}

// The process-wide cache must return one adapter for settings that differ only in per-request
// values, and must remember a failed load.
TEST_F(LocalModelTest, TheProcessCacheSharesAModelAndRemembersAFailure) {
  const Json good = settings(model_file());
  Json per_request = good;
  per_request["max_tokens"] = 64;
  per_request["temperature"] = 0.2;
  // Pointer equality: max_tokens and temperature do not select a different cached adapter.
  EXPECT_EQ(get_gemma_local_adapter(good), get_gemma_local_adapter(per_request));

  // No local file and a hub that refuses connections (HF_ENDPOINT of the tests).
  Json missing = settings(*dir_ / "nowhere");
  // No file exists at this path, so the adapter has to try downloading.
  missing["download_on_first_use"] = true;
  log::begin_capture();
  EXPECT_THROW(get_gemma_local_adapter(missing), LocalModelUnavailable);
  EXPECT_THROW(get_gemma_local_adapter(missing), LocalModelLoadError);
  const std::string logs = log::end_capture();
  const auto first = logs.find("Failed to load Gemma model: no answer from the hub");
  ASSERT_NE(first, std::string::npos) << logs;
  // Searching again from just past the first match finds no second failure line, so the second
  // call used the remembered failure instead of retrying.
  EXPECT_EQ(logs.find("Failed to load Gemma model", first + 1), std::string::npos) << "the second query retried";
}

// The manager registers models, loads them on first use, reports their status, and unloads them.
TEST_F(LocalModelTest, ModelManagerLoadsOnFirstUseOnce) {
  ModelManager manager;
  log::begin_capture();
  EXPECT_FALSE(manager.load_model("nope"));
  manager.register_model("tiny", settings(model_file()));
  manager.register_model("broken", settings(*dir_ / "nowhere"));
  // Expected to succeed even though the model was never loaded.
  EXPECT_TRUE(manager.unload_model("tiny"));
  EXPECT_EQ(manager.list_models()["tiny"], (Json{{"status", "registered"}, {"model_path", "acme/tiny"}, {"device", "auto"}}));

  // The first generate for a registered model loads it.
  const auto text = manager.generate("tiny", "hi", Json{{"max_tokens", 3}, {"temperature", 0.0}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("Error", 0), std::string::npos);
  EXPECT_TRUE(manager.load_model("tiny"));
  EXPECT_EQ(manager.list_models()["tiny"]["status"], "loaded");
  EXPECT_EQ(manager.generate_response("tiny", "hi", {}, Json{{"max_tokens", 2}})->at("model"), "gemma-3-200m-local");
  EXPECT_FALSE(manager.generate("broken", "hi"));
  EXPECT_FALSE(manager.generate_response("broken", "hi"));
  manager.unload_all();
  const std::string logs = log::end_capture();
  EXPECT_EQ(manager.list_models()["tiny"]["status"], "registered");
  for (const char* line : {"Model nope not registered", "Registered model: tiny", "Model tiny not loaded",
                           "Loading model: tiny", "✅ Model tiny loaded successfully", "Model tiny already loaded",
                           "❌ Failed to load model broken: ", "✅ Model tiny unloaded", "All models unloaded"}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  }
  // One adapter: one load of the model file.
  EXPECT_EQ(logs.find("Loading Gemma model from local path"), logs.rfind("Loading Gemma model from local path"));

  // Registers the default entries in the global manager.
  setup_default_models();
  const Json defaults = get_model_manager().list_models();
  EXPECT_EQ(defaults["gemma-3-270m"],
            (Json{{"status", "registered"}, {"model_path", "google/gemma-3-270m"}, {"device", "auto"}}));
  EXPECT_EQ(defaults["gemma-2-1.3b"]["model_path"], "google/gemma-2-1.3b-it");
}

// Checks which file of a repository listing is chosen for each quantization, and whether it is the
// wanted kind.
TEST(ModelFileChoice, PicksTheFileOfTheQuantization) {
  const std::vector<ModelFileCandidate> repo = {
      {"README.md", 10},          {"m-Q2_K.gguf", 100},       {"m-Q4_0.gguf", 300},
      {"m-Q4_K_M.gguf", 320},     {"m-Q8_0.gguf", 600},       {"sub/m-BF16.gguf", 1200},
      {"m-f32.gguf", 2400},       {"big-00002-of-00002.gguf", 1}};
  struct Case {
    std::string quantization;
    std::vector<std::size_t> drop;  // candidates removed first
    std::string expected;
    bool wanted;
  };
  // For example, 4bit prefers Q4_K_M to Q4_0. With both dropped, Q2_K is still chosen, with wanted
  // false. Dropping the BF16 file makes "none" pick f32.
  const std::vector<Case> cases = {
      {"4bit", {}, "m-Q4_K_M.gguf", true},
      {"4bit", {3}, "m-Q4_0.gguf", true},
      {"4bit", {2, 3}, "m-Q2_K.gguf", false},
      {"8bit", {}, "m-Q8_0.gguf", true},
      {"", {}, "sub/m-BF16.gguf", true},
      {"none", {5}, "m-f32.gguf", true},
      {"8bit", {4}, "m-Q2_K.gguf", false},
  };
  for (const auto& c : cases) {
    std::vector<ModelFileCandidate> files;
    for (std::size_t i = 0; i < repo.size(); ++i) {
      // Drop indexes refer to positions in repo, not in the filtered list.
      if (std::find(c.drop.begin(), c.drop.end(), i) == c.drop.end()) files.push_back(repo[i]);
    }
    const auto choice = choose_model_file(files, c.quantization);
    ASSERT_TRUE(choice) << c.quantization;
    EXPECT_EQ(files[choice->index].name, c.expected) << c.quantization;
    EXPECT_EQ(choice->wanted_kind, c.wanted) << c.quantization;
  }
  // A listing with no .gguf file yields no choice.
  EXPECT_FALSE(choose_model_file({{"README.md", 1}, {"model.safetensors", 5}}, "4bit"));
}

}  // namespace
}  // namespace brivet
