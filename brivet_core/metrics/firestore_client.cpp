/*
 * Builds a Firestore REST client from environment variables or a service-account JSON credential,
 * and uses it to read or replace whole documents. Construction goes from from_environment to
 * from_credential_json, which checks the credential and the endpoint and, outside the emulator,
 * creates the token source. get_document and set_document build the URL with document_url, which
 * turns each id into one escaped path segment. They send through send, which attaches a bearer
 * token and retries once on 401, and convert fields with firestore::from_fields and to_fields.
 * Failed replies become std::runtime_error messages built by describe_failure.
 */
#include "brivet_core/metrics/firestore_client.h"

#include <cstdlib>
#include <stdexcept>

#include "brivet_core/metrics/firestore_values.h"
#include "brivet_core/metrics/service_account_token.h"
#include "util/http_client.h"
#include "util/log.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.firestore");

// An unset variable and an empty one both give the empty string, which from_environment treats as
// absent.
std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A collection or document id as one path segment; ids that would change
// the path ("a/b", "..") are refused rather than reaching another document.
std::string id_segment(const std::string& id, const char* what) {
  // Example: "a/b" and ".." throw std::invalid_argument before any request is sent. An accepted id
  // is then escaped by url_escape.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
    throw std::invalid_argument(std::string("invalid Firestore ") + what + " id: \"" + id + "\"");
  }
  return url_escape(id);
}

std::string required_text(const Json& credential, const char* name) {
  // Messages name the member but never quote its value, since members such as private_key are
  // secret.
  if (!credential.contains(name)) throw std::runtime_error(std::string("credential lacks \"") + name + "\"");
  const Json& v = credential[name];
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) {
    throw std::runtime_error(std::string("credential member \"") + name + "\" must be non-empty text");
  }
  return v.get<std::string>();
}

// "HTTP 403 PERMISSION_DENIED: Missing or insufficient permissions."
std::string describe_failure(const HttpResponse& response) {
  // Prefers the service's JSON error object: its status text and its message, cut to 500
  // characters. When the body is not JSON or has no "error", parse failures are swallowed. Up to
  // 200 characters of the raw body follow instead, with line breaks turned into spaces so the
  // message stays on one line.
  std::string out = "HTTP " + std::to_string(response.status);
  try {
    const Json body = response.json();
    if (body.is_object() && body.contains("error")) {
      const Json& error = body["error"];
      if (error.is_object()) {
        if (error.contains("status") && error["status"].is_string()) out += " " + error["status"].get<std::string>();
        if (error.contains("message")) out += ": " + json_to_text(error["message"]).substr(0, 500);
      } else {
        // An error member that is not an object is shown as text.
        out += ": " + json_to_text(error).substr(0, 500);
      }
      return out;
    }
  } catch (const std::exception&) {
  }
  std::string snippet = response.body.substr(0, 200);
  for (char& c : snippet) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (!snippet.empty()) out += ": " + snippet;
  return out;
}

}  // namespace

FirestoreClient::FirestoreClient(std::string project_id, std::string base_url,
                                 std::unique_ptr<ServiceAccountTokenSource> tokens)
    : project_id_(std::move(project_id)), base_url_(std::move(base_url)), tokens_(std::move(tokens)) {}

FirestoreClient::~FirestoreClient() = default;

std::unique_ptr<FirestoreClient> FirestoreClient::from_environment() {
  const std::string credential = env_value("FIREBASE_CREDENTIALS");
  // Unset or empty credentials mean no client, not an error.
  if (credential.empty()) return nullptr;
  FirestoreEndpoint endpoint;
  const std::string emulator_host = env_value("FIRESTORE_EMULATOR_HOST");
  if (!emulator_host.empty()) {
    if (emulator_host.find("://") != std::string::npos || emulator_host.find('/') != std::string::npos ||
        emulator_host.find_first_of(" \t\r\n@") != std::string::npos) {
      throw std::runtime_error("FIRESTORE_EMULATOR_HOST must be host:port, not \"" + emulator_host + "\"");
    }
    endpoint.base_url = "http://" + emulator_host;
    endpoint.emulator = true;
  }
  std::unique_ptr<FirestoreClient> client;
  // Wraps any failure so the message says which variable was at fault; the inner messages never
  // quote the credential text.
  try {
    client = from_credential_json(credential, endpoint);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("FIREBASE_CREDENTIALS: ") + e.what());
  }
  kLog.info("Firestore client for project " + client->project_id() +
            (endpoint.emulator ? " (emulator at " + emulator_host + ")" : ""));
  return client;
}

