// The hosted chat-model services as adapters: ClaudeAdapter (Anthropic's
// messages API), GPTAdapter (OpenAI) and GrokAdapter (xAI), the latter two
// on the chat-completions API. Each is one row of a provider table read by
// HostedAdapter. Calls block (libcurl, 30 s to connect, 120 s in all); each
// opens its own connection, so an adapter is safe to share between threads.
// The API key is sent to the service only and never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/base_adapter.h"

namespace brivet {

struct HostedProvider {
  const char* config_name;       // "claude": its entry under `providers`
  const char* display_name;      // "Claude": in the error log line
  const char* usage_provider;    // "Anthropic"
  const char* default_model;
  const char* default_base_url;  // ends in "/v1"
  const char* generate_path;     // "/messages"
  const char* operation;         // "claude_generate"
  bool messages_api;             // Anthropic's request headers and reply shape
  // The model list: fixed (messages API), or GET /models, keeping only ids
  // that start with `model_prefix` ("" for all).
  const char* model_prefix;
};

extern const HostedProvider kClaudeProvider;
extern const HostedProvider kGPTProvider;
extern const HostedProvider kGrokProvider;

class HostedAdapter : public BaseAdapter {
 public:
  // `base_url`: nullopt or empty for the provider's public address.
  HostedAdapter(const HostedProvider& provider, std::string api_key, std::optional<std::string> base_url);

  // {response, model, tokens_used, response_time, context_resolved,
  // raw_response}. `settings`: model, max_tokens (1000), temperature (0.7).
  // A status other than 200 throws "API error {status}: {body}".
  Json generate_response(const std::string& prompt, const std::vector<std::string>& context_refs = {},
                         const Json& settings = Json::object()) override;
  // {models, default_model}, or {models: [default model], error}; never throws.
  Json get_model_info() override;
  Json get_usage_stats() override;

  const std::string& default_model() const { return default_model_; }
  const HostedProvider& provider() const { return provider_; }

 private:
  std::string endpoint(const char* path) const;

  const HostedProvider& provider_;
  std::string default_model_;
};

class ClaudeAdapter : public HostedAdapter {
 public:
  explicit ClaudeAdapter(std::string api_key, std::optional<std::string> base_url = std::nullopt)
      : HostedAdapter(kClaudeProvider, std::move(api_key), std::move(base_url)) {}
};

class GPTAdapter : public HostedAdapter {
 public:
  explicit GPTAdapter(std::string api_key, std::optional<std::string> base_url = std::nullopt)
      : HostedAdapter(kGPTProvider, std::move(api_key), std::move(base_url)) {}
};

class GrokAdapter : public HostedAdapter {
 public:
  explicit GrokAdapter(std::string api_key, std::optional<std::string> base_url = std::nullopt)
      : HostedAdapter(kGrokProvider, std::move(api_key), std::move(base_url)) {}
};

// The adapter for a `providers` entry of the configuration ("claude", "gpt"
// or "grok", with its api_key and base_url); nullptr for another name.
std::unique_ptr<HostedAdapter> make_hosted_adapter(const std::string& name, const Json& provider_settings);

}  // namespace brivet
