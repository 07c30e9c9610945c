// TokenUsageTracker: the accounts of what the small routing models cost.
// Each routed query hands in the model service's token counts; the tracker
// normalises them, computes the completion gap (billed minus native
// completion tokens), prices the call from MODEL_PRICING and accumulates
// day, provider, model and lifetime totals in the `token_usage` section of
// the metrics file, which it reads and writes under the file's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // Makes sure the metrics file holds a `token_usage` section (an unreadable
  // file is replaced by one holding only that section).
  explicit TokenUsageTracker(std::filesystem::path project_root, std::string metrics_path = "brivet/metrics.json");

  // Records one call; returns its usage entry. Throws when the metrics file
  // exists but cannot be parsed or lacks the section.
  Json log_token_usage(const Json& provider_record, const std::optional<std::string>& trace_id = std::nullopt);

  // Totals of the entries of the last `days` × 24 hours, plus the lifetime,
  // provider and performance sections; {"error": ...} without a metrics file.
  Json get_token_usage_summary(int days = 7) const;

  // The price row for a model: {"input": ..., "output": ...}.
  static Json _get_model_pricing(const std::string& model);
  static double _calculate_actual_cost(long long prompt_tokens, long long completion_tokens, const Json& pricing);
  static double _calculate_cost_saved(const Json& provider_record);

  // A fresh section as this tracker creates it (with created_at).
  static Json new_section();

  const std::filesystem::path& metrics_file() const { return metrics_file_; }

 private:
  std::filesystem::path metrics_file_;
};

}  // namespace brivet
