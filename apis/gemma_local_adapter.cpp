/*
 * Implements the local model adapter. Settings become a model source, and a GGUF file is taken
 * from a local path, the hub cache or a hub download, then held behind a mutex-guarded shared
 * pointer. Replies are generated with any resolved context placed ahead of the prompt. A
 * process-wide registry keeps one slot per set of loading settings, with the adapter, a remembered
 * failure and load flags, and a condition variable wakes callers waiting on a load. At most one
 * background thread downloads at a time; pull_hub_model serves the command line, and
 * stop_background_model_load serves shutdown.
 */
#include "apis/gemma_local_adapter.h"

#include <fmt/core.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "apis/gguf_model_files.h"
#include "apis/hub_download.h"
#include "apis/llama_runtime.h"
#include "util/log.h"
#include "util/time_format.h"

namespace brivet {
namespace {

const log::Logger kLog("apis.gemma_local_adapter");
constexpr const char* kReplyModel = "gemma-3-200m-local";
// How long a failed load is remembered before the next query tries again.
constexpr auto kRetryAfter = std::chrono::minutes(3);

// Falls back when the key is absent or not a string: {"device": 1} gives the fallback.
std::string text_setting(const Json& settings, const char* key, const std::string& fallback) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

// With no resolved references the prompt is returned unchanged. For each reference, an object's
// "data" member is used if present, otherwise the whole value. Strings go in as they are and
// anything else as its JSON dump, so a failed reference shows its {"error": ...} mapping.
std::string enriched_prompt(const std::string& prompt, const Json& resolved) {
  if (resolved.empty()) return prompt;
  std::string lines;
  for (const auto& [ref, value] : resolved.items()) {
    const std::string data = value.is_object() && value.contains("data")
                                 ? (value["data"].is_string() ? value["data"].get<std::string>() : value["data"].dump())
                                 : (value.is_string() ? value.get<std::string>() : value.dump());
    if (!lines.empty()) lines += "\n";
    lines += fmt::format("Context from {}: {}", ref, data);
  }
  return fmt::format("Context Information:\n{}\n\nBased on the above context, please respond to:\n{}", lines, prompt);
}

// Where a model comes from, as the settings say.
struct ModelSource {
  std::string model_path;
  std::string local_path;
  std::optional<std::string> quantization;
  std::string cache_dir;
  bool download_allowed = false;

