// The Firestore client against a small Firestore REST server of the test's
// own on loopback: typed values both ways, the emulator setting, the OAuth
// path with a key made at test time, and the errors.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "brivet_core/metrics/firestore_client.h"
#include "brivet_core/metrics/firestore_values.h"
#include "tests/fake_firestore.h"
#include "tests/test_support.h"
#include "util/json_io.h"
#include "util/log.h"

namespace brivet {
namespace {
using testing::FakeFirestore;
using testing::Key;
using testing::kProject;
using testing::ScopedEnv;

std::string credential_json(const std::string& private_key_pem, const std::string& token_uri) {
  Json c = Json::object();
  c["type"] = "service_account";
  c["project_id"] = kProject;
  c["private_key"] = private_key_pem;
  c["client_email"] = "metrics@demo-project.iam.example.com";
  c["token_uri"] = token_uri;
  return c.dump();
}

// A document with every kind of value, keys deliberately not sorted.
Json every_kind_document() {
  return Json::parse(R"({
    "zeta": 1, "alpha": 1.0, "half": 1.5, "negative": -42, "tiny": 1e-300,
    "max": 9223372036854775807, "min": -9223372036854775808,
    "text": "Grüße, 世界 🚀 \"quoted\"\n", "empty_text": "",
    "yes": true, "no": false, "nothing": null,
    "empty_list": [], "empty_map": {},
    "daily": {"2026-01-02": {"total_queries": 3, "query_types": {"search": 2, "general": 1}}},
    "sessions": [[1, 2.0, "x"], [{"b": 1, "a": [{}]}, null]]
  })");
}

// --- tests -----------------------------------------------------------------

TEST(FirestoreValues, TypedFormsBothWays) {
  const struct {
    Json plain, typed;
  } cases[] = {
      {Json(123), Json::parse(R"({"integerValue": "123"})")},
      {Json(-7), Json::parse(R"({"integerValue": "-7"})")},
      {Json(std::numeric_limits<std::int64_t>::min()), Json::parse(R"({"integerValue": "-9223372036854775808"})")},
      {Json(1.0), Json::parse(R"({"doubleValue": 1.0})")},
      {Json(-0.25), Json::parse(R"({"doubleValue": -0.25})")},
      {Json("é 🚀"), Json::parse(R"({"stringValue": "é 🚀"})")},
      {Json(false), Json::parse(R"({"booleanValue": false})")},
      {Json(nullptr), Json::parse(R"({"nullValue": null})")},
      {Json::array(), Json::parse(R"({"arrayValue": {}})")},
      {Json::object(), Json::parse(R"({"mapValue": {}})")},
      {Json::parse(R"([1, {"k": [true]}])"),
       Json::parse(R"({"arrayValue": {"values": [{"integerValue": "1"},
         {"mapValue": {"fields": {"k": {"arrayValue": {"values": [{"booleanValue": true}]}}}}}]}})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firestore::to_value(c.plain), c.typed) << c.plain;
    const Json back = firestore::from_value(c.typed);
    EXPECT_EQ(back, c.plain) << c.typed;
    EXPECT_EQ(back.type(), c.plain.type()) << c.typed;
  }

  // Unsigned beyond int64 becomes the nearest double.
  EXPECT_EQ(firestore::to_value(Json(std::numeric_limits<std::uint64_t>::max())),
            Json({{"doubleValue", 18446744073709551615.0}}));
  EXPECT_EQ(firestore::to_value(Json(std::nan(""))), Json({{"doubleValue", "NaN"}}));
  EXPECT_EQ(firestore::to_value(Json(-INFINITY)), Json({{"doubleValue", "-Infinity"}}));

  // Forms only the service writes.
  const Json one = firestore::from_value(Json::parse(R"({"doubleValue": 1})"));
  EXPECT_TRUE(one.is_number_float());
  EXPECT_EQ(firestore::from_value(Json::parse(R"({"integerValue": 5})")), Json(5));
  EXPECT_TRUE(std::isnan(firestore::from_value(Json::parse(R"({"doubleValue": "NaN"})")).get<double>()));
  EXPECT_EQ(firestore::from_value(Json::parse(R"({"doubleValue": "Infinity"})")).get<double>(), INFINITY);
  EXPECT_EQ(firestore::from_value(Json::parse(R"({"timestampValue": "2026-01-02T03:04:05.5Z"})")),
            Json("2026-01-02T03:04:05.5Z"));
  EXPECT_EQ(firestore::from_value(Json::parse(R"({"geoPointValue": {"latitude": 1, "longitude": -2.5}})")),
            Json::parse(R"({"latitude": 1.0, "longitude": -2.5})"));
  EXPECT_EQ(firestore::from_value(Json::parse(R"({"someFutureValue": 1})")), Json());

  for (const char* bad : {R"("text")", R"({})", R"({"integerValue": "12x"})",
                          R"({"integerValue": "9223372036854775808"})", R"({"doubleValue": "lots"})"}) {
    EXPECT_THROW(firestore::from_value(Json::parse(bad)), std::runtime_error) << bad;
  }
  EXPECT_THROW(firestore::to_fields(Json::array()), std::invalid_argument);
}

