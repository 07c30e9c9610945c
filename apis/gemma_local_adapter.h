// GemmaLocalAdapter: the small model run on the user's own machine. This
// program has no local model runtime built in, so constructing an adapter
// throws LocalModelUnavailable, which callers treat as "no local model"
// (distinct from any other construction failure). The seam stays so that a
// build with a runtime only has to fill it in.
//
// get_gemma_local_adapter() keeps the adapters constructed so far, keyed by
// their settings, so that a loaded model is not loaded again for every query.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "apis/small_model_adapter.h"
#include "util/json_io.h"

namespace brivet {

// Thrown when the program has no local model runtime.
class LocalModelUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GemmaLocalAdapter : public SmallModelAdapter {
 public:
  // `settings`: the local_engine.gemma section (model_path, device,
  // quantization, max_tokens, temperature, cache_dir, ...). Throws
  // LocalModelUnavailable when no runtime is built in.
  explicit GemmaLocalAdapter(const Json& settings);

  std::string generate(const std::string& prompt, int max_tokens = 512, double temperature = 0.7) override;

  // The device setting ("auto" unless given).
  std::string device() const;

 private:
  Json settings_;
};

// The adapter for `settings`, constructed at first use and kept for the
// process. Throws what the constructor throws; a failure is not kept.
std::shared_ptr<GemmaLocalAdapter> get_gemma_local_adapter(const Json& settings);

}  // namespace brivet
