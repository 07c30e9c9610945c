// The server end to end: the real run_api_server binary on a free loopback
// port in a temporary project, with its own patterns file and HOME.
#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "brivet_core/server/api_server.h"
#include "brivet_core/metrics/firestore_client.h"
#include "tests/fake_firestore.h"
#include "tests/http_test_client.h"
#include "tests/test_support.h"
#include "util/json_io.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::ServerProcess;
using testing::TempDir;
using testing::write_file;

// One pattern per outcome: a plain exact answer and a CTA with valid args. Also an exact match
// whose answer is only spaces, a CTA naming an unregistered action, a CTA whose args use a key
// open_file does not take, and a keyword pattern at confidence 0.6, which the tests show is
// escalated.
constexpr const char* kPatterns = R"(patterns:
  - id: what_is
    type: exact
    patterns: ["what is brivet"]
    answer: "Brivet is a code manager."
    confidence: 0.8
  - id: readme
    type: exact
    patterns: ["open the readme"]
    cta: {name: open_file, args: {path: README.md}}
  - id: empty_answer
    type: exact
    patterns: ["say nothing"]
    answer: "   "
  - id: deploy
    type: exact
    patterns: ["deploy now"]
    cta: {name: deploy_app}
  - id: bad_args
    type: exact
    patterns: ["open wrongly"]
    cta: {name: open_file, args: {file: README.md}}
  - id: weak
    type: keywords
    any_keywords: [weak, signal]
    answer: "only 0.7"
    confidence: 0.6
)";

// A project directory with its own installation root (patterns file) and HOME.
struct Project {
  // Three separate temporary directories: the project the server runs in, an installation root
  // holding the patterns file, and HOME. The server thus reads nothing from the user's real home
  // or installation.
  TempDir root, install, home;
  // The patterns file goes under mini_rag/patterns.yaml in the installation root, which env()
  // hands to the server as BRIVET_HOME.
  Project() { write_file(install / "mini_rag/patterns.yaml", kPatterns); }
  // emplace keeps any BRIVET_HOME or HOME already in extra, so a caller's value wins. Every other
  // entry is passed through as extra environment for the server process.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("BRIVET_HOME", install.path().string());
    extra.emplace("HOME", home.path().string());
    return extra;
  }
};

using testing::keys;
using testing::query;
using testing::Reply;
using testing::request;

// Returns the value find locates for the header, or an empty string when it is absent, so tests
// compare with "" to mean not sent.
std::string header(const httplib::Headers& headers, const std::string& name, int, const char*) {
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}


TEST(Server, SmallEndpoints) {
  Project p;
  // ServerProcess launches run_api_server in the project with this environment; port() is the port
  // it came up on.
  ServerProcess server(p.root.path(), p.env());
  const int port = server.port();

  EXPECT_EQ(request(port, "GET", "/").body, (Json{{"message", "Brivet - Code Manager AI"}, {"version", "0.1.0"}}));
  EXPECT_EQ(request(port, "GET", "/health").body, (Json{{"status", "healthy"}, {"service", "brivet-api"}}));
  EXPECT_EQ(request(port, "GET", "/engines").body["engines"][0]["model"], "gemma-3-270m-it");
  EXPECT_EQ(request(port, "GET", "/engines/gemma").body["fallback_model"], "gemma-3-1b-it");

  // Each row pairs a request with its status, detail and Allow header. A 404 sends no Allow
  // header, so its expected value is empty, while a 405 lists every method the path accepts.
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* detail;
    const char* allow;
  } errors[] = {
      {"GET", "/engines/llama", 404, "Engine 'llama' not found", ""},
      {"GET", "/engines/", 404, "Not Found", ""},
      {"GET", "/nowhere", 404, "Not Found", ""},
      {"POST", "/nowhere", 404, "Not Found", ""},
      {"GET", "/references/", 404, "Not Found", ""},
      {"GET", "/query", 405, "Method Not Allowed", "OPTIONS, POST"},
      {"POST", "/health", 405, "Method Not Allowed", "GET, HEAD, OPTIONS"},
      {"POST", "/engines/gemma", 405, "Method Not Allowed", "GET, HEAD, OPTIONS"},
      {"PUT", "/references", 405, "Method Not Allowed", "GET, HEAD, OPTIONS, POST"},
      {"DELETE", "/references/REF:a:b:1", 405, "Method Not Allowed", "GET, HEAD, OPTIONS"},
  };
  for (const auto& e : errors) {
    const Reply r = request(port, e.method, e.path);
    EXPECT_EQ(r.status, e.status) << e.method << " " << e.path;
    EXPECT_EQ(r.body, (Json{{"detail", e.detail}})) << e.method << " " << e.path;
    EXPECT_EQ(header(r.headers, "Allow", 0, ""), e.allow) << e.method << " " << e.path;
  }
  // HEAD on /query is refused like GET: Allow lists HEAD only on paths that also serve GET, and
  // /query serves only POST and OPTIONS.
  EXPECT_EQ(request(port, "HEAD", "/query").status, 405);
  // Without RENDER in the environment the server reports local full mode, the counterpart of
  // ApiOnlyMode below.
  EXPECT_NE(server.output().find("💻 Running locally - FULL MODE (indexing enabled)"), std::string::npos);
  // No .env file, so none is said to be loaded.
  EXPECT_EQ(server.output().find("Loaded environment variables"), std::string::npos);
}

TEST(Server, PatternStageReplies) {
  Project p;
  ServerProcess server(p.root.path(), p.env());
  const int port = server.port();

  // The echoed instruction loses its surrounding spaces. Matching ignores case and the extra word,
  // so "What is Brivet exactly" hits the exact pattern "what is brivet".
  const Reply answer = query(port, "  What is Brivet exactly  ");
  ASSERT_EQ(answer.status, 200);
  // keys() is compared as an ordered vector, so this also fixes the order of the reply's fields.
  EXPECT_EQ(keys(answer.body),
            (std::vector<std::string>{"instruction", "timestamp", "processing_steps", "gemma_used", "routing_decision",
                                      "gemma_classification", "response", "model", "service", "token_metrics"}));
  EXPECT_EQ(answer.body["instruction"], "What is Brivet exactly");
  EXPECT_EQ(answer.body["response"], "Brivet is a code manager.");
  EXPECT_EQ(answer.body["model"], "mini_rag_cache");
  EXPECT_EQ(answer.body["gemma_used"], false);
  EXPECT_EQ(answer.body["service"], "MINI_RAG_ANSWER");
  // Routing confidence is 1.0 even though the patterns file gives what_is 0.8.
  EXPECT_EQ(answer.body["routing_decision"],
            (Json{{"service", "MINI_RAG_ANSWER"}, {"confidence", 1.0}, {"reason", "MiniRAG matched pattern: what_is"},
                  {"suggested_cta", nullptr}}));
  // processing_steps[1] is the pattern stage's step; the step at index 0 is not checked here.
  EXPECT_EQ(answer.body["processing_steps"][1],
            (Json{{"step", "mini_rag_direct"}, {"pattern_id", "what_is"}, {"confidence", 1.0},
                  {"outcome", "answer_returned"}}));
  EXPECT_EQ(answer.body["token_metrics"]["tokens_saved"], 605);  // 4 words
  EXPECT_EQ(keys(answer.body["token_metrics"]),
            (std::vector<std::string>{"tokens_prompt", "tokens_completion", "tokens_saved", "response_time", "query_type"}));

  // README.md is written after the server has started, so the CTA reads the file at query time and
  // returns its content verbatim.
  write_file(p.root / "README.md", "# Demo project\n");
  const Reply cta = query(port, "please open the README");
  EXPECT_EQ(cta.body["service"], "MINI_RAG_CTA");
  EXPECT_EQ(cta.body["model"], "mini_rag_direct");
  EXPECT_EQ(cta.body["response"], "🧩 MiniRAG CTA 'open_file' executed:\nFile: README.md\n\nContent:\n# Demo project\n");
  EXPECT_EQ(cta.body["routing_decision"]["suggested_cta"], "open_file");
  EXPECT_EQ(cta.body["processing_steps"][1]["outcome"], "cta_executed");
  EXPECT_EQ(cta.body["token_metrics"]["query_type"], "MINI_RAG_CTA");

  // deploy_app has no registered action, yet the reply is still labelled MINI_RAG_CTA.
  const Reply unregistered = query(port, "deploy now");
  EXPECT_EQ(unregistered.body["service"], "MINI_RAG_CTA");
  EXPECT_EQ(unregistered.body["response"], "🧩 MiniRAG CTA 'deploy_app' executed:\nCTA 'deploy_app' not registered");
  // An action that did nothing answered nothing: no hit, nothing saved.
  EXPECT_EQ(unregistered.body["token_metrics"]["query_type"], "NO_ANSWER");
  EXPECT_EQ(unregistered.body["token_metrics"]["tokens_saved"], 0);

  // Without an OpenRouter key, what the pattern stage leaves is escalated.
  for (const char* unanswered : {"say nothing", "weak signal here", "something unrelated", "open wrongly"}) {
    // Each of the four leaves the pattern stage a different way: an answer of only spaces, a
    // keyword match at confidence 0.6, no match at all, and CTA args the action rejects. All four
    // end in the same escalation reply.
    const Reply r = query(port, unanswered);
    EXPECT_EQ(r.body["service"], "EXTERNAL_ESCALATION") << unanswered;
    EXPECT_EQ(r.body["gemma_used"], "remote_270m") << unanswered;
    EXPECT_EQ(r.body["response"].get<std::string>().rfind("No model is configured to answer", 0), 0u) << unanswered;
    EXPECT_EQ(r.body["token_metrics"]["tokens_saved"], 0) << unanswered;
  }
  // The server log, read after every query, records why each case fell through: the empty answer
  // treated as fallback, the CTA line, and open_file's rejection of the unexpected 'file'
  // argument.
  const std::string out = server.output();
  EXPECT_NE(out.find("MiniRAG matched pattern empty_answer but answer is empty - treating as fallback"), std::string::npos);
  EXPECT_NE(out.find("| QUERY_START | 'say nothing...'"), std::string::npos);
  EXPECT_NE(out.find("| MINIRAG_CTA | 'readme' → 'open_file' (confidence: 1.0)"), std::string::npos);
  EXPECT_NE(out.find("MiniRAG check failed: open_file() got an unexpected keyword argument 'file'"), std::string::npos);
  EXPECT_NE(out.find("🧩 [DEBUG] MiniRAG match result: fallback, confidence: 0.0"), std::string::npos);
}

