/*
 * Loads one GGUF file on the CPU through llama.cpp and generates text from it. The constructor
 * checks the file's magic, sets up the runtime once per process, loads the weights, and reads the
 * vocabulary and any chat template. generate can wrap the prompt in that template, then tokenizes
 * it and fits the reply budget to the model's training context. It decodes under the per-model
 * mutex in a single context, which is kept and reused while it is large enough. llama.cpp's error
 * log lines are collected per thread, so a failed load, context creation or decode can report the
 * runtime's own reason.
 */
#include "apis/llama_runtime.h"

#include <fmt/core.h>
#include <llama.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "util/text.h"

namespace brivet {
namespace {

// llama.cpp talks a lot while loading; only its errors are kept, per
// thread, so that a failed load can say why.
thread_local std::vector<std::string> runtime_errors;

// Installed as llama.cpp's log callback, so it runs on whichever thread logs. Only error-level
// lines are kept, with trailing newlines and spaces stripped and empty results dropped. At most 20
// are kept per thread, so a thread that keeps failing cannot grow the list without end.
void runtime_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR && text && runtime_errors.size() < 20) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) runtime_errors.push_back(line);
  }
}

// The most telling of the runtime's error lines since the last clear: the
// file reader's own complaint, else the loader's, without function names.
std::string runtime_error_reason(const char* fallback) {
  // Drops a leading word that ends in ": ", the function-name prefix of runtime log lines.
  // "gguf_init_from_file_impl: failed to read magic" becomes "failed to read magic". "cannot open
  // file: x" stays whole because a space comes before its colon.
  auto without_function = [](const std::string& line) {
    const auto colon = line.find(": ");
    return colon != std::string::npos && line.find(' ') > colon ? line.substr(colon + 2) : line;
  };
  // The file reader's lines start with "gguf_"; the first of them wins because it names the
  // lower-level cause.
  for (const auto& line : runtime_errors) {
    if (line.rfind("gguf_", 0) == 0) return without_function(line);
  }
  for (const auto& line : runtime_errors) {
    // 21 is the length of "error loading model: ", so only the text after it is kept, then
    // stripped of any function prefix of its own.
    const auto at = line.find("error loading model: ");
    if (at != std::string::npos) return without_function(line.substr(at + 21));
  }
  if (!runtime_errors.empty()) return without_function(runtime_errors.front());
  return fallback;
}

// call_once makes concurrent first loads install the log hook and initialize the backend exactly
// once. The hook is installed first so that errors from backend initialization already reach it.
void init_runtime_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(runtime_log, nullptr);
    llama_backend_init();
  });
}

// A clear reason for files that are not GGUF at all, before llama.cpp sees them.
void check_gguf_header(const std::filesystem::path& file) {
  // The error_code overload keeps a missing or unreadable path from throwing
  // std::filesystem_error, so it ends as ModelLoadError like the other load failures here.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw ModelLoadError(fmt::format("model file {} does not exist or is not a regular file", file.string()));
  }
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  // A file shorter than four bytes fails the read and is reported the same way as a wrong magic.
  if (!in.read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) {
    throw ModelLoadError(fmt::format("{} is not a GGUF model file", file.string()));
  }
}

// Decoding threads: every core, except that small models get fewer (about
// one per 16 MiB of weights): below that, keeping threads in step costs more
// than the work they share. BRIVET_LLAMA_THREADS overrides.
int thread_count(std::uint64_t model_bytes) {
  // The override is taken only when it parses as a positive integer; "0", "-2" or "abc" fall back
  // to the computed count.
  if (const char* forced = std::getenv("BRIVET_LLAMA_THREADS"); forced && std::atoi(forced) > 0) {
    return std::atoi(forced);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const auto cores = static_cast<std::uint64_t>(std::max(1u, std::thread::hardware_concurrency()));
  // 16u << 20 is 16 MiB. A 100 MiB model gives 6 threads and a 5 MiB one gives 1, the clamp's
  // lower bound. A 2 GiB model gives 128, cut to the core count.
  return static_cast<int>(std::clamp<std::uint64_t>(model_bytes / (16u << 20), 1, cores));
}

// Lets unique_ptr free the sampler chain on every path out of generate, throws included; the chain
// owns the samplers added to it.
struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

}  // namespace

