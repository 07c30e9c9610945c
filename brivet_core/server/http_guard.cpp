/*
 * Decides whether an HTTP request may reach an endpoint, using a GuardPolicy built from the server
 * mode, the bind address and two environment variables. check_request applies the checks in a
 * fixed order: the Host header, then the Origin header, then the bearer token. It stops at the
 * first failure and returns a Refusal carrying its status. The Host and Origin checks share
 * authority_host for parsing and is_loopback_host for the decision. is_json_content_type is a
 * separate check for request bodies.
 */
#include "brivet_core/server/http_guard.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "util/paths.h"
#include "util/text.h"

namespace brivet {
namespace {

// The host of "host[:port]" or "[v6]:port", or nullopt when the text holds
// anything else (user information, a path, a port that is not a number).
std::optional<std::string_view> authority_host(std::string_view authority) {
  // Any of these characters means the text is more than host[:port]: user information, a path, a
  // query, a fragment, a backslash or whitespace.
  if (authority.empty() || authority.find_first_of("@/?#\\ \t") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  // A bracketed IPv6 form is parsed here. "[::1]:8080" gives host "::1", and "[::1]" alone gives
  // an empty port, which is accepted.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // An empty port passes the digit test, so a bare "localhost" is accepted.
  if (host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return host;
}

std::vector<std::string> split_origins(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    auto item = text::trim(std::string_view(list).substr(start, comma - start));
    while (!item.empty() && item.back() == '/') item.pop_back();
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// extra_origins stays empty when BRIVET_ALLOWED_ORIGINS is unset, and api_token stays nullopt when
// BRIVET_API_TOKEN is unset, which turns off the token check.
GuardPolicy GuardPolicy::from_environment(bool api_only, std::string_view bind_host) {
  GuardPolicy p;
  p.api_only = api_only;
  p.loopback_bind = is_loopback_address(bind_host);
  if (auto origins = paths::env("BRIVET_ALLOWED_ORIGINS")) p.extra_origins = split_origins(*origins);
  p.api_token = paths::env("BRIVET_API_TOKEN");
  return p;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = text::lower(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
  return h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos;
}

bool is_loopback_address(std::string_view bind_host) { return is_loopback_host(bind_host); }

bool host_header_allowed(std::string_view host_header) {
  const auto host = authority_host(host_header);
  return host && is_loopback_host(*host);
}

bool origin_allowed(const GuardPolicy& policy, std::string_view origin) {
  if (policy.api_only) return true;
  std::string o(origin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  for (const auto& allowed : policy.extra_origins) {
    if (allowed == "*" || allowed == o) return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!o.starts_with(scheme)) continue;
    const auto host = authority_host(std::string_view(o).substr(scheme.size()));
    return host && is_loopback_host(*host);
  }
  return false;
}

// Parameters after ';' are dropped before comparing. "Application/JSON; charset=utf-8" matches,
// and so does "application/ld+json".
bool is_json_content_type(std::string_view content_type) {
  const std::string ct = text::lower(text::trim(content_type.substr(0, content_type.find(';'))));
  return ct == "application/json" || (ct.starts_with("application/") && ct.ends_with("+json"));
}

// With no configured token, any Authorization value passes. The "Bearer " prefix is
// case-sensitive. After the lengths match, CRYPTO_memcmp compares the bytes in time that does not
// depend on where they differ.
bool bearer_token_ok(const GuardPolicy& policy, std::string_view authorization) {
  if (!policy.api_token) return true;
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization.starts_with(kPrefix)) return false;
  const std::string_view given = authorization.substr(kPrefix.size());
  const std::string& expected = *policy.api_token;
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A static file name must be non-empty, contain no "..", and use only letters, digits, '.', '_'
// and '-'. So "/dashboard/static/app.js" is open, but "/dashboard/static/a/b.js" is not, because
// '/' is outside that set.
bool open_without_token(std::string_view path) {
  if (path == "/health" || path == "/dashboard" || path == "/dashboard/") return true;
  constexpr std::string_view kStatic = "/dashboard/static/";
  if (!path.starts_with(kStatic)) return false;
  const std::string_view name = path.substr(kStatic.size());
  return !name.empty() && name.find("..") == std::string_view::npos &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == std::string_view::npos;
}

// The Host check runs only outside API-only mode and only when bound to loopback. The Origin check
// runs only when the header is present. OPTIONS requests skip the token check. The first failing
// check decides the status: 400, then 403, then 401.
std::optional<Refusal> check_request(const GuardPolicy& policy, std::string_view method,
                                     std::string_view path, std::string_view host_header,
                                     std::optional<std::string_view> origin,
                                     std::string_view authorization) {
  if (!policy.api_only && policy.loopback_bind && !host_header_allowed(host_header)) {
    return Refusal{400, "Invalid host header"};
  }
  if (origin && !origin_allowed(policy, *origin)) return Refusal{403, "Origin not allowed"};
  if (method != "OPTIONS" && !open_without_token(path) && !bearer_token_ok(policy, authorization)) {
    return Refusal{401, "Not authenticated"};
  }
  return std::nullopt;
}

}  // namespace brivet