TEST(Server, QueryErrors) {
  Project p;
  ServerProcess server(p.root.path(), p.env());
  const int port = server.port();
  // A wrong type for instruction or max_tokens fails inside processing with 500. A blank or
  // missing instruction, broken JSON, a non-object body, a non-JSON content type and an oversized
  // body are refused before processing.
  const struct {
    std::string body;
    std::string content_type;
    int status;
    std::string detail_prefix;
  } cases[] = {
      {R"({"instruction": "   "})", "application/json", 400, "Instruction is required"},
      {R"({})", "application/json", 400, "Instruction is required"},
      {R"({"instruction": 42})", "application/json", 500, "Query processing failed: "},
      {R"({"instruction": "x", "max_tokens": "many"})", "application/json", 500, "Query processing failed: "},
      {R"({"instruction": )", "application/json", 400, "Invalid JSON body: "},
      {R"(["instruction"])", "application/json", 400, "Request body must be a JSON object"},
      {R"({"instruction": "hi"})", "text/plain", 415, "Content-Type must be application/json"},
      {"{\"instruction\": \"" + std::string(5 * 1024 * 1024, 'a') + "\"}", "application/json", 413,
       "Request body too large"},
  };
  for (const auto& c : cases) {
    const Reply r = request(port, "POST", "/query", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    // Every error reply is an object whose only key is detail; the ASSERT stops the test before
    // detail is read from anything else.
    ASSERT_TRUE(r.body.is_object()) << r.body;
    EXPECT_EQ(r.body.size(), 1u);
    EXPECT_EQ(r.body["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u) << r.body;
  }
  // Invalid UTF-8 in the instruction is repaired, not a failure.
  const Reply bad_utf8 = request(port, "POST", "/query", "{\"instruction\": \"caf\xe9 query\"}");
  EXPECT_EQ(bad_utf8.status, 200);
  // The lone 0xE9 byte is replaced by U+FFFD, encoded EF BF BD, and the query still succeeds.
  EXPECT_EQ(bad_utf8.body["instruction"], "caf\xEF\xBF\xBD query");
}

TEST(Server, MetricsEndpoints) {
  Project p;
  ServerProcess server(p.root.path(), p.env());
  const int port = server.port();
  // The only query before /metrics is one pattern hit, so lifetime shows one query and one MiniRAG
  // hit.
  EXPECT_EQ(query(port, "what is brivet").body["service"], "MINI_RAG_ANSWER");
  const Reply metrics = request(port, "GET", "/metrics");
  EXPECT_EQ(metrics.body["lifetime"]["total_queries"], 1);
  EXPECT_EQ(metrics.body["lifetime"]["mini_rag_hits"], 1);
  EXPECT_EQ(metrics.body["lifetime"]["tokens_saved"], 603);
  // The tracker keeps its counts in brivet/metrics.json under the project root.
  EXPECT_TRUE(fs::exists(p.root / "brivet/metrics.json"));

  // With only a pattern hit recorded, gap analysis reports status no_data.
  const Reply analytics = request(port, "GET", "/token-analytics?days=3");
  EXPECT_EQ(analytics.body["summary"]["analysis_period_days"], 3);
  EXPECT_EQ(analytics.body["insights"]["gap_analysis_summary"], (Json{{"status", "no_data"}}));
  EXPECT_EQ(request(port, "GET", "/token-analytics?days=1").status, 200);
  // days must be a positive integer: 1 is accepted, while text, zero, a negative number and a
  // fraction all get 422.
  for (const char* days : {"abc", "0", "-3", "2.5"}) {
    EXPECT_EQ(request(port, "GET", std::string("/token-analytics?days=") + days).status, 422) << days;
  }

  const Reply sync = request(port, "POST", "/api/metrics/sync", R"({"lifetime": {"total_queries": 5}})");
  // A well-formed sync fails with 500 in local mode because the server has no Firestore.
  EXPECT_EQ(sync.status, 500);
  EXPECT_EQ(sync.body, (Json{{"detail", "Firebase not available on server"}}));
  EXPECT_NE(server.output().find("✅ Global metrics tracker initialized for: "), std::string::npos);
}

// The fake Firestore is seeded through a FirestoreClient before the server starts. The server,
// given RENDER and credentials, loads lifetime 7 from it, and a push of 5 is merged on top.
TEST(Server, HostedServerWithFirestoreEmulator) {
  Project p;
  testing::FakeFirestore firestore;
  const std::string emulator = "127.0.0.1:" + std::to_string(firestore.port());
  {
    // This variable lasts only for the seeding block; the server gets the emulator host through
    // its own environment map.
    testing::ScopedEnv host("FIRESTORE_EMULATOR_HOST", emulator);
    auto client = FirestoreClient::from_credential_json(R"({"project_id": "demo-project"})",
                                                        {"http://" + emulator, true});
    client->set_document("brivet_metrics", "current", {{"lifetime", {{"total_queries", 7}}}});
  }
  ServerProcess server(p.root.path(), p.env({{"RENDER", "1"},
                                             {"FIREBASE_CREDENTIALS", R"({"project_id": "demo-project"})"},
                                             {"FIRESTORE_EMULATOR_HOST", emulator}}));
  EXPECT_EQ(request(server.port(), "GET", "/metrics").body["lifetime"]["total_queries"], 7);
  const Reply sync = request(server.port(), "POST", "/api/metrics/sync",
                             R"({"anonymous_user_id": "anon_x", "lifetime": {"total_queries": 5}})");
  EXPECT_EQ(sync.body["status"], "synced");
  EXPECT_EQ(sync.status, 200);
  EXPECT_NE(server.output().find("✅ Metrics loaded from Firebase"), std::string::npos);
  EXPECT_NE(server.output().find("✅ Metrics synced from client (user: anon_x)"), std::string::npos);
  auto client = FirestoreClient::from_credential_json(R"({"project_id": "demo-project"})", {"http://" + emulator, true});
  // A fresh client reads back the server's write: the stored 7 plus the pushed 5 gives 12.
  EXPECT_EQ(client->get_document("brivet_metrics", "current").value()["lifetime"]["total_queries"], 12);
}

// With RENDER set the server runs API-only. Even an empty /query body gets 200 with a fixed
// API_SERVER reply, where local mode answers 400, and the project's .env is loaded and logged.
TEST(Server, ApiOnlyMode) {
  Project p;
  testing::write_file(p.root / ".env", "BRIVET_TEST_FROM_DOTENV=1\n");
  ServerProcess server(p.root.path(), p.env({{"RENDER", "true"}}));
  // Foreign Origin and Host values are served here, and Access-Control-Allow-Origin is "*", unlike
  // the local-mode checks in the next test.
  const Reply r = request(server.port(), "POST", "/query", "{}", "application/json",
                          {{"Origin", "https://dashboard.example.com"}, {"Host", "brivet.example.com"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["service"], "API_SERVER");
  EXPECT_EQ(r.body["server_mode"], "api_only");
  EXPECT_EQ(keys(r.body), (std::vector<std::string>{"service", "response", "server_mode", "hint"}));
  EXPECT_EQ(header(r.headers, "Access-Control-Allow-Origin", 0, ""), "*");
  EXPECT_NE(server.output().find("🌐 Running on Render - API SERVER MODE (indexing DISABLED)"), std::string::npos);
  EXPECT_NE(server.output().find("✅ [INIT] Loaded environment variables from " + (p.root / ".env").string()),
            std::string::npos)
      << server.output();
}

TEST(Server, OriginHostAndTokenChecks) {
  Project p;
  // BRIVET_ALLOWED_ORIGINS adds one origin to the loopback origins let through.
  ServerProcess server(p.root.path(), p.env({{"BRIVET_ALLOWED_ORIGINS", "https://tool.example.com"}}));
  const int port = server.port();

  // For a loopback origin the server echoes the origin back and allows credentials.
  const Reply local = request(port, "GET", "/health", "", "", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(header(local.headers, "Access-Control-Allow-Origin", 0, ""), "http://localhost:3000");
  EXPECT_EQ(header(local.headers, "Access-Control-Allow-Credentials", 0, ""), "true");
  EXPECT_EQ(request(port, "GET", "/health", "", "", {{"Origin", "https://tool.example.com"}}).status, 200);

  // A foreign origin gets 403 before the query runs.
  const Reply foreign = request(port, "POST", "/query", R"({"instruction": "what is brivet"})", "application/json",
                                {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, (Json{{"detail", "Origin not allowed"}}));
  // An origin is scheme://host[:port]: user information or a path does not
  // make a foreign host loopback.
  for (const char* origin : {"http://localhost:1@evil.example", "http://127.0.0.1@evil.example",
                             "http://localhost/@evil.example", "http://[::1]x", "http://localhost:80x"}) {
    EXPECT_EQ(request(port, "GET", "/engines", "", "", {{"Origin", origin}}).status, 403) << origin;
  }
  // A bracketed IPv6 loopback with a numeric port is accepted.
  EXPECT_EQ(request(port, "GET", "/engines", "", "", {{"Origin", "http://[::1]:5173"}}).status, 200);
  // Host is checked separately from Origin: a value whose host is not loopback gets 400, even on
  // /health.
  EXPECT_EQ(request(port, "GET", "/health", "", "", {{"Host", "localhost:1@evil.example"}}).status, 400);

  const Reply rebinding = request(port, "GET", "/health", "", "", {{"Host", "attacker.example:8000"}});
  EXPECT_EQ(rebinding.status, 400);
  EXPECT_EQ(rebinding.body, (Json{{"detail", "Invalid host header"}}));

  // A preflight from a loopback origin gets 200 and echoes the requested headers in
  // Access-Control-Allow-Headers.
  const Reply preflight = request(port, "OPTIONS", "/query", "", "",
                                  {{"Origin", "http://127.0.0.1:5173"}, {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(header(preflight.headers, "Access-Control-Allow-Headers", 0, ""), "content-type");

  // A second server on the same project with BRIVET_API_TOKEN set. /health stays open, other
  // routes need the matching Bearer token, and a missing or wrong one gets 401.
  ServerProcess guarded(p.root.path(), p.env({{"BRIVET_API_TOKEN", "s3cret"}}));
  EXPECT_EQ(request(guarded.port(), "GET", "/health").status, 200);
  EXPECT_EQ(request(guarded.port(), "GET", "/engines").status, 401);
  EXPECT_EQ(request(guarded.port(), "GET", "/engines", "", "", {{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(request(guarded.port(), "GET", "/engines", "", "", {{"Authorization", "Bearer s3cret"}}).status, 200);
}

// JSON nested 100,000 deep is refused with an error before anything recurses
// over it, in local and in API-only mode, and the server goes on serving.
TEST(Server, DeeplyNestedBodiesAreRefused) {
  Project p;
  // 100,000 opening brackets followed by as many closing ones: balanced JSON, deeper than the
  // server accepts.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string mcp = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"x": )" + deep + "}}";
  const std::string reference =
      R"({"context_type": "t", "context_id": "i", "version": "1", "data": {"x": )" + deep + "}}";
  // Both modes run against the same project, each with a fresh server process.
  for (const bool api_only : {false, true}) {
    ServerProcess server(p.root.path(), p.env(api_only ? std::map<std::string, std::string>{{"RENDER", "true"}}
                                                       : std::map<std::string, std::string>{}));
    const Reply rpc = request(server.port(), "POST", "/mcp", mcp, "application/json",
                              {{"Accept", "application/json, text/event-stream"}});
    // -32700 is the JSON-RPC parse error code, so the /mcp endpoint refuses in JSON-RPC form
    // rather than with an HTTP detail.
    EXPECT_EQ(rpc.body["error"]["code"], -32700) << rpc.body;
    EXPECT_NE(rpc.body["error"]["message"].get<std::string>().find("nested deeper than"), std::string::npos);
    const Reply stored = request(server.port(), "POST", "/references", reference, "application/json");
    EXPECT_EQ(stored.status, 400) << stored.body;
    EXPECT_NE(stored.body["detail"].get<std::string>().find("nested deeper than"), std::string::npos);
    // After both refusals the same process still answers /health and is running, so the deep body
    // did not bring it down.
    EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);
    EXPECT_TRUE(server.process().running());
  }
}

// Without a model the index answers by intent; the same answers as JSON
// under /api/ (local mode only).
TEST(Server, CodeAnswersWithoutAModel) {
  Project p;
  write_file(p.root / "web/session.py",
             "class SessionStore:\n    def save_session(self, session):\n        # persist the session cookie\n"
             "        return session\n\ndef handle(request, store):\n    return store.save_session(request)\n");
  ServerProcess server(p.root.path(), p.env());
  const int port = server.port();
  // With no model configured, the question is answered from the code index as SMART_CONTEXT.
  Reply r = query(port, "how are session cookies persisted");
  EXPECT_EQ(r.body["service"], "SMART_CONTEXT");
  EXPECT_EQ(r.body["model"], "code_index");
  EXPECT_NE(r.body["response"].get<std::string>().find("web/session.py:2-4 SessionStore.save_session (method)"),
            std::string::npos) << r.body["response"];
  r = query(port, "who calls save_session");
  EXPECT_EQ(r.body["response"], "1 call of save_session:\nweb/session.py:7: return store.save_session(request)");

  r = request(port, "GET", "/api/search?q=persist%20session&limit=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["results"][0]["symbol"], "SessionStore.save_session");
  EXPECT_EQ(request(port, "GET", "/api/references?symbol=SessionStore.save_session").body["references"][0]["line"], 7);
  // The outline path session.py finds web/session.py and its three symbols: the class, its method
  // and handle.
  EXPECT_EQ(request(port, "GET", "/api/outline?path=session.py").body["symbols"].size(), 3u);
  r = request(port, "GET", "/api/read?path=web/session.py&start=6&end=7");
  EXPECT_EQ(r.body["text"], "web/session.py:6-7:\n    6  def handle(request, store):\n    7      return store.save_session(request)");
  // A max_tokens of 14 is too small for all of handle, and the reply reports omitted as 1.
  EXPECT_EQ(request(port, "GET", "/api/read?symbol=handle&max_tokens=14").body["omitted"], 1);
  EXPECT_EQ(request(port, "GET", "/api/outline?path=nowhere.py").status, 404);
  // A path leading out of the project gets 404, the same as a missing file.
  EXPECT_EQ(request(port, "GET", "/api/read?path=../../etc/passwd").status, 404);
  EXPECT_EQ(request(port, "GET", "/api/search").status, 422);

  // In API-only mode the /api/ routes are not served: search gets 404.
  ServerProcess hosted(p.root.path(), p.env({{"RENDER", "true"}}));
  EXPECT_EQ(request(hosted.port(), "GET", "/api/search?q=session").status, 404);
}

TEST(Server, DisabledPatternEngineAndClearCache) {
  Project p;
  // The config disables the pattern engine and moves its store and log to st/ and lg/. The server
  // still logs the check but never a match result.
  write_file(p.root / "brivet.config.json",
             R"({"mini_rag": {"enabled": false, "store_path": "st/store.json", "log_path": "lg/mini.log"}})");
  write_file(p.root / "st/store.json", R"({"learned_1_1": {"status": "active"}})");
  write_file(p.root / "lg/mini.log", "{\"line\": 1}\n");
  ServerProcess server(p.root.path(), p.env());

  const Reply r = query(server.port(), "what is brivet");
  EXPECT_NE(r.body["service"], "MINI_RAG_ANSWER");  // no pattern answers: the index or an escalation does
  EXPECT_NE(server.output().find("Checking MiniRAG patterns first..."), std::string::npos);
  EXPECT_EQ(server.output().find("MiniRAG match result"), std::string::npos);

  // A body, when there is one, must be JSON: a form or text post clears nothing.
  for (const auto& [body, type] : {std::pair{"clear", "text/plain"}, {"all=1", "application/x-www-form-urlencoded"}}) {
    // A text or form body gets 415 and a JSON array 400. The store is unchanged after all three.
    EXPECT_EQ(request(server.port(), "POST", "/internal/clear-cache", body, type).status, 415) << type;
  }
  EXPECT_EQ(request(server.port(), "POST", "/internal/clear-cache", "[]").status, 400);
  EXPECT_EQ(testing::read_file(p.root / "st/store.json"), R"({"learned_1_1": {"status": "active"}})");

  // A POST with no body clears: the store at the configured path becomes "{}" and the log is
  // emptied.
  const Reply cleared = request(server.port(), "POST", "/internal/clear-cache");
  EXPECT_EQ(cleared.body, (Json{{"status", "success"}, {"message", "Cache cleared successfully"}}));
  EXPECT_EQ(testing::read_file(p.root / "st/store.json"), "{}");
  EXPECT_EQ(testing::read_file(p.root / "lg/mini.log"), "");
  EXPECT_NE(server.output().find("✅ Cleared MiniRAG store at st/store.json"), std::string::npos);
}

// Every framing of a request body meets the same limit, a request without
// a body is answered at once, and bytes the server does not read as a body
// are never taken for a request of their own (the connection is closed).
TEST(Server, RequestBodiesWhateverTheirFraming) {
  // Each case appends a clear-cache request after its body. If those bytes were ever taken as a
  // new request, this store would be emptied, which the final check would see.
  Project p;
  write_file(p.root / "brivet.config.json", R"({"mini_rag": {"store_path": "st/store.json"}})");
  const std::string store = R"({"learned_1_1": {"status": "active"}})";
  write_file(p.root / "st/store.json", store);
  ServerProcess server(p.root.path(), p.env());

  // head has no framing header and no blank line; each case adds its own Content-Length or
  // Transfer-Encoding and ends the header block.
  const std::string head = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // Content-Length 0 makes this a complete request, which DisabledPatternEngineAndClearCache shows
  // succeeds when run.
  const std::string clear = "POST /internal/clear-cache HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  // Connection: close makes the server close the connection after answering.
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Frames data as one chunk, its size written in hex, followed by the zero-length chunk that ends
  // the body.
  auto chunked = [](const std::string& data) {
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n0\r\n\r\n";
    return out.str();
  };
  auto length = [](const std::string& data) { return "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n"; };
  // 5 << 20 is 5 MiB of 'a', enough to be refused with 413 in both framings.
  const std::string big = "{\"instruction\": \"" + std::string(5 << 20, 'a') + "\"}";

  // statuses lists, in order, every reply expected on one connection. A single status means the
  // server answered once and closed, so the trailing bytes were never parsed.
  const struct {
    const char* what;
    std::string bytes;
    std::vector<int> statuses;
  } cases[] = {
      {"chunked body above the limit", "POST /query HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n" +
                                           chunked(big) + clear, {413}},
      {"declared length above the limit", "POST /query HTTP/1.1\r\n" + head + length(big) + clear, {413}},
      {"chunked body within the limit", "POST /query HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n" +
                                            chunked(R"({"instruction": "what is brivet"})") + health, {200, 200}},
      {"no length and no body", "POST /query HTTP/1.1\r\n" + head + "\r\n" + health, {400, 200}},
      {"unknown transfer coding", "POST /query HTTP/1.1\r\n" + head + "Transfer-Encoding: gzip, chunked\r\n" +
                                      length(clear) + clear, {501}},
      {"refused origin", "POST /query HTTP/1.1\r\n" + head + "Origin: https://evil.example\r\n" + length(clear) + clear,
       {403}},
      {"unknown path", "POST /nowhere HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(big) + clear,
       {404}},
      {"GET with a body", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length(clear) + clear, {200}},
  };
  // The rows include a chunked body within the limit followed by health (200, 200) and no length
  // with no body (400, then health 200). They also include an unsupported transfer coding (501)
  // and a GET with a body whose bytes are skipped, giving one 200.
  for (const auto& c : cases) EXPECT_EQ(testing::raw_exchange(server.port(), c.bytes), c.statuses) << c.what;
  // None of the requests hidden in bodies ran.
  EXPECT_EQ(testing::read_file(p.root / "st/store.json"), store);
}

// A second server on a port in use fails instead of sharing it; once the
// port is free again (old connections in TIME_WAIT) a server can take it.
TEST(Server, PortInUse) {
  Project p;
  const fs::path program = fs::path(BRIVET_BINARY_DIR) / "run_api_server";
  auto first = std::make_unique<ServerProcess>(p.root.path(), p.env());
  const std::string port = std::to_string(first->port());
  EXPECT_EQ(request(first->port(), "GET", "/health").status, 200);

  // The second instance is started directly on the first's port. It must print the bind error and
  // exit 1 without printing its start line, while the first keeps answering.
  testing::ChildProcess second(program, {"--host", "127.0.0.1", "--port", port}, p.env(), p.root.path());
  ASSERT_TRUE(second.wait_for_output("Cannot listen on 127.0.0.1:" + port + ": address already in use"))
      << second.output();
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.output().find("Starting Brivet API server"), std::string::npos);
  EXPECT_EQ(request(first->port(), "GET", "/health").status, 200);

  // Destroying the first ServerProcess stops it, and the third is started on the same port
  // straight afterwards.
  first.reset();
  testing::ChildProcess third(program, {"--host", "127.0.0.1", "--port", port}, p.env(), p.root.path());
  EXPECT_TRUE(third.wait_for_output("Starting Brivet API server on 127.0.0.1:" + port)) << third.output();
}

TEST(Server, StopsOnSigterm) {
  Project p;
  ServerProcess server(p.root.path(), p.env());
  // stop() returning 0 means the server exits with status 0 when stopped.
  EXPECT_EQ(server.process().stop(), 0);
}

TEST(Server, ReloadRestartsWhenTheProgramChanges) {
  Project p;
  TempDir bin;
  // Copying the binary into its own directory lets the test replace it without touching the build
  // output.
  const fs::path copy = bin / "run_api_server";
  fs::copy_file(fs::path(BRIVET_BINARY_DIR) / "run_api_server", copy);
  // Port 0 lets the system choose a port; --reload makes the server watch its own program file.
  testing::ChildProcess server(copy, {"--host", "127.0.0.1", "--port", "0", "--reload"}, p.env(), p.root.path());
  ASSERT_TRUE(server.wait_for_output("Starting Brivet API server on "));
  // Replace the program as a rebuild does: a new file renamed into place.
  fs::copy_file(copy, bin / "next");
  fs::rename(bin / "next", copy);
  ASSERT_TRUE(server.wait_for_output("Program changed, restarting"));
  // Polls every 50 ms for up to 20 seconds, recounting the start line on each pass. It stops once
  // two starts appear: the first launch and the restart.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t starts = 0;
  while (std::chrono::steady_clock::now() < deadline && starts < 2) {
    const std::string out = server.output();
    starts = 0;
    for (auto pos = out.find("Starting Brivet API server on "); pos != std::string::npos;
         pos = out.find("Starting Brivet API server on ", pos + 1)) {
      ++starts;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(starts, 2u) << server.output();
  // The process is still running once the restarted server has started.
  EXPECT_TRUE(server.running());
}

// A server in this process, bound (and listening) in a temporary project
// that is also its HOME and working directory.
struct InProcessServer {
  // Members initialise in declaration order. The directory exists, and the working directory and
  // environment are set, before ApiServer is built and bound; port holds the port bind(0)
  // returned.
  TempDir root;
  testing::ScopedCwd cwd{root.path()};
  testing::ScopedEnv home{"HOME", root.path().string()};
  testing::ScopedEnv project{"BRIVET_PROJECT_ROOT", root.path().string()};
  ApiServer server{ServerSettings{false, "127.0.0.1"}};
  const int port = server.bind(0);
};

// In-process: parallel queries and cache clears against one server (run this
// under ThreadSanitizer to check the shared state).
TEST(ServerConcurrency, ParallelQueriesAndCacheClears) {
  InProcessServer in_process;
  ApiServer& server = in_process.server;
  const int port = in_process.port;
  // listen() serves on its own thread until stop() is called; the thread is joined after stop.
  std::thread serving([&] { server.listen(); });

  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  // Thread 0 clears the cache eight times while five others send eight queries each, alternating
  // two questions.
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const Reply r = t == 0 ? request(port, "POST", "/internal/clear-cache")
                               : query(port, i % 2 ? "give me repo stats" : "what is the meaning of this");
        if (r.status == 200) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  server.stop();
  serving.join();
  // 6 threads times 8 requests gives 48, so every request got 200.
  EXPECT_EQ(ok.load(), 48);
}

// Connections that arrive faster than the server accepts them wait in the
// kernel's queue: the listening socket takes the system's backlog, not a
// handful. Nothing accepts here, so every connection stays queued.
TEST(ServerConcurrency, PendingConnectionsAreQueued) {
  InProcessServer in_process;
  // Only bind runs here, never listen on a thread, so no connection is accepted. All 64
  // nonblocking connects must complete into the kernel queue.
  constexpr int kClients = 64;
  const sockaddr_in addr = testing::loopback_address(in_process.port);
  std::vector<pollfd> pending;
  for (int i = 0; i < kClients; ++i) {
    // Nonblocking, so connect returns at once while in progress; completion shows up as
    // writability in poll.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    pending.push_back({fd, POLLOUT, 0});
  }
  // A connection the queue cannot take stays unanswered (its handshake is
  // retried after a second, and again refused).
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Each pass waits up to 100 ms, then drops sockets that became writable or failed, counting a
  // connect as made when SO_ERROR is 0. Anything still pending after 3 seconds counts as not
  // connected.
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    ::poll(pending.data(), pending.size(), 100);
    std::erase_if(pending, [&](const pollfd& p) {
      if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) return false;
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) ++connected;
      ::close(p.fd);
      return true;
    });
  }
  // Sockets still pending at the deadline are closed here.
  for (const pollfd& p : pending) ::close(p.fd);
  // Every one of the 64 connects must have succeeded.
  EXPECT_EQ(connected, kClients);
}

}  // namespace
}  // namespace brivet