struct LlamaModel::Impl {
  std::filesystem::path file;
  // Freed in the destructor after context, which was created from it and must go first.
  llama_model* model = nullptr;
  // Belongs to model and is not freed separately.
  const llama_vocab* vocab = nullptr;
  std::string chat_template;  // empty: none
  std::mutex decode_mutex;    // guards context
  llama_context* context = nullptr;
  // The size the runtime reports for the current context; prepare_context compares against it to
  // decide on reuse.
  std::uint32_t context_size = 0;

  ~Impl() {
    if (context) llama_free(context);
    if (model) llama_model_free(model);
  }

  // First tries a buffer of one token per byte plus 8 for added special tokens. When that is too
  // small, llama_tokenize returns the negated count it needs, so one retry at exactly that size
  // suffices. INT32_MIN reports a count that overflows int32 and is not retried.
  std::vector<llama_token> tokenize(const std::string& text, bool add_special, bool parse_special) const {
    std::vector<llama_token> tokens(text.size() + 8);
    int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                           static_cast<int32_t>(tokens.size()), add_special, parse_special);
    if (n < 0 && n != INT32_MIN) {
      tokens.resize(-n);
      n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                         static_cast<int32_t>(tokens.size()), add_special, parse_special);
    }
    if (n < 0) throw std::runtime_error("the prompt could not be tokenized");
    tokens.resize(n);
    return tokens;
  }

  // Formats the prompt as a single user turn and appends the assistant prefix. The call returns
  // the full formatted length even when the buffer is short, so a longer result is retried with a
  // buffer of exactly that length.
  std::string apply_template(const std::string& prompt) const {
    llama_chat_message message{"user", prompt.c_str()};
    std::vector<char> buffer(prompt.size() * 2 + 256);
    int n = llama_chat_apply_template(chat_template.c_str(), &message, 1, true, buffer.data(),
                                      static_cast<int32_t>(buffer.size()));
    if (n > static_cast<int>(buffer.size())) {
      buffer.resize(n);
      n = llama_chat_apply_template(chat_template.c_str(), &message, 1, true, buffer.data(), n);
    }
    if (n < 0) return prompt;  // a template the runtime does not know: the raw prompt
    return std::string(buffer.data(), n);
  }

  // A context holding at least `needed` positions; the old one is reused
  // (its memory cleared) when big enough. Call with decode_mutex held.
  void prepare_context(std::uint32_t needed) {
    // Clearing the memory, data included, makes the new prompt start at position 0 rather than
    // after the previous generation.
    if (context && context_size >= needed) {
      llama_memory_clear(llama_get_memory(context), true);
      return;
    }
    if (context) llama_free(context);
    context = nullptr;
    const auto train = static_cast<std::uint32_t>(std::max(1, llama_model_n_ctx_train(model)));
    // Rounds needed up to a multiple of 256, with at least 512 and at most the training length.
    // Needed 700 gives 768; needed 100 gives 512. generate never asks for more than the training
    // length.
    std::uint32_t size = std::min(train, std::max<std::uint32_t>(512, (needed + 255) / 256 * 256));
    llama_context_params params = llama_context_default_params();
    params.n_ctx = size;
    // Making n_batch equal to n_ctx lets generate decode the whole prompt in one llama_decode
    // call.
    params.n_batch = size;
    params.n_threads = thread_count(llama_model_size(model));
    params.n_threads_batch = params.n_threads;
    params.no_perf = true;
    context = llama_init_from_model(model, params);
    // context was set to null above, so a failed creation leaves no freed context behind for the
    // next call.
    if (!context) throw std::runtime_error("could not create a decoding context: " + runtime_error_reason("out of memory?"));
    context_size = llama_n_ctx(context);
  }

  std::string piece(llama_token token) const {
    char buffer[256];
    const int n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, false);
    return n > 0 ? std::string(buffer, n) : std::string();
  }
};

