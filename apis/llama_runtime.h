// The local model runtime: one GGUF model loaded by llama.cpp on the CPU,
// and text generation with it. llama.cpp's headers stay inside the .cpp.
//
// Safe to share between threads: tokenizing runs in parallel; generations
// of one model take turns (one decoding context per model, reused).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace brivet {

// A model file that cannot be loaded: not there, not GGUF, truncated,
// an architecture the runtime does not know. The text says which and why.
class ModelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Generation {
  std::string text;       // the continuation only, valid UTF-8
  int prompt_tokens = 0;  // tokens of the prompt as sent (template included)
  int reply_tokens = 0;   // tokens generated, end-of-generation token excluded
};

class LlamaModel {
 public:
  // Loads the model (memory-mapped). Throws ModelLoadError.
  explicit LlamaModel(const std::filesystem::path& gguf_file);
  ~LlamaModel();
  LlamaModel(const LlamaModel&) = delete;
  LlamaModel& operator=(const LlamaModel&) = delete;

  // Generates at most `max_tokens` tokens after `prompt`, stopping at the
  // model's end-of-generation tokens. With `use_chat_template` and a model
  // that carries a chat template, the prompt is sent as one user turn.
  // Temperature 0 (or below) decodes greedily; above 0 samples. Throws
  // std::runtime_error when the prompt does not fit the model's context or
  // decoding fails.
  Generation generate(const std::string& prompt, int max_tokens, double temperature, bool use_chat_template = true);

  // Tokens of `text` by the model's tokenizer (no special tokens added).
  int count_tokens(const std::string& text) const;

  bool has_chat_template() const;
  std::uint64_t parameter_count() const;
  std::uint64_t size_bytes() const;  // bytes of all weights
  const std::filesystem::path& file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivet
