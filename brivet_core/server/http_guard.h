// Request checks applied before any endpoint runs: the Host header (against
// DNS rebinding), the Origin header (cross-origin policy), the optional bearer
// token, and the JSON content type of POST bodies. Pure functions, so the
// rules can be tested without a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivet {

struct GuardPolicy {
  bool api_only = false;        // API-only mode: every origin, no credentials
  bool loopback_bind = true;    // bound to a loopback address: Host must be loopback
  std::vector<std::string> extra_origins;  // BRIVET_ALLOWED_ORIGINS (comma separated)
  std::optional<std::string> api_token;    // BRIVET_API_TOKEN

  // Reads BRIVET_ALLOWED_ORIGINS and BRIVET_API_TOKEN from the environment.
  static GuardPolicy from_environment(bool api_only, std::string_view bind_host);
};

// Why a request is refused, or nullopt when it may proceed.
struct Refusal {
  int status;
  std::string detail;
};

bool is_loopback_host(std::string_view host);    // "localhost", "127.0.0.5", "::1"
bool is_loopback_address(std::string_view bind_host);
bool host_header_allowed(std::string_view host_header);  // host[:port]
bool origin_allowed(const GuardPolicy& policy, std::string_view origin);
bool is_json_content_type(std::string_view content_type);
bool bearer_token_ok(const GuardPolicy& policy, std::string_view authorization);
// Paths served without the bearer token: /health, and the dashboard page's
// own files, which hold no data (the page sends the token with its requests).
bool open_without_token(std::string_view path);

// All header checks for one request.
std::optional<Refusal> check_request(const GuardPolicy& policy, std::string_view method,
                                     std::string_view path, std::string_view host_header,
                                     std::optional<std::string_view> origin,
                                     std::string_view authorization);

}  // namespace brivet
