// BaseAdapter: what every model adapter offers (a reply to a prompt with
// token and timing figures, model information, usage statistics) and the
// steps they share: resolving context references, the "smart prompt" that
// lists references instead of their contents, and the usage log line.
//
// Calls block; an adapter is safe to use from several threads unless its
// own header says otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet {

class BaseAdapter {
 public:
  BaseAdapter(std::string api_key, std::optional<std::string> base_url);
  virtual ~BaseAdapter() = default;

  // The reply mapping; `settings` may carry "model", "max_tokens" and
  // "temperature". Throws on failure, after logging it.
  virtual Json generate_response(const std::string& prompt, const std::vector<std::string>& context_refs = {},
                                 const Json& settings = Json::object()) = 0;
  virtual Json get_model_info() = 0;
  virtual Json get_usage_stats() = 0;

  // Each reference's resolved mapping from the context store, keyed by
  // reference; a reference that fails carries {"error": text}. Never throws.
  Json resolve_context_refs(const std::vector<std::string>& context_refs) const;

  // The prompt, then "Context References:" with one "- {ref}" line each,
  // then a note and the estimated token count (prompt words + 5 per ref).
  static std::string create_smart_prompt(const std::string& prompt, const std::vector<std::string>& context_refs);

  // Logs "Metrics - {operation}: {tokens} tokens, {seconds:.2f}s".
  void track_metrics(const std::string& operation, long long tokens_used, double response_time) const;

  // Seconds since construction.
  double session_duration() const;

  const std::string& api_key() const { return api_key_; }
  const std::optional<std::string>& base_url() const { return base_url_; }

 private:
  std::string api_key_;
  std::optional<std::string> base_url_;
  double session_start_;
};

}  // namespace brivet