TEST(Firestore, EmulatorRoundTripsEveryValueExactlyWithoutToken) {
  FakeFirestore fake;
  ScopedEnv credentials("FIREBASE_CREDENTIALS", R"({"project_id": "demo-project"})");
  ScopedEnv emulator("FIRESTORE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(fake.port()));
  const auto client = FirestoreClient::from_environment();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->uses_emulator());

  EXPECT_EQ(client->get_document("brivet_metrics", "current"), std::nullopt);

  const Json doc = every_kind_document();
  client->set_document("brivet_metrics", "current", doc);
  const Json wire = fake.stored("brivet_metrics/current")["fields"];
  EXPECT_EQ(wire["max"], Json({{"integerValue", "9223372036854775807"}}));
  EXPECT_EQ(wire["alpha"], Json({{"doubleValue", 1.0}}));
  EXPECT_EQ(wire["empty_list"], Json({{"arrayValue", Json::object()}}));
  EXPECT_EQ(wire["empty_map"], Json({{"mapValue", Json::object()}}));

  const std::optional<Json> back = client->get_document("brivet_metrics", "current");
  ASSERT_TRUE(back);
  EXPECT_EQ(dump_json(*back), dump_json(doc));  // same text: values, types and key order
  EXPECT_TRUE((*back)["alpha"].is_number_float());
  EXPECT_TRUE((*back)["sessions"][0][1].is_number_float());
  EXPECT_TRUE((*back)["zeta"].is_number_integer());

  // A set replaces the document whole; an empty one reads back empty.
  client->set_document("brivet_metrics", "current", {{"only", "this"}});
  EXPECT_EQ(client->get_document("brivet_metrics", "current"), Json({{"only", "this"}}));
  client->set_document("brivet_metrics", "current", Json::object());
  EXPECT_EQ(client->get_document("brivet_metrics", "current"), Json::object());

  for (const std::string& auth : fake.authorizations()) EXPECT_EQ(auth, "");
  EXPECT_EQ(fake.authorizations().size(), 7u);
  for (const char* id : {"", "..", "a/b"}) {
    EXPECT_THROW(client->get_document("brivet_metrics", id), std::invalid_argument) << id;
  }
  EXPECT_EQ(fake.authorizations().size(), 7u);  // refused ids never reach the server
}

TEST(Firestore, OAuthTokenIsSignedCachedAndRefreshedBeforeExpiry) {
  log::configure();
  log::begin_capture();
  const Key key = Key::rsa();
  FakeFirestore fake;
  fake.use_oauth(key.pkey, "metrics@demo-project.iam.example.com");
  fake.set_expires_in(302);  // usable for 2 s before the 5-minute margin
  const auto client = FirestoreClient::from_credential_json(credential_json(key.pem(), fake.base_url() + "/token"),
                                                            {.base_url = fake.base_url(), .emulator = false});
  EXPECT_FALSE(client->uses_emulator());

  client->set_document("brivet_metrics", "current", {{"n", 1}});
  EXPECT_EQ(client->get_document("brivet_metrics", "current"), Json({{"n", 1}}));
  EXPECT_EQ(fake.tokens_issued(), 1);  // cached for the second request
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(client->get_document("brivet_metrics", "current"), Json({{"n", 1}}));
  EXPECT_EQ(fake.tokens_issued(), 2);  // refreshed, and the new one was used

  fake.set_expires_in(3600);
  fake.revoke_token();  // a rejected token is replaced once and the request retried
  EXPECT_EQ(client->get_document("brivet_metrics", "current"), Json({{"n", 1}}));
  EXPECT_EQ(fake.tokens_issued(), 3);
  EXPECT_TRUE(fake.token_rejections().empty()) << fake.token_rejections().front();
  const std::vector<std::string> seen = fake.authorizations();
  EXPECT_EQ(seen.back(), "Bearer ya29.test-token-3");

  const std::string logged = log::end_capture();
  EXPECT_EQ(logged.find("ya29."), std::string::npos) << logged;
  EXPECT_EQ(logged.find("PRIVATE KEY"), std::string::npos) << logged;
}

TEST(Firestore, RejectedTokenRequestIsAClearErrorWithoutTheAssertion) {
  const Key signing = Key::rsa(), other = Key::rsa();
  FakeFirestore fake;
  fake.use_oauth(other.pkey, "metrics@demo-project.iam.example.com");  // the service knows a different key
  const auto client = FirestoreClient::from_credential_json(
      credential_json(signing.pem(), fake.base_url() + "/token"), {.base_url = fake.base_url(), .emulator = false});
  try {
    client->get_document("brivet_metrics", "current");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("HTTP 400: invalid_grant: Invalid JWT Signature."), std::string::npos) << what;
    EXPECT_EQ(what.find("eyJ"), std::string::npos) << what;  // no JWT in the message
  }
  EXPECT_TRUE(fake.authorizations().empty());
}

