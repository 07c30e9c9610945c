/*
 * Obtains and caches OAuth access tokens for a service account. The constructor checks the token
 * endpoint and loads the RSA key once. access_token() signs a fresh assertion with signed_jwt(),
 * posts it and keeps the returned token until its refresh time, all under one mutex. invalidate()
 * empties that cache, so the next call exchanges again. Failures become std::runtime_error
 * messages with the endpoint and HTTP status but no reply body.
 */
#include "brivet_core/metrics/service_account_token.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <stdexcept>
#include <vector>

#include "util/http_client.h"
#include "util/json_io.h"
#include "util/log.h"
#include "util/text.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.firestore");

// Unpadded URL-safe base64, the JWT form: '=' padding is removed and '+' and '/' become '-' and
// '_'. The buffer has 4 chars per started 3-byte group, so 5 bytes get 8 chars, and dropping the
// one '=' leaves 7.
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string base64url(const std::string& s) {
  return base64url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The newest OpenSSL error as text (no key material in it), queue cleared.
std::string openssl_error() {
  // The newest code is read before the queue is cleared, so the message names the failure nearest
  // the failing call, and older errors cannot surface in a later message.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Refuses to prompt on the terminal for the pass phrase of an encrypted key.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// The reply may send the lifetime as a number or a numeric string. std::stoll keeps a leading
// number, and an unparsable value gives `fallback`.
long long seconds_of(const Json& v, long long fallback) {
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

}  // namespace

struct ServiceAccountTokenSource::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

bool is_secure_or_loopback_url(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = text::lower(url.substr(0, sep));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return false;  // no user info tricks
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    host = rest.substr(0, rest.find(']') + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  host = text::lower(host);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

ServiceAccountTokenSource::ServiceAccountTokenSource(std::string client_email, const std::string& private_key_pem,
                                                     std::string token_uri, std::string scope)
    : client_email_(std::move(client_email)),
      token_uri_(std::move(token_uri)),
      scope_(std::move(scope)),
      key_(std::make_unique<Key>()) {
  if (!is_secure_or_loopback_url(token_uri_)) {
    throw std::runtime_error("token_uri must be an https URL (plain http only to a loopback host): " + token_uri_);
  }
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  if (!bio) throw std::runtime_error("cannot read private_key: out of memory");
  // The pass-phrase callback returns -1, so an encrypted key fails here instead of prompting. The
  // memory BIO is freed before the result is checked.
  key_->pkey = PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr);
  BIO_free(bio);
  if (!key_->pkey) throw std::runtime_error("private_key is not a readable PEM private key (" + openssl_error() + ")");
  if (EVP_PKEY_get_base_id(key_->pkey) != EVP_PKEY_RSA) {
    throw std::runtime_error("private_key is not an RSA key (RS256 needs one)");
  }
}

ServiceAccountTokenSource::~ServiceAccountTokenSource() = default;

// The input is base64url header "." base64url claims, expiring one hour after `issued_at`, with
// the token endpoint as audience. The RS256 signature is appended after a second ".".
std::string ServiceAccountTokenSource::signed_jwt(long long issued_at) const {
  Json header = Json::object();
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  Json claims = Json::object();
  claims["iss"] = client_email_;
  claims["scope"] = scope_;
  claims["aud"] = token_uri_;
  claims["iat"] = issued_at;
  claims["exp"] = issued_at + 3600;
  const std::string input = base64url(dump_json(header, -1)) + "." + base64url(dump_json(claims, -1));

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::runtime_error("cannot sign the token request: out of memory");
  std::vector<unsigned char> signature;
  std::size_t size = 0;
  // The first EVP_DigestSign, with a null buffer, only reports the maximum signature length. The
  // second signs, and the vector shrinks to the length written. The context is freed before any
  // throw.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(ctx, signature.data(), &size, reinterpret_cast<const unsigned char*>(input.data()),
                        input.size()) == 1;
    signature.resize(size);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("cannot sign the token request (" + openssl_error() + ")");
  return input + "." + base64url(signature.data(), signature.size());
}

std::string ServiceAccountTokenSource::access_token() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // A token emptied by invalidate() or a passed refresh time forces an exchange. The lock is held
  // through the HTTP call, so concurrent callers wait and then reuse the one fetched token.
  if (!token_.empty() && now < refresh_at_) return token_;

  // The claims need wall-clock epoch seconds. The refresh time uses the steady-clock `now` taken
  // before the request, so clock changes cannot stretch the cache.
  const long long iat =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  HttpRequest request;
  request.method = "POST";
  request.url = token_uri_;
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.headers["Accept"] = "application/json";
  request.body = "grant_type=" + url_escape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                 "&assertion=" + url_escape(signed_jwt(iat));
  const HttpResponse response = http_send(request);

  // A successful reply holds the token, so no reply body goes into a message.
  Json reply;
  try {
    reply = response.json();
  } catch (const std::exception&) {
    throw std::runtime_error("token exchange at " + token_uri_ + " failed: HTTP " +
                             std::to_string(response.status) + " with a reply that is not JSON");
  }
  if (!response.ok()) {
    std::string reason;
    if (reply.is_object()) {
      if (reply.contains("error")) reason = json_to_text(reply["error"]);
      if (reply.contains("error_description")) reason += ": " + json_to_text(reply["error_description"]);
    }
    throw std::runtime_error("token exchange at " + token_uri_ + " failed: HTTP " +
                             std::to_string(response.status) + (reason.empty() ? "" : ": " + reason.substr(0, 300)));
  }
  if (!reply.is_object() || !reply.contains("access_token") || !reply["access_token"].is_string() ||
      reply["access_token"].get_ref<const std::string&>().empty()) {
    throw std::runtime_error("token exchange at " + token_uri_ + " gave no access_token");
  }
  const long long lifetime = seconds_of(reply.value("expires_in", Json()), 3600);
  token_ = reply["access_token"].get<std::string>();
  // The lifetime counts from before the request: expires_in 3600 means a new exchange after 3300
  // s. A lifetime of 300 s or less gives a refresh time already past, so each call exchanges
  // again.
  refresh_at_ = now + std::chrono::seconds(lifetime) - kRefreshMargin;
  kLog.debug("Firestore access token obtained, valid for " + std::to_string(lifetime) + " s");
  return token_;
}

void ServiceAccountTokenSource::invalidate() {
  std::lock_guard lock(mutex_);
  token_.clear();
}

}  // namespace brivet
