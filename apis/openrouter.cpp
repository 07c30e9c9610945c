/*
 * Builds and sends one OpenRouter chat-completions request and pulls the generated text out of its
 * reply. The address comes from the environment or the public default with trailing slashes
 * removed. The body wraps the prompt as the only user message. openrouter_chat sends it with a
 * bearer key under fixed time limits and a reply size cap. first_choice_text then reads
 * choices[0].message.content from the parsed reply.
 */
#include "apis/openrouter.h"

#include <stdexcept>

#include "util/paths.h"

namespace brivet {
namespace {

constexpr const char* kPublicAddress = "https://openrouter.ai";
// 16 MiB, passed as the body limit in openrouter_chat.
constexpr std::size_t kMaxReplyBytes = 16u << 20;

}  // namespace

std::string openrouter_chat_url() {
  std::string base = paths::env("OPENROUTER_BASE_URL").value_or(kPublicAddress);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1/chat/completions";
}

Json chat_request_body(const ChatRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", request.prompt}}});
  body["max_tokens"] = request.max_tokens;
  body["temperature"] = request.temperature;
  body["top_p"] = request.top_p;
  return body;
}

std::optional<std::string> first_choice_text(const Json& reply) {
  const auto choices = reply.is_object() ? reply.find("choices") : reply.end();
  // A reply that is not an object, or whose choices are missing, null or empty, has no text. This
  // runs before the list check, so an empty object counts as no choices rather than an error.
  if (!reply.is_object() || choices == reply.end() || choices->is_null() || choices->empty()) return std::nullopt;
  if (!choices->is_array()) throw std::runtime_error("'choices' is not a list");
  const Json& first = (*choices)[0];
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) {
    throw std::runtime_error("'message' missing from the first choice");
  }
  // A missing content reads as null and is reported as not text, the same as a number or a list.
  const Json& content = first["message"].value("content", Json());
  if (!content.is_string()) throw std::runtime_error("the generated text is not text");
  return content.get<std::string>();
}

HttpResponse openrouter_chat(const std::string& api_key, const ChatRequest& request) {
  HttpRequest http;
  http.method = "POST";
  http.url = openrouter_chat_url();
  http.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  http.body = dump_json(chat_request_body(request), -1);
  http.connect_timeout = std::chrono::seconds(30);
  http.read_timeout = std::chrono::seconds(30);
  http.timeout = std::chrono::seconds(120);  // a reply that trickles in still ends
  http.max_body_bytes = kMaxReplyBytes;
  return http_send(http);
}

}  // namespace brivet
