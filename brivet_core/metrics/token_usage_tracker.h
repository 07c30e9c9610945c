// TokenUsageTracker: the accounts of what the small routing models cost.
// Each routed query hands in the model service's token counts; the tracker
// normalises them, computes the completion gap (billed minus native
// completion tokens), prices the call from MODEL_PRICING and accumulates
// day, provider, model and lifetime totals in the `token_usage` section of
// the metrics file, which it reads and writes under the file's lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/atomic_file.h"
#include "util/file_stamp.h"
#include "util/json_io.h"

namespace brivet {

struct ModelPrice {
  const char* model;
  double input;   // US dollars per 1,000 prompt tokens
  double output;  // US dollars per 1,000 completion tokens
};

// Price rows in lookup order (the order matters for the substring rule).
extern const std::vector<ModelPrice> MODEL_PRICING;

class TokenUsageTracker {
 public:
  // Makes sure the metrics file holds a `token_usage` section. A file that
  // cannot be parsed is kept aside and a new one holding only that section
  // takes its place.
  explicit TokenUsageTracker(std::filesystem::path project_root, std::string metrics_path = "brivet/metrics.json");

  // Records one call; returns its usage entry. Throws when the metrics file
  // lacks the section, and DamagedFileError (the file kept aside, nothing
  // written) when it cannot be parsed.
  Json log_token_usage(const Json& provider_record, const std::optional<std::string>& trace_id = std::nullopt);

  // Totals of the entries of the last `days` × 24 hours, plus the lifetime,
  // provider and performance sections; {"error": ...} without a metrics file.
  Json get_token_usage_summary(int days = 7) const;

  // The same summary, and how many of the window's entries have a
  // completion gap above 0. Kept until the metrics file changes or an entry
  // leaves the window, so repeated calls do not read the file again.
  struct Window {
    Json summary;
    long long calls_with_gaps = 0;
  };
  Window get_token_usage_window(int days = 7) const;
  // The same, with a source of the file's "token_usage" section held in
  // memory: given the file's stamp, the section when it is the file's
  // current content, else nullopt (the file is read).
  using SectionInMemory = std::function<std::optional<Json>(const FileStamp&)>;
  Window get_token_usage_window(int days, const SectionInMemory& in_memory) const;

  // The price row for a model: {"input": ..., "output": ...}.
  static Json _get_model_pricing(const std::string& model);
  static double _calculate_actual_cost(long long prompt_tokens, long long completion_tokens, const Json& pricing);
  static double _calculate_cost_saved(const Json& provider_record);

  // A fresh section as this tracker creates it (with created_at).
  static Json new_section();

  const std::filesystem::path& metrics_file() const { return metrics_file_; }
  // The damaged metrics file the constructor kept aside, if any.
  const std::optional<DamagedFile>& damaged_at_start() const { return damaged_at_start_; }

 private:
  struct WindowCache;
  // The window of a "token_usage" section. `seconds_of` holds the entries'
  // timestamps as parsed at the last call (an append-only log repeats them);
  // it is replaced by those of this section.
  static Window summarize_window(const Json& section, int days,
                                 std::unordered_map<std::string, double>& seconds_of);

  std::filesystem::path metrics_file_;
  std::optional<DamagedFile> damaged_at_start_;
  std::shared_ptr<WindowCache> window_cache_;
};

}  // namespace brivet
