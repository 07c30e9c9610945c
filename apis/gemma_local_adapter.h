// GemmaLocalAdapter: the small model run on the user's own machine by the
// llama.cpp runtime (GGUF model files, CPU).
//
// The model comes from `local_path` when that is a .gguf file or a folder
// holding one, else from the hub repository `model_path` (hub_download.h),
// downloaded once into `cache_dir`. A model is downloaded only when asked
// for: by pull_hub_model (`brivet model pull`), or on first use when the
// setting `download_on_first_use` is true; otherwise a model that is not on
// this machine is a LocalModelNotPresent whose text says how to get one.
// Instruction-tuned models get their own chat template around the prompt.
//
// Safe to share between threads: generations of one model take turns,
// unload/reload may run while others generate (they finish on the old
// model). A load failure is a LocalModelLoadError, which callers treat as
// "no local model", like LocalModelUnavailable.
//
// get_gemma_local_adapter() keeps the adapters constructed so far, keyed by
// their settings, so that a model is loaded once per process; a failed load
// is remembered for a few minutes so that queries do not retry it each time.
// A caller that must not wait for a download (the server's query path) has
// it run on a background thread instead and goes on without the model.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "apis/base_adapter.h"
#include "apis/small_model_adapter.h"
#include "util/json_io.h"

namespace brivet {

class LlamaModel;

// No local model: the base of every reason the local adapter cannot serve.
class LocalModelUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The model could not be loaded (no file, download failed, damaged file).
class LocalModelLoadError : public LocalModelUnavailable {
 public:
  using LocalModelUnavailable::LocalModelUnavailable;
};

// The model is not on this machine and downloading it on first use is not
// allowed. The text is one sentence naming `brivet model pull`.
class LocalModelNotPresent : public LocalModelLoadError {
 public:
  using LocalModelLoadError::LocalModelLoadError;
};

// Whether the settings allow downloading the model on first use
// (`download_on_first_use` is true; false when absent).
bool model_download_allowed(const Json& settings);

class GemmaLocalAdapter : public SmallModelAdapter, public BaseAdapter {
 public:
  // `settings`: the local_engine.gemma section (model_path, local_path,
  // hf_token_path, device, quantization, cache_dir, download_on_first_use,
  // ...). Loads the access token, then the model. Throws LocalModelLoadError
  // (LocalModelNotPresent when the model is not here to load).
  explicit GemmaLocalAdapter(const Json& settings);
  ~GemmaLocalAdapter() override;

  // The reply text; never throws ("Error: {error}" instead).
  std::string generate(const std::string& prompt, int max_tokens = 512, double temperature = 0.7) override;

  // {response, model, tokens_used, response_time, context_resolved, device,
  // quantization}; `settings` may carry max_tokens (512) and temperature
  // (0.7). Throws on failure.
  Json generate_response(const std::string& prompt, const std::vector<std::string>& context_refs = {},
                         const Json& settings = Json::object()) override;
  Json get_model_info() override;
  Json get_usage_stats() override;

  void unload_model();
  void reload_model();  // throws LocalModelLoadError

  // The resolved device ("cpu" in this build unless another name was set).
  std::string device() const;

 private:
  void load_hf_token();
  void load_model();
  std::shared_ptr<LlamaModel> loaded() const;

  Json settings_;
  std::string model_path_;
  std::string local_path_;
  std::string hf_token_path_;
  std::string device_setting_;
  std::optional<std::string> quantization_;
  std::string cache_dir_;
  bool download_allowed_ = false;
  std::string device_;
  std::optional<std::string> token_;

  mutable std::mutex mutex_;  // guards model_
  std::shared_ptr<LlamaModel> model_;
};

// What get_gemma_local_adapter does with a model that must be downloaded.
enum class ModelDownload {
  kWait,          // download and load it, then return (the command line)
  kInBackground,  // start that on a background thread and throw at once
};

// The adapter for `settings`, constructed at first use and kept for the
// process. Throws what the constructor throws; a failure is remembered and
// thrown again without loading for the next few minutes. Concurrent calls
// for the same settings wait for one load.
//
// A model that is not on this machine and may not be downloaded on first
// use is a LocalModelNotPresent, logged once and remembered like a failure;
// but a call that finds the model arrived meanwhile (`brivet model pull` in
// another process) loads it at once.
//
// kInBackground: when the model is neither a local file nor downloaded
// already and may be downloaded, its download and load start on a
// background thread (one at a time in the process) and LocalModelUnavailable
// is thrown, also by the calls made while it runs; once it has ended, calls
// return the adapter or throw its remembered failure. A model on this
// machine loads as with kWait.
std::shared_ptr<GemmaLocalAdapter> get_gemma_local_adapter(const Json& settings,
                                                           ModelDownload download = ModelDownload::kWait);

// What `brivet model pull` fetched: the repository, its model file, and
// whether that file was complete on this machine already; whether the
// repository is the settings' model_path, and the local_path model file
// that is loaded before it, if any.
struct PulledModel {
  std::string repo;
  std::filesystem::path file;
  bool already_present = false;
  bool configured = true;
  std::optional<std::filesystem::path> local_file;
};

// Downloads the GGUF file of `repo` (default: the settings' model_path) for
// the settings' quantization into their cache_dir, with the access token the
// adapter would use, showing the download's progress; an interrupted
// download's .part is resumed. Throws HubError.
PulledModel pull_hub_model(const Json& settings, const std::optional<std::string>& repo = std::nullopt);

// Ends a background download (it fails; its .part stays for the next load)
// and any later one, and waits for the background thread to finish. For a
// process that is ending.
void stop_background_model_load();

}  // namespace brivet
