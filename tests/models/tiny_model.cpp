/*
 * Builds a small llama-architecture model as a GGUF file with ggml's own writer and saves it to
 * disk. set_vocabulary fills the tokenizer keys with a byte-level vocabulary, and write_tiny_model
 * adds the model metadata and optional chat template. It then derives every tensor's shape from
 * the options, sizes one ggml context to hold them all, and fills them with seeded random weights.
 * Each tensor is registered with the gguf context before the single write at the end. Both
 * contexts are owned by unique_ptrs, so they are freed on every exit path, including the throws.
 */
#include "tests/models/tiny_model.h"

#include <ggml.h>
#include <gguf.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivet::testing {
namespace {

// A template that wraps each message as "<|im_start|>role", a newline, the content, then
// "<|im_end|>". When a generation prompt is requested, it adds an opening assistant marker.
constexpr const char* kChatTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// Token types of the llama vocabulary.
constexpr std::int32_t kUnknown = 2, kControl = 3, kByte = 6;

// Ids 0 to 2 are <unk>, <s> and </s>, and byte b gets id b + 3, giving 259 tokens in all. For
// example, byte 0x41 is "<0x41>", with id 68.
void set_vocabulary(gguf_context* gguf) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<std::int32_t> types = {kUnknown, kControl, kControl};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // The longest name is "<0xFF>", 6 characters plus the terminator, so 8 bytes is enough.
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    tokens.emplace_back(name);
    types.push_back(kByte);
  }
  std::vector<const char*> texts;
  // These pointers borrow from tokens, which must stay unchanged until the array is written.
  for (const auto& t : tokens) texts.push_back(t.c_str());
  std::vector<float> scores(tokens.size(), 0.0f);
  gguf_set_val_str(gguf, "tokenizer.ggml.model", "llama");
  gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(gguf, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(gguf, "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", 2);
  // Asks the loader to prepend <s>, which the tests count as the extra prompt token.
  gguf_set_val_bool(gguf, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(gguf, "tokenizer.ggml.add_eos_token", false);
}

}  // namespace

void write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& o) {
  // Must equal the 3 special tokens plus the 256 byte tokens made by set_vocabulary.
  const int n_vocab = 3 + 256;
  const int n_head = 4;
  // Grouped-query attention: two key/value heads serve four query heads, so the key and value
  // weights have half as many rows as the query weights.
  const int n_head_kv = 2;
  // Integer division: the default n_embd of 64 gives 16 per head, and a width that is not a
  // multiple of 4 is truncated.
  const int head_dim = o.n_embd / n_head;

  gguf_context* gguf = gguf_init_empty();
  std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf_owner(gguf, gguf_free);
  gguf_set_val_str(gguf, "general.architecture", "llama");
  gguf_set_val_str(gguf, "general.name", "tiny-test-model");
  gguf_set_val_u32(gguf, "general.file_type", 0);  // all F32
  gguf_set_val_u32(gguf, "llama.context_length", o.n_ctx);
  gguf_set_val_u32(gguf, "llama.embedding_length", o.n_embd);
  gguf_set_val_u32(gguf, "llama.block_count", o.n_layer);
  gguf_set_val_u32(gguf, "llama.feed_forward_length", o.n_ff);
  gguf_set_val_u32(gguf, "llama.attention.head_count", n_head);
  gguf_set_val_u32(gguf, "llama.attention.head_count_kv", n_head_kv);
  gguf_set_val_u32(gguf, "llama.rope.dimension_count", head_dim);
  gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(gguf, "llama.vocab_size", n_vocab);
  set_vocabulary(gguf);
  if (o.chat_template) gguf_set_val_str(gguf, "tokenizer.chat_template", kChatTemplate);

  struct Shape {
    std::string name;
    std::int64_t ne0, ne1;  // ne1 0: a vector
  };
  // ne0 is the first ggml dimension (the row length); for example, token_embd is 64 by 259 with
  // the defaults.
  std::vector<Shape> shapes = {{"token_embd.weight", o.n_embd, n_vocab}, {"output_norm.weight", o.n_embd, 0}};
  for (int i = 0; i < o.n_layer; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    shapes.push_back({b + "attn_norm.weight", o.n_embd, 0});
    shapes.push_back({b + "attn_q.weight", o.n_embd, head_dim * n_head});
    shapes.push_back({b + "attn_k.weight", o.n_embd, head_dim * n_head_kv});
    shapes.push_back({b + "attn_v.weight", o.n_embd, head_dim * n_head_kv});
    // Maps the concatenated head outputs back to the embedding width.
    shapes.push_back({b + "attn_output.weight", head_dim * n_head, o.n_embd});
    shapes.push_back({b + "ffn_norm.weight", o.n_embd, 0});
    shapes.push_back({b + "ffn_gate.weight", o.n_embd, o.n_ff});
    shapes.push_back({b + "ffn_down.weight", o.n_ff, o.n_embd});
    shapes.push_back({b + "ffn_up.weight", o.n_embd, o.n_ff});
  }

  std::size_t bytes = 0;
  // Each tensor's F32 data plus ggml's per-tensor overhead. token_embd alone needs 64 × 259 × 4 =
  // 66,304 data bytes.
  for (const auto& s : shapes) bytes += s.ne0 * (s.ne1 ? s.ne1 : 1) * sizeof(float) + ggml_tensor_overhead();
  // 64 KiB of extra room. A null buffer lets ggml allocate the memory, and no_alloc false puts
  // tensor data inside it, so t->data below is usable.
  ggml_init_params params{bytes + (1u << 16), nullptr, false};
  ggml_context* ctx = ggml_init(params);
  if (!ctx) throw std::runtime_error("ggml_init failed");
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx_owner(ctx, ggml_free);

  // A fixed seed gives the same weights, and so the same greedy replies, for the same options.
  std::mt19937 rng(o.seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  for (const auto& s : shapes) {
    ggml_tensor* t = s.ne1 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.ne0, s.ne1)
                           : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.ne0);
    ggml_set_name(t, s.name.c_str());
    float* data = static_cast<float*>(t->data);
    // One-dimensional tensors are the RMS norm weights. Setting them to 1 leaves the normalised
    // values unscaled, while matrices get normal values with standard deviation 0.5.
    const bool norm = s.ne1 == 0;
    for (std::int64_t i = 0; i < ggml_nelements(t); ++i) data[i] = norm ? 1.0f : normal(rng);
    // The tensor's data stays in ctx, which lives until after the write below.
    gguf_add_tensor(gguf, t);
  }
  // false requests tensor data as well as metadata.
  if (!gguf_write_to_file(gguf, path.c_str(), false)) {
    throw std::runtime_error("could not write " + path.string());
  }
}

}  // namespace brivet::testing