std::unique_ptr<FirestoreClient> FirestoreClient::from_credential_json(std::string_view credential_json,
                                                                       FirestoreEndpoint endpoint) {
  // nlohmann's own message quotes the text around the error, which may be
  // part of the private key, so only the position is reported.
  Json credential;
  try {
    // check_json_depth runs before parsing, so overly nested input is refused with JsonTooDeep
    // rather than parsed.
    check_json_depth(credential_json);
    credential = Json::parse(credential_json);
  } catch (const Json::parse_error& e) {
    throw std::runtime_error("credential is not valid JSON (syntax error at byte " + std::to_string(e.byte) + ")");
  } catch (const JsonTooDeep& e) {
    throw std::runtime_error(std::string("credential is not valid JSON: ") + e.what());
  }
  if (!credential.is_object()) throw std::runtime_error("credential is not a JSON object");

  std::string base_url = endpoint.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::string project_id = required_text(credential, "project_id");
  // The emulator needs only project_id. No token source is made and no scheme check applies, since
  // no token is sent.
  if (endpoint.emulator) return std::unique_ptr<FirestoreClient>(new FirestoreClient(project_id, base_url, nullptr));

  // A bearer token goes with every request, so the URL must pass is_secure_or_loopback_url before
  // the token source is built.
  if (!is_secure_or_loopback_url(base_url)) {
    throw std::runtime_error("Firestore base URL must be https (plain http only to a loopback host): " + base_url);
  }
  std::string token_uri = ServiceAccountTokenSource::kDefaultTokenUri;
  // token_uri takes the default when absent or null; when present, it must be non-empty text.
  if (credential.contains("token_uri") && !credential["token_uri"].is_null()) token_uri = required_text(credential, "token_uri");
  auto tokens = std::make_unique<ServiceAccountTokenSource>(required_text(credential, "client_email"),
                                                            required_text(credential, "private_key"), token_uri, kScope);
  return std::unique_ptr<FirestoreClient>(new FirestoreClient(project_id, base_url, std::move(tokens)));
}

std::string FirestoreClient::document_url(const std::string& collection, const std::string& document) const {
  // Example: collection "metrics" and document "daily" give base_url_ + "/v1/projects/<escaped
  // project id>/databases/(default)/documents/metrics/daily". The project id is escaped as well.
  return base_url_ + "/v1/projects/" + url_escape(project_id_) + "/databases/(default)/documents/" +
         id_segment(collection, "collection") + "/" + id_segment(document, "document");
}

HttpResponse FirestoreClient::send(const std::string& method, const std::string& url,
                                   const std::optional<std::string>& body) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = kRequestTimeout;
  request.headers["Accept"] = "application/json";
  if (body) {
    request.headers["Content-Type"] = "application/json";
    request.body = body;
  }
  // Without a token source (the emulator), the request goes out with no Authorization header.
  if (!tokens_) return http_send(request);
  request.headers["Authorization"] = "Bearer " + tokens_->access_token();
  HttpResponse response = http_send(request);
  if (response.status == 401) {  // revoked or expired early: one retry with a fresh token
    kLog.info("Firestore rejected the access token; fetching a new one");
    // The cached token is invalidated first, then a second access_token call supplies the header
    // for the single retry. The retry's response is returned whatever its status.
    tokens_->invalidate();
    request.headers["Authorization"] = "Bearer " + tokens_->access_token();
    response = http_send(request);
  }
  return response;
}

std::optional<Json> FirestoreClient::get_document(const std::string& collection, const std::string& document) {
  const HttpResponse response = send("GET", document_url(collection, document), std::nullopt);
  // A missing document is not an error: 404 gives nullopt, while any other status that ok()
  // rejects throws.
  if (response.status == 404) return std::nullopt;
  if (!response.ok()) {
    throw std::runtime_error("Firestore read of " + collection + "/" + document + " failed: " +
                             describe_failure(response));
  }
  Json reply;
  // A reply that does not parse is reported without quoting its body.
  try {
    reply = response.json();
  } catch (const std::exception&) {
    throw std::runtime_error("Firestore read of " + collection + "/" + document + " gave a reply that is not JSON");
  }
  if (!reply.is_object()) throw std::runtime_error("Firestore read of " + collection + "/" + document + " gave no document");
  // A reply without "fields" passes a null Json to from_fields.
  return firestore::from_fields(reply.contains("fields") ? reply["fields"] : Json());
}

void FirestoreClient::set_document(const std::string& collection, const std::string& document, const Json& fields) {
  Json body = Json::object();
  // Fields are converted to Firestore's typed values by to_fields before the body is sent.
  body["fields"] = firestore::to_fields(fields);
  // PATCH without an update mask replaces the whole document (or creates it).
  const HttpResponse response = send("PATCH", document_url(collection, document), dump_json(body, -1));
  // The failure message names the collection and document and carries describe_failure's status
  // and service message.
  if (!response.ok()) {
    throw std::runtime_error("Firestore write of " + collection + "/" + document + " failed: " +
                             describe_failure(response));
  }
}

}  // namespace brivet
