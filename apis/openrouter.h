// The OpenRouter chat-completions call shared by the small-model router and
// the decision engine: one user message, a bearer key, 30-second connect
// and read time-outs. The service's address comes from OPENROUTER_BASE_URL
// (scheme://host[:port]); the path is fixed.
#pragma once

#include <optional>
#include <string>

#include "util/http_client.h"

namespace brivet {

// OPENROUTER_BASE_URL (or the public address) + "/api/v1/chat/completions".
std::string openrouter_chat_url();

struct ChatRequest {
  std::string model;
  std::string prompt;
  int max_tokens = 200;
  double temperature = 0.1;
  double top_p = 0.1;
};

// The request body: model, messages, max_tokens, temperature, top_p.
Json chat_request_body(const ChatRequest& request);

// The generated text of a reply: choices[0].message.content. nullopt when
// the reply has no choices (absent, null or empty); throws
// std::runtime_error when the first choice has no message or its content
// is not text.
std::optional<std::string> first_choice_text(const Json& reply);

// Sends the request. Throws HttpTransportError for transport failures
// (including a reply body above 16 MiB); any HTTP status is a response.
HttpResponse openrouter_chat(const std::string& api_key, const ChatRequest& request);

}  // namespace brivet
