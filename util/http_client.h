// A blocking HTTP client over libcurl for the outside services (OpenRouter,
// Firestore, the hosted metrics server, model providers): one request, with
// connect and total time limits, returns the status and body. Safe to use
// from several threads (each call has its own handle).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PATCH, PUT, DELETE
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{10000};  // whole request
  // Longest wait for more reply data (0: only the whole-request limit).
  std::chrono::milliseconds read_timeout{0};
  // Largest reply body accepted (0: no limit); a bigger one is a transport
  // failure.
  std::size_t max_body_bytes = 0;
  // When given, the request ends (a transport failure) soon after this
  // turns true, e.g. when the program is shutting down.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased

  bool ok() const { return status >= 200 && status < 300; }
  // The body parsed as JSON; throws std::runtime_error when it is not JSON.
  Json json() const { return parse_json(body); }
};

// A transport failure: no connection, time limit, TLS error, bad URL.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  bool timed_out = false;
  bool connection_failed = false;  // no connection could be made at all
  bool cancelled = false;          // HttpRequest::cancel turned true
};

// Percent-encodes text for a URL path segment or a form value: every byte
// but the unreserved characters (letters, digits, "-", ".", "_", "~").
std::string url_escape(std::string_view text);

// Performs the request. Throws HttpTransportError on transport failure; any
// HTTP status (including 4xx and 5xx) is a response.
HttpResponse http_send(const HttpRequest& request);

// POSTs `body` as JSON with the given headers.
HttpResponse http_post_json(const std::string& url, const Json& body,
                            std::map<std::string, std::string> headers = {},
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace brivet
