// A Firestore client over the REST API: reads and replaces whole documents,
// converting Firestore's typed values to plain JSON and back without loss
// (see firestore_values.h). Authenticates as a service account (OAuth token
// from a signed JWT, refreshed before it expires), or, with
// FIRESTORE_EMULATOR_HOST, talks plain HTTP to the emulator without a token.
// Safe to share between threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

class ServiceAccountTokenSource;
struct HttpResponse;

// Where requests go.
struct FirestoreEndpoint {
  static constexpr const char* kServiceUrl = "https://firestore.googleapis.com";
  std::string base_url = kServiceUrl;  // scheme://host[:port], "/v1/..." is appended
  bool emulator = false;               // no token; only project_id is needed
};

class FirestoreClient {
 public:
  static constexpr const char* kScope = "https://www.googleapis.com/auth/datastore";
  static constexpr std::chrono::milliseconds kRequestTimeout{10000};

  // From FIREBASE_CREDENTIALS (the service-account JSON itself) and
  // FIRESTORE_EMULATOR_HOST (host:port). nullptr when FIREBASE_CREDENTIALS is
  // unset or empty; std::runtime_error when it is unusable.
  static std::unique_ptr<FirestoreClient> from_environment();

  // From a service-account credential given as JSON text (project_id,
  // client_email, private_key, optional token_uri) and an endpoint. Throws
  // std::runtime_error naming the problem; the message never quotes the
  // credential. Outside the emulator the base URL must be https (plain http
  // only to a loopback host), since the token travels with every request.
  static std::unique_ptr<FirestoreClient> from_credential_json(std::string_view credential_json,
                                                               FirestoreEndpoint endpoint);

  ~FirestoreClient();
  FirestoreClient(const FirestoreClient&) = delete;
  FirestoreClient& operator=(const FirestoreClient&) = delete;

  // The document's fields as plain JSON (map order as the reply gives it),
  // or nullopt when the document does not exist. Throws std::runtime_error
  // on any other failure, with the HTTP status and the service's message.
  // An id that is empty, "." or "..", or holds "/" is std::invalid_argument.
  std::optional<Json> get_document(const std::string& collection, const std::string& document);

  // Creates or replaces the document whole with `fields` (a JSON object;
  // std::invalid_argument otherwise). Throws std::runtime_error on failure.
  void set_document(const std::string& collection, const std::string& document, const Json& fields);

  const std::string& project_id() const { return project_id_; }
  bool uses_emulator() const { return !tokens_; }

 private:
  FirestoreClient(std::string project_id, std::string base_url, std::unique_ptr<ServiceAccountTokenSource> tokens);
  std::string document_url(const std::string& collection, const std::string& document) const;
  HttpResponse send(const std::string& method, const std::string& url, const std::optional<std::string>& body);

  std::string project_id_;
  std::string base_url_;
  std::unique_ptr<ServiceAccountTokenSource> tokens_;  // null with the emulator
};

}  // namespace brivet
