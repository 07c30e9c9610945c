// Writes a tiny random-weight model of the llama architecture as a GGUF
// file (ggml's own writer): a byte-level vocabulary (256 byte tokens plus
// <unk>, <s>, </s>: one token per byte of text), two layers, a chat template. Its replies are nonsense,
// but every step of loading and generating runs as with a real model.
#pragma once

#include <cstdint>
#include <filesystem>

namespace brivet::testing {

struct TinyModelOptions {
  int n_embd = 64;
  int n_layer = 2;
  int n_ff = 128;
  int n_ctx = 4096;
  std::uint32_t seed = 42;
  bool chat_template = true;
};

// Writes the model to `path`; throws std::runtime_error when writing fails.
void write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& options = {});

}  // namespace brivet::testing
