/*
 * Implements one generic adapter for hosted chat services, driven by a HostedProvider row, plus a
 * factory that maps a configuration name to a row. generate_response builds a request with a
 * single user message and posts it with the row's headers and path. It then reads the reply text
 * and token count in the shape that the row's messages_api flag selects, and records metrics.
 * get_model_info returns a fixed list for the messages API and otherwise queries the service's
 * model list, falling back to the default model on any failure. The rows are process-wide
 * constants held by reference, so each adapter borrows its row for its whole life.
 */
#include "apis/hosted_adapters.h"

#include <fmt/core.h>

#include "util/http_client.h"
#include "util/log.h"
#include "util/time_format.h"

namespace brivet {

const HostedProvider kClaudeProvider{"claude",  "Claude",    "Anthropic",         "claude-3-sonnet-20240229",
                                     "https://api.anthropic.com/v1", "/messages", "claude_generate", true, ""};
const HostedProvider kGPTProvider{"gpt",     "GPT",     "OpenAI",           "gpt-4",
                                  "https://api.openai.com/v1", "/chat/completions", "gpt_generate", false, "gpt"};
const HostedProvider kGrokProvider{"grok",    "Grok",    "xAI",              "grok-beta",
                                   "https://api.x.ai/v1", "/chat/completions", "grok_generate", false, ""};

namespace {

const log::Logger kLog("apis.hosted_adapters");
// A 16 MiB cap on a reply body, passed to the HTTP client for both calls.
constexpr std::size_t kMaxReplyBytes = 16u << 20;

const std::vector<std::string> kClaudeModels = {"claude-3-opus-20240229", "claude-3-sonnet-20240229",
                                                "claude-3-haiku-20240307", "claude-2.1", "claude-2.0"};

// A missing key, a non-object usage or a non-numeric count all give 0, so a reply without usage
// still succeeds with tokens_used 0.
long long count_or_zero(const Json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  const auto it = usage.find(key);
  return it != usage.end() && it->is_number() ? it->get<long long>() : 0;
}

// The reply's text; throws when the member is missing.
std::string reply_text(const Json& reply, bool messages_api) {
  if (messages_api) {
    // A messages API reply carries a list of content blocks, and only the first block's text is
    // read; Json::at throws on a missing member, which generate_response logs and rethrows.
    const Json& text = reply.at("content").at(0).at("text");
    return text.get<std::string>();
  }
  return reply.at("choices").at(0).at("message").at("content").get<std::string>();
}

}  // namespace

// An empty base_url counts as unset, so a configuration entry of "" still reaches the provider's
// default address.
HostedAdapter::HostedAdapter(const HostedProvider& provider, std::string api_key, std::optional<std::string> base_url)
    : BaseAdapter(std::move(api_key), base_url && !base_url->empty() ? base_url : std::optional<std::string>(
                                                                                      provider.default_base_url)),
      provider_(provider),
      default_model_(provider.default_model) {}

std::string HostedAdapter::endpoint(const char* path) const {
  // Trailing slashes are dropped so that a base of ".../v1/" and the path "/messages" join to
  // ".../v1/messages" with one slash.
  std::string base = *base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

Json HostedAdapter::generate_response(const std::string& prompt, const std::vector<std::string>& context_refs,
                                      const Json& settings) {
  try {
    const double start = timefmt::now_epoch();
    std::string text = prompt;
    std::size_t resolved = 0;
    if (!context_refs.empty()) {
      // The number of refs resolved is only reported as context_resolved; the prompt text itself
      // comes from create_smart_prompt given the raw refs.
      resolved = resolve_context_refs(context_refs).size();
      text = create_smart_prompt(prompt, context_refs);
    }
    // A non-object settings value is treated as empty, so every setting falls back to its default.
    const Json call = settings.is_object() ? settings : Json::object();
    const std::string model = call.contains("model") && call["model"].is_string() ? call["model"].get<std::string>()
                                                                                     : default_model_;
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", text}}});
    // max_tokens and temperature are forwarded with whatever JSON type the caller gave; only model
    // is checked to be a string.
    body["max_tokens"] = call.contains("max_tokens") ? call["max_tokens"] : Json(1000);
    body["temperature"] = call.contains("temperature") ? call["temperature"] : Json(0.7);

    HttpRequest http;
    http.method = "POST";
    http.url = endpoint(provider_.generate_path);
    if (provider_.messages_api) {
      http.headers = {{"x-api-key", api_key()}, {"Content-Type", "application/json"},
                      {"anthropic-version", "2023-06-01"}};
    } else {
      http.headers = {{"Authorization", "Bearer " + api_key()}, {"Content-Type", "application/json"}};
    }
    http.body = dump_json(body, -1);
    http.connect_timeout = std::chrono::seconds(30);
    http.timeout = std::chrono::seconds(120);
    http.max_body_bytes = kMaxReplyBytes;
    const HttpResponse response = http_send(http);
    // Any status other than 200, other 2xx codes included, is an error; the reply body goes into
    // the message and so into the log line below.
    if (response.status != 200) throw std::runtime_error(fmt::format("API error {}: {}", response.status, response.body));

    const Json reply = response.json();
    Json out = Json::object();
    out["response"] = reply_text(reply, provider_.messages_api);
    const Json usage = reply.is_object() ? reply.value("usage", Json()) : Json();
    // The messages API reports input and output tokens separately, so 12 and 30 give 42; the other
    // reply shape carries a total_tokens figure.
    const long long tokens = provider_.messages_api
                                 ? count_or_zero(usage, "input_tokens") + count_or_zero(usage, "output_tokens")
                                 : count_or_zero(usage, "total_tokens");
    const double elapsed = timefmt::now_epoch() - start;
    track_metrics(provider_.operation, tokens, elapsed);
    // The model name the service reports wins over the one requested.
    out["model"] = reply.contains("model") && reply["model"].is_string() ? reply["model"] : Json(model);
    out["tokens_used"] = tokens;
    out["response_time"] = elapsed;
    out["context_resolved"] = resolved;
    out["raw_response"] = reply;
    return out;
  } catch (const std::exception& e) {
    // Every failure, whether from transport, status or reply shape, is logged with the provider's
    // display name and rethrown unchanged.
    kLog.error(fmt::format("{} API error: {}", provider_.display_name, e.what()));
    throw;
  }
}

Json HostedAdapter::get_model_info() {
  // No request is made for the messages API; the fixed list is returned.
  if (provider_.messages_api) return Json{{"models", kClaudeModels}, {"default_model", default_model_}};
  try {
    HttpRequest http;
    http.url = endpoint("/models");
    http.headers = {{"Authorization", "Bearer " + api_key()}};
    http.connect_timeout = std::chrono::seconds(30);
    http.timeout = std::chrono::seconds(60);
    http.max_body_bytes = kMaxReplyBytes;
    const HttpResponse response = http_send(http);
    if (response.status != 200) {
      return Json{{"models", Json::array({default_model_})},
                  {"error", fmt::format("Failed to fetch models: {}", response.status)}};
    }
    const Json reply = response.json();
    Json models = Json::array();
    const std::string prefix = provider_.model_prefix;
    for (const auto& entry : reply.at("data")) {
      const std::string id = entry.at("id").get<std::string>();
      // rfind at position 0 tests for a prefix, and an empty prefix keeps every id.
      if (id.rfind(prefix, 0) == 0) models.push_back(id);
    }
    return Json{{"models", models}, {"default_model", default_model_}};
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Failed to get model info: {}", e.what()));
    return Json{{"models", Json::array({default_model_})}, {"error", e.what()}};
  }
}

Json HostedAdapter::get_usage_stats() {
  Json stats = Json::object();
  stats["provider"] = provider_.usage_provider;
  stats["model"] = default_model_;
  stats["session_duration"] = session_duration();
  // No counter is kept here: requests_made is always reported as 0.
  stats["requests_made"] = 0;
  stats["status"] = "active";
  return stats;
}

std::unique_ptr<HostedAdapter> make_hosted_adapter(const std::string& name, const Json& provider_settings) {
  const Json s = provider_settings.is_object() ? provider_settings : Json::object();
  // A missing or non-string api_key gives an empty key, and the adapter is still made.
  const std::string key = s.contains("api_key") && s["api_key"].is_string() ? s["api_key"].get<std::string>() : "";
  std::optional<std::string> base;
  if (s.contains("base_url") && s["base_url"].is_string()) base = s["base_url"].get<std::string>();
  for (const HostedProvider* p : {&kClaudeProvider, &kGPTProvider, &kGrokProvider}) {
    if (name == p->config_name) return std::make_unique<HostedAdapter>(*p, key, base);
  }
  return nullptr;
}

}  // namespace brivet
