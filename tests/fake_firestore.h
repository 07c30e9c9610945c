// A small Firestore REST service of the tests' own, on loopback: documents
// kept in the wire form, and (with a verify key) an OAuth token endpoint that
// checks the JWT bearer grant fully. Shared by the Firestore client tests,
// the metrics tests and the server tests.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"
#include "util/json_io.h"

namespace brivet::testing {

// The project every document path must name; on_document answers 404 for any other, and
// FirestoreProject sets the same value as project_id.
inline constexpr const char* kProject = "demo-project";

// --- keys and JWT pieces --------------------------------------------------

struct Key {
  EVP_PKEY* pkey = nullptr;
  explicit Key(EVP_PKEY* k) : pkey(k) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Throws if any keygen step fails; on success the context is freed and the new 2048-bit key is
  // handed to a Key.
  static Key rsa() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) != 1 ||
        EVP_PKEY_keygen(ctx, &k) != 1) {
      throw std::runtime_error("RSA key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    return Key(k);
  }
  // Unencrypted PEM of the private key, read back out of a memory BIO.
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
};

// Maps the URL alphabet back to standard base64 and re-pads to a multiple of four. EVP_DecodeBlock
// counts padding as zero bytes, so those are trimmed: 22 characters get 2 '=' appended, decode to
// 18 bytes and are cut to 16.
inline std::string base64url_decode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) throw std::runtime_error("bad base64url");
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// True only if `signature` (raw bytes, already decoded) is a valid SHA-256 RSA signature of
// `input` under `key`.
inline bool rs256_verifies(EVP_PKEY* key, const std::string& input, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Unix time in seconds, the unit of the JWT iat and exp claims.
inline long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The service prints an integral double as a JSON integer (1.0 as 1).
inline Json as_service_prints(Json v) {
  // Only values under a "doubleValue" key are rewritten: 2.0 becomes 2, while 2.5, infinities and
  // values of 1e15 or more stay doubles. Everything else is walked recursively.
  if (v.is_object()) {
    for (auto& [key, item] : v.items()) {
      if (key == "doubleValue" && item.is_number_float() && std::isfinite(item.get<double>()) &&
          item.get<double>() == std::floor(item.get<double>()) && std::fabs(item.get<double>()) < 1e15) {
        item = static_cast<std::int64_t>(item.get<double>());
      } else {
        item = as_service_prints(item);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) item = as_service_prints(item);
  }
  return v;
}

// --- the fake service ------------------------------------------------------

// Documents kept in the wire form; in OAuth mode only the newest token it
// issued is accepted, and the token endpoint checks the JWT fully.
class FakeFirestore {
 public:
  // The regex captures project, collection and document id, so a path with more than one
  // collection level matches no route. GET and PATCH share one handler, which branches on the
  // method.
  FakeFirestore() {
    const std::string doc_path = R"(/v1/projects/([^/]+)/databases/\(default\)/documents/([^/]+)/([^/]+))";
    server_.Get(doc_path, [this](const httplib::Request& req, httplib::Response& res) { on_document(req, res); });
    server_.Patch(doc_path, [this](const httplib::Request& req, httplib::Response& res) { on_document(req, res); });
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) { on_token(req, res); });
    // The port is known as soon as the constructor returns, before the listening thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() must come first so that listen_after_bind returns and the join can finish.
  ~FakeFirestore() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // OAuth mode: tokens are issued for JWTs `email` signed with `key`.
  // Set under the mutex, since the handler thread reads them.
  void use_oauth(EVP_PKEY* key, std::string email) {
    std::lock_guard lock(mutex_);
    verify_key = key;
    client_email = std::move(email);
  }
  // Lifetime in seconds of the tokens issued from now on.
  void set_expires_in(long long seconds) {
    std::lock_guard lock(mutex_);
    expires_in = seconds;
  }

  // Replies every document request with this status and body from now on.
  void fail_with(int status, std::string body) {
    std::lock_guard lock(mutex_);
    fail_ = {status, std::move(body)};
  }
  // No issued token can equal this value, because issued tokens all carry the test-token prefix.
  // Until a new token is issued, every OAuth-mode document request gets a 401.
  void revoke_token() {
    std::lock_guard lock(mutex_);
    token_ = "revoked";
  }
  // Returns the stored wire form, before as_service_prints; a null Json if nothing is stored under
  // the collection/id key.
  Json stored(const std::string& key) {
    std::lock_guard lock(mutex_);
    return documents_.count(key) ? documents_[key] : Json();
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }
  int tokens_issued() {
    std::lock_guard lock(mutex_);
    return tokens_issued_;
  }
  std::vector<std::string> token_rejections() {
    std::lock_guard lock(mutex_);
    return token_rejections_;
  }

 private:
  // Only read, never freed; a non-null value switches document requests to bearer-token checks.
  EVP_PKEY* verify_key = nullptr;  // set: OAuth mode
  std::string client_email;
  long long expires_in = 3600;

  static void error(httplib::Response& res, int code, const std::string& status, const std::string& message) {
    res.status = code;
    const Json body = {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
    res.set_content(body.dump(), "application/json");
  }

  // The Authorization header is logged first, so even requests that fail or are refused show up in
  // authorizations().
  void on_document(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    authorizations_.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "");
    // A scripted failure takes precedence over authentication and routing.
    if (fail_.first) {
      res.status = fail_.first;
      res.set_content(fail_.second, "application/json");
      return;
    }
    // Only the most recently issued token_ is accepted, so earlier tokens stop working once a new
    // one is issued.
    if (verify_key && req.get_header_value("Authorization") != "Bearer " + token_) {
      return error(res, 401, "UNAUTHENTICATED", "Request had invalid authentication credentials.");
    }
    if (req.matches[1] != kProject) return error(res, 404, "NOT_FOUND", "no such project");
    const std::string key = std::string(req.matches[2]) + "/" + std::string(req.matches[3]);
    const std::string name = std::string("projects/") + kProject + "/databases/(default)/documents/" + key;
    // A PATCH replaces the whole document rather than merging. An absent or empty "fields" value
    // stores a document with no fields key.
    if (req.method == "PATCH") {
      Json body = Json::parse(req.body);
      Json doc = Json::object();
      doc["name"] = name;
      if (body.contains("fields") && !body["fields"].empty()) doc["fields"] = body["fields"];
      doc["createTime"] = "2026-01-02T03:04:05.123456Z";
      doc["updateTime"] = "2026-01-02T03:04:05.123456Z";
      documents_[key] = doc;
      res.set_content(as_service_prints(doc).dump(), "application/json");
    } else if (documents_.count(key)) {
      res.set_content(as_service_prints(documents_[key]).dump(), "application/json");
    } else {
      error(res, 404, "NOT_FOUND", "Document \"" + name + "\" not found.");
    }
  }

  // Every rejection reason is recorded and answered with the OAuth-style invalid_grant 400. A
  // success bumps the counter and replaces token_, which invalidates the previous token.
  void on_token(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string reason = check_assertion(req);
    if (!reason.empty()) {
      token_rejections_.push_back(reason);
      res.status = 400;
      res.set_content(Json({{"error", "invalid_grant"}, {"error_description", reason}}).dump(), "application/json");
      return;
    }
    token_ = "ya29.test-token-" + std::to_string(++tokens_issued_);
    // Reports the lifetime set at the moment of issue; set_expires_in affects only later tokens.
    res.set_content(Json({{"access_token", token_}, {"expires_in", expires_in}, {"token_type", "Bearer"}}).dump(),
                    "application/json");
  }

  // Empty when the request is a valid JWT bearer grant, else why not.
  std::string check_assertion(const httplib::Request& req) const {
    // Checks run in a fixed order and stop at the first failure, so a token_rejections entry names
    // the earliest fault.
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") return "content type";
    if (req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") return "grant_type";
    const std::string jwt = req.get_param_value("assertion");
    const auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
    // dot1 == dot2 means there is only one dot. Splitting at the last dot puts header.payload on
    // the signed side.
    if (dot1 == std::string::npos || dot1 == dot2) return "not a JWT";
    // The signature is checked before header and claims are parsed, so a forged token fails here
    // and not on its contents.
    if (!rs256_verifies(verify_key, jwt.substr(0, dot2), base64url_decode(jwt.substr(dot2 + 1)))) {
      return "Invalid JWT Signature.";
    }
    const Json header = Json::parse(base64url_decode(jwt.substr(0, dot1)));
    const Json claims = Json::parse(base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
    // The header must equal exactly {"alg":"RS256","typ":"JWT"}; any extra key is rejected.
    if (header != Json({{"alg", "RS256"}, {"typ", "JWT"}})) return "header " + header.dump();
    if (claims.value("iss", "") != client_email) return "iss";
    if (claims.value("scope", "") != "https://www.googleapis.com/auth/datastore") return "scope";
    // The audience must be this fake's own /token URL, which includes the port chosen at bind
    // time.
    if (claims.value("aud", "") != base_url() + "/token") return "aud";
    const long long iat = claims.value("iat", 0LL), exp = claims.value("exp", 0LL);
    // iat may be off by at most 60 s from the clock, and exp must be exactly iat + 3600: iat 1000
    // requires exp 4600.
    if (std::llabs(iat - now_seconds()) > 60 || exp != iat + 3600) return "iat/exp";
    return "";
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Json> documents_;
  // A status of 0 means no failure is scripted.
  std::pair<int, std::string> fail_{0, ""};
  std::vector<std::string> authorizations_;
  std::string token_;
  int tokens_issued_ = 0;
  std::vector<std::string> token_rejections_;
};

// A temporary project whose metrics go to a FakeFirestore of its own,
// reached through the emulator setting.
struct FirestoreProject {
  FakeFirestore firestore;
  TempDir root;
  ScopedEnv project{"BRIVET_PROJECT_ROOT", root.path().string()};
  ScopedEnv credentials{"FIREBASE_CREDENTIALS", R"({"project_id": "demo-project"})"};
  ScopedEnv emulator{"FIRESTORE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(firestore.port())};
};

}  // namespace brivet::testing
