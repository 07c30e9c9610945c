// The local model adapter on the tests' tiny model (or a GGUF file given as
// argument): load time, prompt and generation tokens per second, the
// adapter's own cost per call beyond decoding, and the second query's cost
// once the model is loaded (the process cache: no reload, no file read).
//   local_model_bench [MODEL.gguf]
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "apis/gemma_local_adapter.h"
#include "apis/llama_runtime.h"
#include "tests/models/tiny_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path model_file;
  fs::path scratch = fs::temp_directory_path() / fmt::format("brivet-local-model-bench-{}", ::getpid());
  if (argc > 1) {
    model_file = argv[1];
  } else {
    fs::create_directories(scratch);
    model_file = scratch / "tiny.gguf";
    brivet::testing::write_tiny_model(model_file);
  }
  const brivet::Json settings{{"local_path", model_file.string()}, {"model_path", "bench/tiny"},
                              {"quantization", nullptr}, {"hf_token_path", ""}};

  const double load = median_seconds(5, [&] { brivet::LlamaModel model(model_file); });
  brivet::LlamaModel model(model_file);

  std::string long_prompt;
  while (model.count_tokens(long_prompt) < 400) long_prompt += "where is the parser of the index defined ";
  brivet::Generation prompt_only;
  const double prompt_time = median_seconds(5, [&] { prompt_only = model.generate(long_prompt, 1, 0.0, false); });
  brivet::Generation generated;
  const double gen_time = median_seconds(5, [&] { generated = model.generate("a", 64, 0.8, false); });
  const double first_token = median_seconds(5, [&] { model.generate("a", 1, 0.8, false); });

  auto adapter = brivet::get_gemma_local_adapter(settings);
  // A call with no token to decode: everything the adapter does around llama.cpp.
  const double overhead = median_seconds(200, [&] {
    adapter->generate_response("where is the parser defined?", {}, brivet::Json{{"max_tokens", 0}});
  });
  const double second_query = median_seconds(1000, [&] { brivet::get_gemma_local_adapter(settings); });

  fmt::print("model: {} ({:.2f} MB, {} parameters)\n", model_file.string(), model.size_bytes() / 1048576.0,
             model.parameter_count());
  fmt::print("load: {:.1f} ms\n", load * 1000);
  fmt::print("prompt: {} tokens in {:.1f} ms = {:.0f} tokens/s\n", prompt_only.prompt_tokens, prompt_time * 1000,
             prompt_only.prompt_tokens / prompt_time);
  const double per_token = generated.reply_tokens > 1 ? (gen_time - first_token) / (generated.reply_tokens - 1) : 0;
  fmt::print("generation: {} tokens in {:.1f} ms = {:.0f} tokens/s\n", generated.reply_tokens, gen_time * 1000,
             per_token > 0 ? 1 / per_token : 0.0);
  fmt::print("adapter overhead per call (no decoding): {:.1f} us\n", overhead * 1e6);
  fmt::print("second query, model already loaded: {:.2f} us\n", second_query * 1e6);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
