// OAuth access tokens for a service account: a JWT signed RS256 with the
// account's private key is exchanged at the token endpoint (the JWT bearer
// grant), and the token is cached until five minutes before it expires.
// Safe to share between threads. Neither the key nor any token is logged or
// put into an error message.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace brivet {

class ServiceAccountTokenSource {
 public:
  static constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";
  static constexpr std::chrono::seconds kRefreshMargin{300};

  // Reads the PEM private key (RSA, PKCS#8 or PKCS#1, unencrypted); throws
  // std::runtime_error when it cannot be read. `token_uri` must be https
  // (plain http only to a loopback host), or std::runtime_error is thrown.
  ServiceAccountTokenSource(std::string client_email, const std::string& private_key_pem, std::string token_uri,
                            std::string scope);
  ~ServiceAccountTokenSource();
  ServiceAccountTokenSource(const ServiceAccountTokenSource&) = delete;
  ServiceAccountTokenSource& operator=(const ServiceAccountTokenSource&) = delete;

  // A valid access token, fetched anew when none is cached or the cached one
  // expires within kRefreshMargin. Throws std::runtime_error (or
  // HttpTransportError) when the exchange fails.
  std::string access_token();

  // Drops the cached token (e.g. after the service rejected it).
  void invalidate();

  // The signed assertion for the given issue time (seconds since the epoch).
  std::string signed_jwt(long long issued_at) const;

 private:
  struct Key;
  std::string client_email_;
  std::string token_uri_;
  std::string scope_;
  std::unique_ptr<Key> key_;
  std::mutex mutex_;
  std::string token_;
  std::chrono::steady_clock::time_point refresh_at_{};
};

// True for https URLs, and for http URLs whose host is a loopback address
// (127.0.0.1, ::1, localhost): the only places a credential may be sent.
bool is_secure_or_loopback_url(const std::string& url);

}  // namespace brivet