  // A missing quantization becomes an empty string in the request.
  HubModelRequest hub_request(std::optional<std::string> token = std::nullopt) const {
    return {model_path, quantization.value_or(""), std::move(token), cache_dir};
  }
};

// An absent quantization defaults to "4bit", and a string is taken as given. A present non-string
// value such as null leaves it empty, which is reported elsewhere as "none".
ModelSource model_source(const Json& settings) {
  ModelSource s;
  s.model_path = text_setting(settings, "model_path", "gpt2");
  s.local_path = text_setting(settings, "local_path", "./models/gpt2");
  const auto q = settings.find("quantization");
  if (q == settings.end()) s.quantization = "4bit";
  else if (q->is_string()) s.quantization = q->get<std::string>();
  s.cache_dir = text_setting(settings, "cache_dir", "./models");
  s.download_allowed = model_download_allowed(settings);
  return s;
}

// Whether loading the model needs no network: a local file, or a file of
// the hub cache (one of another kind too when downloading is not allowed,
// as the load then takes it). A malformed hub id counts too (its load fails
// at once).
bool loads_without_network(const Json& settings) {
  const ModelSource s = model_source(settings);
  if (find_local_model_file(s.local_path, s.quantization.value_or(""))) return true;
  try {
    const HubModelRequest request = s.hub_request();
    return (s.download_allowed ? cached_hub_model(request) : downloaded_hub_model(request)).has_value();
  } catch (const HubError&) {
    // A request that raises HubError counts as needing no network.
    return true;
  }
}

std::string not_present_text(const std::string& repo) {
  return fmt::format("No local model is on this machine: run `brivet model pull` to download {} (or set "
                     "local_engine.gemma.local_path to a .gguf file, or local_engine.gemma.download_on_first_use "
                     "to true to download it when first needed)",
                     repo);
}

// The hub access token: HF_TOKEN, else the content of the token file. Never fails.
std::optional<std::string> read_hf_token(const std::string& token_path) {
  try {
    const char* env = std::getenv("HF_TOKEN");
    if (env && *env) {
      kLog.info("Loaded Hugging Face token from HF_TOKEN environment variable");
      return std::string(env);
    }
    std::error_code ec;
    if (!token_path.empty() && std::filesystem::exists(token_path, ec)) {
      std::ifstream in(token_path);
      // Throwing hands the failure to the catch below, which logs it and returns nullopt.
      if (!in) throw std::runtime_error("cannot read " + token_path);
      std::stringstream content;
      content << in.rdbuf();
      const std::string token = trim(content.str());
      if (!token.empty()) {
        kLog.info("Loaded Hugging Face token from config file");
        return token;
      }
    }
    kLog.warning("HF token not found in HF_TOKEN environment variable or config file, proceeding without authentication");
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Failed to load HF token: {}", e.what()));
  }
  return std::nullopt;
}

}  // namespace

bool model_download_allowed(const Json& settings) {
  // Only a JSON boolean true allows downloading; the string "true" or a non-object settings value
  // gives false.
  if (!settings.is_object()) return false;
  const auto it = settings.find("download_on_first_use");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

GemmaLocalAdapter::GemmaLocalAdapter(const Json& settings)
    : BaseAdapter("", std::nullopt), settings_(settings.is_object() ? settings : Json::object()) {
  ModelSource source = model_source(settings_);
  model_path_ = std::move(source.model_path);
  local_path_ = std::move(source.local_path);
  quantization_ = std::move(source.quantization);
  cache_dir_ = std::move(source.cache_dir);
  download_allowed_ = source.download_allowed;
  hf_token_path_ = text_setting(settings_, "hf_token_path", "./config/hf_token.txt");
  device_setting_ = text_setting(settings_, "device", "auto");
  // The token is read first because the hub request built while loading carries it.
  load_hf_token();
  load_model();
}

GemmaLocalAdapter::~GemmaLocalAdapter() = default;

void GemmaLocalAdapter::load_hf_token() { token_ = read_hf_token(hf_token_path_); }

void GemmaLocalAdapter::load_model() {
  const std::string quantization = quantization_.value_or("none");
  // Every exit, whether success or either failure, removes HF_TOKEN from the process environment.
  // A later read_hf_token then falls back to the token file.
  try {
    const auto local_file = find_local_model_file(local_path_, quantization_.value_or(""));
    const HubModelRequest request{model_path_, quantization_.value_or(""), token_, cache_dir_};
    // Without leave to download, only a file downloaded earlier serves.
    std::optional<std::filesystem::path> downloaded;
    // This applies only when there is no local file and no leave to download: an earlier download
    // is the only remaining source.
    if (!local_file && !download_allowed_) {
      // A malformed repository id fails below, before any network use.
      bool malformed = false;
      try {
        downloaded = downloaded_hub_model(request);
      } catch (const HubError&) {
        malformed = true;
      }
      // A malformed id skips this error and is left to the fetch below, whose failure surfaces as
      // LocalModelLoadError.
      if (!downloaded && !malformed) throw LocalModelNotPresent(not_present_text(model_path_));
    }
    const std::string source = local_file ? local_file->string() : model_path_;
    kLog.info(local_file ? "Loading Gemma model from local path: " + source
                         : "Loading Gemma model from Hugging Face: " + source);
    // This build runs models on the CPU only.
    if (device_setting_ == "auto") {
      device_ = "cpu";
    } else if (device_setting_ == "cuda") {
      kLog.warning("CUDA requested but not available, falling back to CPU");
      device_ = "cpu";
    } else {
      device_ = device_setting_;
    }
    if (token_) kLog.info("Using Hugging Face authentication for model download");
    // The order of precedence is the local file, then a file downloaded earlier, then the fetch,
    // which may download.
    const std::filesystem::path file = local_file ? *local_file : downloaded ? *downloaded : fetch_hub_model(request);
    auto model = std::make_shared<LlamaModel>(file);
    {
      // The pointer is swapped under the mutex; generations already holding the old pointer keep
      // that model alive until they finish.
      std::lock_guard lock(mutex_);
      model_ = std::move(model);
    }
    kLog.info(fmt::format("Gemma model loaded successfully on {}", device_));
    kLog.info(fmt::format("Model source: {}", source));
    kLog.info(fmt::format("Quantization: {}", quantization));
    ::unsetenv("HF_TOKEN");
  } catch (const LocalModelNotPresent& e) {
    kLog.warning(e.what());
    ::unsetenv("HF_TOKEN");
    throw;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Failed to load Gemma model: {}", e.what()));
    ::unsetenv("HF_TOKEN");
    // This catch comes after the LocalModelNotPresent one, so that type passes through unchanged.
    // Every other failure is rewrapped with its message kept.
    throw LocalModelLoadError(e.what());
  }
}

// Returns a copy of the pointer taken under the lock, so the caller's model survives a concurrent
// unload.
std::shared_ptr<LlamaModel> GemmaLocalAdapter::loaded() const {
  std::lock_guard lock(mutex_);
  return model_;
}

Json GemmaLocalAdapter::generate_response(const std::string& prompt, const std::vector<std::string>& context_refs,
                                          const Json& settings) {
  try {
    const double start = timefmt::now_epoch();
    const int max_tokens = settings.is_object() ? settings.value("max_tokens", 512) : 512;
    const double temperature = settings.is_object() ? settings.value("temperature", 0.7) : 0.7;
    Json resolved = Json::object();
    std::string text = prompt;
    if (!context_refs.empty()) {
      // References are resolved only when some are given. context_resolved reports the number of
      // distinct references.
      resolved = resolve_context_refs(context_refs);
      text = enriched_prompt(prompt, resolved);
    }
    const auto model = loaded();
    if (!model) throw std::runtime_error("Model not loaded");
    const Generation generation = model->generate(text, max_tokens, temperature);
    // Sums both sides of the exchange: 40 prompt tokens and 60 reply tokens give 100.
    const int tokens_used = generation.prompt_tokens + generation.reply_tokens;
    const double elapsed = timefmt::now_epoch() - start;
    track_metrics("gemma_generate", tokens_used, elapsed);
    Json reply = Json::object();
    reply["response"] = generation.text;
    reply["model"] = kReplyModel;
    reply["tokens_used"] = tokens_used;
    reply["response_time"] = elapsed;
    reply["context_resolved"] = resolved.size();
    reply["device"] = device_;
    reply["quantization"] = quantization_.value_or("none");
    return reply;
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Gemma generation error: {}", e.what()));
    // The failure is logged here and then rethrown unchanged.
    throw;
  }
}

std::string GemmaLocalAdapter::generate(const std::string& prompt, int max_tokens, double temperature) {
  try {
    // Any failure, including a missing model, becomes the returned text "Error: {message}".
    return generate_response(prompt, {}, Json{{"max_tokens", max_tokens}, {"temperature", temperature}})["response"]
        .get<std::string>();
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Gemma generate wrapper error: {}", e.what()));
    return fmt::format("Error: {}", e.what());
  }
}

Json GemmaLocalAdapter::get_model_info() {
  const auto model = loaded();
  if (!model) return Json{{"error", "Model not loaded"}};
  Json info = Json::object();
  // Uses the last path segment: "org/name" gives "name-local". With no slash, npos + 1 wraps to 0
  // and the whole id is kept.
  info["model_name"] = model_path_.substr(model_path_.find_last_of('/') + 1) + "-local";
  info["model_path"] = model_path_;
  info["device"] = device_;
  info["quantization"] = quantization_.value_or("none");
  info["parameters"] = model->parameter_count();
  // An inference runtime keeps no gradients: every parameter counts.
  info["trainable_parameters"] = model->parameter_count();
  // Converts bytes to MB at 1048576 bytes each.
  info["model_size_mb"] = model->size_bytes() / 1048576.0;
  return info;
}

Json GemmaLocalAdapter::get_usage_stats() {
  Json stats = Json::object();
  stats["provider"] = "Local Gemma 3 200M";
  stats["model"] = kReplyModel;
  stats["session_duration"] = session_duration();
  stats["device"] = device_;
  stats["quantization"] = quantization_.value_or("none");
  // These figures are fixed; no GPU use or request count is tracked.
  stats["gpu_memory_allocated_mb"] = 0;
  stats["gpu_memory_reserved_mb"] = 0;
  stats["requests_processed"] = 0;
  stats["status"] = "active";
  return stats;
}

void GemmaLocalAdapter::unload_model() {
  std::shared_ptr<LlamaModel> old;
  {
    std::lock_guard lock(mutex_);
    // The model is taken out under the lock and released outside it; the model itself ends when
    // the last generation holding it finishes.
    old.swap(model_);
  }
  if (old) kLog.info("Gemma model unloaded");
}

// If the new load throws, the adapter is left with no model, and generate_response then throws
// "Model not loaded".
void GemmaLocalAdapter::reload_model() {
  unload_model();
  load_model();
}

std::string GemmaLocalAdapter::device() const { return device_; }

namespace {

struct Slot {
  std::shared_ptr<GemmaLocalAdapter> adapter;
  // Non-empty when the last load failed. failed_at starts the three-minute window during which
  // that failure is rethrown.
  std::string failure;
  std::chrono::steady_clock::time_point failed_at;
  bool loading = false;        // a load is under way
  bool in_background = false;  // ... on the background thread
  bool not_present = false;    // the failure: no model here, none to be downloaded
};

struct Adapters {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Slot> slots;
  // True while a background load thread runs, which allows one such thread at a time.
  bool background_running = false;
};

// Never destroyed: a background load may still run while the process ends.
Adapters& adapters() {
  static auto* all = new Adapters;
  return *all;
}

// Keyed by what loading reads: the server passes each request's max_tokens
// and temperature along, which must not load the model again.
std::string slot_key(const Json& settings) {
  // Only loading-related keys enter the key: {"model_path":"a/b","max_tokens":100} and
  // {"model_path":"a/b"} share one slot.
  Json loading = Json::object();
  if (settings.is_object()) {
    for (const char* name : {"model_path", "local_path", "hf_token_path", "device", "quantization", "cache_dir",
                             "download_on_first_use"}) {
      if (settings.contains(name)) loading[name] = settings[name];
    }
  }
  return loading.dump();
}

// Records the outcome of a load in its slot and wakes the waiters.
void conclude_load(Adapters& all, Slot& slot, std::shared_ptr<GemmaLocalAdapter> adapter, const std::string& failure) {
  // Success clears the failure. The not-present flag is cleared too, and the caller that found the
  // model missing sets it again afterwards.
  slot.loading = false;
  slot.in_background = false;
  slot.adapter = std::move(adapter);
  slot.failure = slot.adapter ? "" : failure;
  slot.not_present = false;
  slot.failed_at = std::chrono::steady_clock::now();
  all.changed.notify_all();
}

void load_in_background(const std::string& key, const Json& settings) {
  // The key and settings are copied into the detached thread, so the caller's copies may end
  // first.
  std::thread([key, settings] {
    std::shared_ptr<GemmaLocalAdapter> adapter;
    std::string failure;
    try {
      adapter = std::make_shared<GemmaLocalAdapter>(settings);
      kLog.info("The local model is loaded; queries use it from now on");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    Adapters& all = adapters();
    std::lock_guard lock(all.mutex);
    // The slot is looked up again under the lock; the thread keeps no reference across the load.
    conclude_load(all, all.slots[key], std::move(adapter), failure);
    all.background_running = false;
  }).detach();
}

}  // namespace

std::shared_ptr<GemmaLocalAdapter> get_gemma_local_adapter(const Json& settings, ModelDownload download) {
  // Null settings are treated as an empty object, so both map to the same slot.
  const Json given = settings.is_null() ? Json::object() : settings;
  const std::string key = slot_key(given);
  Adapters& all = adapters();
  std::unique_lock lock(all.mutex);
  Slot& slot = all.slots[key];  // map nodes stay where they are
  // Returns a loaded adapter, rethrows a failure less than three minutes old, or waits on a load
  // in progress. A caller asking not to wait is refused instead when the running load is a
  // background one.
  for (;;) {
    if (slot.adapter) return slot.adapter;
    // A failure older than kRetryAfter falls through to a fresh load.
    if (!slot.loading && !slot.failure.empty() && std::chrono::steady_clock::now() - slot.failed_at < kRetryAfter) {
      // A model pulled since the last call is loaded at once.
      if (slot.not_present && loads_without_network(given)) break;
      if (slot.not_present) throw LocalModelNotPresent(slot.failure);
      throw LocalModelLoadError(slot.failure);
    }
    if (!slot.loading) break;
    if (slot.in_background && download == ModelDownload::kInBackground) {
      throw LocalModelUnavailable("the local model is still being downloaded");
    }
    // Waiting releases the mutex. conclude_load's notify_all wakes the waiter, and the loop checks
    // the slot again.
    all.changed.wait(lock);
  }
  const bool here = loads_without_network(given);
  if (!here && !model_download_allowed(given)) {
    const std::string why = not_present_text(model_source(given).model_path);
    kLog.warning(why);
    conclude_load(all, slot, nullptr, why);
    // Set after conclude_load, which clears the flag.
    slot.not_present = true;
    throw LocalModelNotPresent(why);
  }
  // Only a model that must be downloaded goes to the background; a file already here loads
  // synchronously below.
  if (download == ModelDownload::kInBackground && !here) {
    // A second download is refused, not queued. Its slot keeps no failure, so a later call tries
    // again.
    if (all.background_running) {
      throw LocalModelUnavailable("another local model is being downloaded first");
    }
    slot.loading = true;
    slot.in_background = true;
    all.background_running = true;
    kLog.info(fmt::format("The local model {} is not on this machine: downloading it in the background; "
                          "queries are answered without it meanwhile",
                          model_source(given).model_path));
    try {
      // Starting a thread can throw std::system_error; the slot and the flag are then reset before
      // rethrowing.
      load_in_background(key, given);
    } catch (const std::exception& e) {  // no thread to be had
      conclude_load(all, slot, nullptr, e.what());
      all.background_running = false;
      throw LocalModelLoadError(e.what());
    }
    // The slot stays marked as loading in the background, so calls made meanwhile throw at the
    // check above until the thread concludes.
    throw LocalModelUnavailable("the local model is being downloaded");
  }
  slot.loading = true;
  // The mutex is released during construction so calls for other slots proceed. Calls for this key
  // see loading and wait.
  lock.unlock();
  std::shared_ptr<GemmaLocalAdapter> adapter;
  std::string failure;
  try {
    adapter = std::make_shared<GemmaLocalAdapter>(given);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lock.lock();
  conclude_load(all, slot, adapter, failure);
  // The failure is recorded before throwing, so calls within the next three minutes rethrow it
  // without loading.
  if (!adapter) throw LocalModelLoadError(failure);
  return adapter;
}

PulledModel pull_hub_model(const Json& settings, const std::optional<std::string>& repo) {
  const Json given = settings.is_object() ? settings : Json::object();
  ModelSource source = model_source(given);
  PulledModel pulled;
  // configured is true when no repository is named or the named one equals the settings'
  // model_path.
  pulled.configured = !repo || *repo == source.model_path;
  // Looked up from the settings' local_path before any repository override.
  pulled.local_file = find_local_model_file(source.local_path, source.quantization.value_or(""));
  if (repo) source.model_path = *repo;
  const HubModelRequest request =
      source.hub_request(read_hf_token(text_setting(given, "hf_token_path", "./config/hf_token.txt")));
  // The complete files before, to tell a download from a file already here.
  std::set<std::filesystem::path> before;
  // Errors are reported through the error code, so a missing cache folder ends the loop with an
  // empty set.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(hub_cache_folder(source.cache_dir, source.model_path), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) before.insert(it->path());
  }
  pulled.repo = source.model_path;
  pulled.file = fetch_hub_model(request);
  // Counts as already present only when the returned path was a complete regular file before the
  // fetch.
  pulled.already_present = before.count(pulled.file) > 0;
  return pulled;
}

void stop_background_model_load() {
  // Downloads are stopped first so that the background fetch fails and the thread can conclude.
  // Only then does the wait for background_running to fall to false begin.
  stop_hub_downloads();
  Adapters& all = adapters();
  std::unique_lock lock(all.mutex);
  all.changed.wait(lock, [&] { return !all.background_running; });
}

}  // namespace brivet