TEST(Firestore, ServerErrorsSurfaceWithStatusAndMessage) {
  FakeFirestore fake;
  const auto client = FirestoreClient::from_credential_json(R"({"project_id": "demo-project"})",
                                                            {.base_url = fake.base_url(), .emulator = true});
  const struct {
    int status;
    std::string body, expected;
  } cases[] = {
      {500, R"({"error": {"code": 500, "message": "backend exploded", "status": "INTERNAL"}})",
       "HTTP 500 INTERNAL: backend exploded"},
      {403, R"({"error": {"code": 403, "message": "Missing or insufficient permissions.", "status": "PERMISSION_DENIED"}})",
       "HTTP 403 PERMISSION_DENIED: Missing or insufficient permissions."},
      {502, "upstream gone", "HTTP 502: upstream gone"},
  };
  for (const auto& c : cases) {
    fake.fail_with(c.status, c.body);
    for (int write = 0; write < 2; ++write) {
      try {
        if (write) {
          client->set_document("brivet_metrics", "current", {{"a", 1}});
        } else {
          client->get_document("brivet_metrics", "current");
        }
        ADD_FAILURE() << "no error for " << c.status;
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("brivet_metrics/current failed: " + c.expected), std::string::npos)
            << e.what();
      }
    }
  }
  const auto unreachable = FirestoreClient::from_credential_json(R"({"project_id": "p"})",
                                                                 {.base_url = "http://127.0.0.1:1", .emulator = true});
  EXPECT_THROW(unreachable->get_document("brivet_metrics", "current"), std::runtime_error);
}

TEST(Firestore, CredentialsFromEnvironment) {
  ScopedEnv no_emulator("FIRESTORE_EMULATOR_HOST", std::nullopt);
  {
    ScopedEnv unset("FIREBASE_CREDENTIALS", std::nullopt);
    EXPECT_EQ(FirestoreClient::from_environment(), nullptr);
  }
  {
    ScopedEnv empty("FIREBASE_CREDENTIALS", "");
    EXPECT_EQ(FirestoreClient::from_environment(), nullptr);
  }
  const Key rsa = Key::rsa();
  EVP_PKEY* ec_raw = EVP_EC_gen("P-256");
  const Key ec(ec_raw);
  const auto cred = [&](std::initializer_list<std::pair<const char*, std::string>> members) {
    Json c = Json::object();
    for (const auto& [name, value] : members) c[name] = value;
    return c.dump();
  };
  const std::string pem = rsa.pem();
  const std::string secret_garbage = "-----BEGIN PRIVATE KEY-----\nSECRETSECRET\n-----END PRIVATE KEY-----\n";
  const struct {
    std::string credential, emulator_host, expected;  // expected empty: a client results
  } cases[] = {
      {R"({"project_id": "p", "private_key": "SECRET)", "", "credential is not valid JSON (syntax error at byte"},
      {"[1, 2]", "", "credential is not a JSON object"},
      {cred({{"client_email", "a@b"}, {"private_key", pem}}), "", "credential lacks \"project_id\""},
      {R"({"project_id": 7})", "", "\"project_id\" must be non-empty text"},
      {cred({{"project_id", "p"}, {"private_key", pem}}), "", "credential lacks \"client_email\""},
      {cred({{"project_id", "p"}, {"client_email", "a@b"}}), "", "credential lacks \"private_key\""},
      {cred({{"project_id", "p"}, {"client_email", "a@b"}, {"private_key", secret_garbage}}), "",
       "private_key is not a readable PEM private key"},
      {cred({{"project_id", "p"}, {"client_email", "a@b"}, {"private_key", ec.pem()}}), "",
       "private_key is not an RSA key"},
      {cred({{"project_id", "p"}, {"client_email", "a@b"}, {"private_key", pem}, {"token_uri", "http://auth.example/t"}}),
       "", "token_uri must be an https URL"},
      {cred({{"project_id", "p"}, {"client_email", "a@b"}, {"private_key", pem}}), "", ""},
      {cred({{"project_id", "p"}}), "localhost:8080", ""},
      {cred({{"client_email", "a@b"}}), "localhost:8080", "credential lacks \"project_id\""},
      {cred({{"project_id", "p"}}), "http://localhost:8080", "FIRESTORE_EMULATOR_HOST must be host:port"},
  };
  for (const auto& c : cases) {
    ScopedEnv credentials("FIREBASE_CREDENTIALS", c.credential);
    ScopedEnv emulator("FIRESTORE_EMULATOR_HOST", c.emulator_host);
    if (c.expected.empty()) {
      const auto client = FirestoreClient::from_environment();
      ASSERT_TRUE(client) << c.credential;
      EXPECT_EQ(client->project_id(), "p");
      EXPECT_EQ(client->uses_emulator(), !c.emulator_host.empty());
      continue;
    }
    try {
      FirestoreClient::from_environment();
      ADD_FAILURE() << "accepted " << c.credential;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.expected), std::string::npos) << what;
      EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
      EXPECT_EQ(what.find("BEGIN"), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace brivet