LlamaModel::LlamaModel(const std::filesystem::path& gguf_file) : impl_(std::make_unique<Impl>()) {
  init_runtime_once();
  check_gguf_header(gguf_file);
  impl_->file = gguf_file;
  // Clears this thread's collected errors so that the reason given for a failed load comes from
  // this load.
  runtime_errors.clear();
  llama_model_params params = llama_model_default_params();
  // No layers are offloaded; the whole model runs on the CPU.
  params.n_gpu_layers = 0;
  impl_->model = llama_model_load_from_file(gguf_file.c_str(), params);
  if (!impl_->model) {
    throw ModelLoadError(fmt::format("could not load the model file {}: {}", gguf_file.string(),
                                     runtime_error_reason("unreadable or damaged")));
  }
  impl_->vocab = llama_model_get_vocab(impl_->model);
  // A model without a template in its metadata leaves chat_template empty, which turns the
  // template off in generate.
  if (const char* tmpl = llama_model_chat_template(impl_->model, nullptr)) impl_->chat_template = tmpl;
}

LlamaModel::~LlamaModel() = default;

Generation LlamaModel::generate(const std::string& prompt, int max_tokens, double temperature,
                                bool use_chat_template) {
  Impl& m = *impl_;
  // The template applies only when it is asked for and present. parse_special follows the same
  // condition, so control-token text inserted by the template becomes control tokens, while
  // look-alike text in a raw prompt stays plain text.
  const std::string text = use_chat_template && !m.chat_template.empty() ? m.apply_template(prompt) : prompt;
  std::vector<llama_token> tokens = m.tokenize(text, true, use_chat_template && !m.chat_template.empty());
  Generation out;
  out.prompt_tokens = static_cast<int>(tokens.size());
  if (tokens.empty()) throw std::runtime_error("the prompt is empty");
  const int train = std::max(1, llama_model_n_ctx_train(m.model));
  // At least one position must remain for the reply, hence >= rather than >.
  if (static_cast<int>(tokens.size()) >= train) {
    throw std::runtime_error(
        fmt::format("the prompt has {} tokens; the model's context holds {}", tokens.size(), train));
  }
  // The reply budget is the requested count, with a negative one taken as 0, cut to the room left
  // in the training context. Training 8192, prompt 8000 and max_tokens 512 give 192. A budget of
  // zero returns with no decoding and no lock taken.
  const int limit = std::min(std::max(0, max_tokens), train - static_cast<int>(tokens.size()));
  if (limit == 0) return out;

  // The sampler chain is private to this call and built before the lock is taken.
  std::unique_ptr<llama_sampler, SamplerDeleter> sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (temperature > 0.0) {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(static_cast<float>(temperature)));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  } else {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
  }

  // Held from context preparation to the end of decoding: one model has one context, so its
  // generations run one after another.
  std::lock_guard lock(m.decode_mutex);
  m.prepare_context(static_cast<std::uint32_t>(tokens.size() + limit));
  std::string reply;
  // The first batch is the whole prompt and later ones are the single token just sampled, so
  // positions follow on in the context's memory.
  llama_batch batch = llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()));
  llama_token next = 0;
  // Decode the prompt, then one token at a time until an end-of-generation
  // token or the limit.
  while (true) {
    if (llama_decode(m.context, batch) != 0) {
      throw std::runtime_error("decoding failed: " + runtime_error_reason("no reason given"));
    }
    // -1 samples from the logits of the last token in the batch just decoded.
    next = llama_sampler_sample(sampler.get(), m.context, -1);
    // An end-of-generation token ends the reply without being appended or counted.
    if (llama_vocab_is_eog(m.vocab, next)) break;
    reply += m.piece(next);
    // Stops once limit tokens are appended; the context was sized for tokens.size() + limit
    // positions, so it never runs out.
    if (++out.reply_tokens == limit) break;
    // The batch points at next, which is declared outside the loop so it outlives each batch.
    batch = llama_batch_get_one(&next, 1);
  }
  // Pieces are raw bytes, and a reply cut at the limit can end inside a multi-byte character;
  // repair_utf8 makes the text valid UTF-8.
  out.text = text::repair_utf8(reply);
  return out;
}

int LlamaModel::count_tokens(const std::string& text) const {
  // An empty text is answered without calling the tokenizer. No special tokens are added, and
  // control-token text counts as plain text.
  if (text.empty()) return 0;
  return static_cast<int>(impl_->tokenize(text, false, false).size());
}

bool LlamaModel::has_chat_template() const { return !impl_->chat_template.empty(); }
std::uint64_t LlamaModel::parameter_count() const { return llama_model_n_params(impl_->model); }
std::uint64_t LlamaModel::size_bytes() const { return llama_model_size(impl_->model); }
const std::filesystem::path& LlamaModel::file() const { return impl_->file; }

}  // namespace brivet
