// The dashboard page and its endpoints on the real run_api_server: the
// request rules (token, Origin, Host, JSON bodies, clear 4xx), moderation
// of learned patterns, and the figures of each section. The page itself is
// driven in Chromium by tests/dashboard/dashboard_test.mjs.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "tests/http_test_client.h"
#include "tests/test_support.h"
#include "util/json_io.h"

namespace brivet {
namespace {
using testing::query;
using testing::Reply;
using testing::request;
using testing::ServerProcess;
using testing::TempDir;
using testing::write_file;

// Gives "" for an absent header, so the checks below compare it as an empty value instead of
// dereferencing end().
std::string header(const Reply& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// Builds a store entry: a keywords pattern whose any and all lists are both "what" and "alpha",
// the given answer, a null cta, meta with source, original query and ts, and status "quarantine".
// Tests change status or pattern afterwards.
Json quarantined(const std::string& query, const Json& answer) {
  return Json{{"pattern", {{"type", "keywords"}, {"any", {"what", "alpha"}}, {"all", {"what", "alpha"}}}},
              {"answer", answer},
              {"cta", nullptr},
              {"meta", {{"source", "gemma_decision_learning"}, {"original_query", query}, {"ts", 1.0e9}}},
              {"status", "quarantine"}};
}

TEST(Dashboard, PageAndRequestRules) {
  TempDir project;
  // The server runs with a token set, so API routes need the matching Bearer header built below.
  ServerProcess server(project.path(), {{"BRIVET_API_TOKEN", "s3cret"}});
  const int port = server.port();
  const httplib::Headers token = {{"Authorization", "Bearer s3cret"}};

  // The page's own files hold no data: served without the token, under a
  // policy that keeps them to this server and out of frames.
  const Reply page = request(port, "GET", "/dashboard");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  // Only the frame-ancestors part of the policy is checked.
  EXPECT_NE(header(page, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(header(page, "X-Content-Type-Options"), "nosniff");
  // Each static file must be named in the page's HTML and be fetchable without the token.
  for (const char* file : {"dashboard.js", "dashboard.css", "chart.umd.min.js"}) {
    const std::string path = std::string("/dashboard/static/") + file;
    EXPECT_NE(page.body.get<std::string>().find(path), std::string::npos) << file;
    EXPECT_EQ(request(port, "GET", path).status, 200) << file;
  }
  // rfind(prefix, 0) == 0 is a prefix test: the served chart file must start with the Chart.js v4
  // banner.
  EXPECT_EQ(request(port, "GET", "/dashboard/static/chart.umd.min.js").body.get<std::string>().rfind("/*!\n * Chart.js v4", 0), 0u);

  // Each row is a method, a path, extra headers and the expected status. The "../" path answers
  // 401 like the API route it names, not 404 like a missing static file. days=0 and days=367 are
  // both refused. A foreign Origin gets 403 even with the token, and a foreign Host gets 400. GET
  // on approve gets 405.
  const struct {
    const char* method;
    const char* path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/dashboard/static/missing.js", {}, 404},
      {"GET", "/dashboard/static/../api/learned-patterns", {}, 401},
      {"GET", "/api/learned-patterns", {}, 401},
      {"GET", "/api/dashboard/metrics", {}, 401},
      {"GET", "/api/dashboard/metrics", token, 200},
      {"GET", "/api/dashboard/metrics?days=0", token, 422},
      {"GET", "/api/dashboard/metrics?days=367", token, 422},
      {"GET", "/api/learned-patterns", {{"Authorization", "Bearer s3cret"}, {"Origin", "https://evil.example"}}, 403},
      {"GET", "/dashboard", {{"Origin", "https://evil.example"}}, 403},
      {"GET", "/dashboard", {{"Host", "evil.example"}}, 400},
      {"GET", "/api/learned-patterns/approve", token, 405},
  };
  for (const auto& c : cases) {
    // Every row sends an empty body typed application/json; the path is printed on a failure.
    EXPECT_EQ(request(port, c.method, c.path, "", "application/json", c.headers).status, c.status) << c.path;
  }
}

TEST(Dashboard, NotServedInApiOnlyMode) {
  TempDir project;
  // With RENDER=true the page and both dashboard APIs answer 404.
  ServerProcess server(project.path(), {{"RENDER", "true"}});
  for (const char* path : {"/dashboard", "/api/learned-patterns", "/api/dashboard/index"}) {
    EXPECT_EQ(request(server.port(), "GET", path).status, 404) << path;
  }
}

TEST(Dashboard, ModerationOfLearnedPatterns) {
  TempDir project;
  Json store = Json::object();
  // Two quarantined entries to approve and reject, and one already active for the 409 on a pattern
  // that is not quarantined.
  store["learned_1_1"] = quarantined("what is alpha", "Alpha is the first letter.");
  store["learned_1_2"] = quarantined("drop alpha", "no");
  store["learned_1_3"] = quarantined("already on", "yes");
  store["learned_1_3"]["status"] = "active";
  // The store is written before the server starts, at the path the server reads it from.
  write_file(project / "data/mini_rag_store.json", store.dump(2));
  ServerProcess server(project.path());
  const int port = server.port();
  // Posts as JSON unless a type is given, as the 415 row needs.
  auto post = [&](const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return request(port, "POST", path, body, type);
  };

  // Each refused request is checked for its status and its exact detail body. The rows cover a
  // wrong Content-Type, a missing or non-string pattern_id, an unknown id, and a pattern not in
  // quarantine.
  const struct {
    const char* path;
    std::string body;
    std::string type;
    int status;
    const char* detail;
  } refused[] = {
      {"/api/learned-patterns/approve", R"({"pattern_id": "learned_1_1"})", "text/plain", 415,
       "Content-Type must be application/json"},
      {"/api/learned-patterns/approve", "{}", "application/json", 422, "Field required: pattern_id"},
      {"/api/learned-patterns/approve", R"({"pattern_id": 7})", "application/json", 422,
       "Field must be a non-empty string: pattern_id"},
      {"/api/learned-patterns/approve", R"({"pattern_id": "nope"})", "application/json", 404,
       "Pattern 'nope' not found"},
      {"/api/learned-patterns/reject", R"({"pattern_id": "learned_1_3"})", "application/json", 409,
       "Pattern 'learned_1_3' is not quarantined"},
  };
  for (const auto& c : refused) {
    const Reply r = post(c.path, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, (Json{{"detail", c.detail}})) << c.body;
  }
  // The refusals must leave the stored file equal to what was written.
  EXPECT_EQ(read_json_file(project / "data/mini_rag_store.json"), store);  // nothing changed

  const Json listed = request(port, "GET", "/api/learned-patterns").body;
  EXPECT_EQ(listed["counts"], (Json{{"quarantined", 2}, {"active", 1}, {"total", 3}, {"malformed", 0}}));
  // The listed query comes from the entry's meta original_query.
  EXPECT_EQ(listed["quarantined"][0]["query"], "what is alpha");
  EXPECT_DOUBLE_EQ(listed["quarantined"][0]["confidence"].get<double>(), 0.7);  // 0.5 + answer + any + all

  EXPECT_EQ(post("/api/learned-patterns/approve", R"({"pattern_id": "learned_1_1"})").body,
            (Json{{"status", "approved"}, {"pattern_id", "learned_1_1"}}));
  EXPECT_EQ(post("/api/learned-patterns/reject", R"({"pattern_id": "learned_1_2"})").body,
            (Json{{"status", "rejected"}, {"pattern_id", "learned_1_2"}}));
  // Approval sets the stored status to active; rejection removes the entry from the file.
  const Json saved = read_json_file(project / "data/mini_rag_store.json");
  EXPECT_EQ(saved["learned_1_1"]["status"], "active");
  EXPECT_FALSE(saved.contains("learned_1_2"));
  // A second approval of the same id is a 409, as it is no longer quarantined.
  EXPECT_EQ(post("/api/learned-patterns/approve", R"({"pattern_id": "learned_1_1"})").status, 409);

  // The list follows the file, and the decisions are in the journal, newest first.
  const Json after = request(port, "GET", "/api/learned-patterns").body;
  EXPECT_EQ(after["counts"], (Json{{"quarantined", 0}, {"active", 2}, {"total", 2}, {"malformed", 0}}));
  // Two decisions, newest first: the rejection came after the approval.
  ASSERT_EQ(after["audit_log"].size(), 2u);
  EXPECT_EQ(after["audit_log"][0]["decision"], "rejected");
  EXPECT_EQ(after["audit_log"][1]["decision"], "approved");
  EXPECT_EQ(after["audit_log"][1]["query"], "what is alpha");

  // The approved pattern answers the next query.
  const Reply answer = query(port, "what is alpha");
  // service names what answered, and the response is the approved answer word for word.
  EXPECT_EQ(answer.body["service"], "MINI_RAG_ANSWER");
  EXPECT_EQ(answer.body["response"], "Alpha is the first letter.");
}

// Entries the pattern engine skips as malformed are counted, not listed;
// other odd fields are sent as stored, and the rest can still be moderated.
TEST(Dashboard, MalformedLearnedEntriesAreNotListed) {
  TempDir project;
  Json store = Json::object();
  store["good_q"] = quarantined("what is alpha", "Alpha is the first letter.");
  store["good_a"] = quarantined("deploy", "make deploy");
  store["good_a"]["status"] = "active";
  // The entry stays listed, and the 7 comes back as stored.
  store["good_a"]["meta"]["approval_reason"] = 7;  // the engine does not read it
  store["good_a"]["meta"]["ts"] = 0.9e9;
  // Five pattern shapes counted as malformed: any as text instead of a list, all holding a number,
  // exact patterns as a mapping, and a pattern that is plain text or a bare list.
  const struct {
    const char* id;
    const char* status;
    Json pattern;
  } malformed[] = {
      {"any_text", "quarantine", {{"type", "keywords"}, {"any", "alpha"}}},
      {"all_number", "quarantine", {{"type", "keywords"}, {"all", {"alpha", 3}}}},
      {"phrases_mapping", "active", {{"type", "exact"}, {"patterns", {{"a", 1}}}}},
      {"pattern_text", "active", "what is alpha"},
      {"pattern_list", "quarantine", Json::array({"alpha"})},
  };
  for (const auto& m : malformed) {
    store[m.id] = quarantined(m.id, "x");
    store[m.id]["status"] = m.status;
    store[m.id]["pattern"] = m.pattern;
  }
  // A store value that is not an object at all.
  store["unknown_status"] = "not an entry";
  write_file(project / "data/mini_rag_store.json", store.dump(2));
  ServerProcess server(project.path());
  const int port = server.port();

  const Reply listed = request(port, "GET", "/api/learned-patterns");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  auto ids = [](const Json& views) {
    std::vector<std::string> out;
    for (const Json& v : views) out.push_back(v["id"]);
    return out;
  };
  EXPECT_EQ(ids(listed.body["quarantined"]), std::vector<std::string>{"good_q"});
  EXPECT_EQ(ids(listed.body["active"]), std::vector<std::string>{"good_a"});
  EXPECT_EQ(listed.body["active"][0]["approval_reason"], 7);
  // total 8 is every key of the store: the two good entries, five malformed ones and
  // unknown_status. malformed counts five, so unknown_status is in the total but is neither listed
  // nor counted as malformed.
  EXPECT_EQ(listed.body["counts"], (Json{{"quarantined", 1}, {"active", 1}, {"total", 8}, {"malformed", 5}}));

  // The good quarantined entry can still be approved with malformed entries beside it.
  EXPECT_EQ(request(port, "POST", "/api/learned-patterns/approve", R"({"pattern_id": "good_q"})").status, 200);
  const Json after = request(port, "GET", "/api/learned-patterns").body;
  EXPECT_EQ(ids(after["active"]), (std::vector<std::string>{"good_q", "good_a"}));
  // Approval leaves the five malformed entries counted as before.
  EXPECT_EQ(after["counts"]["malformed"], 5);
}

TEST(Dashboard, SectionFigures) {
  TempDir project;
  // Two Python files with three definitions between them: one and two in app.py, Three in lib.py.
  write_file(project / "app.py", "def one():\n    pass\n\n\ndef two():\n    pass\n");
  write_file(project / "lib.py", "class Three:\n    pass\n");
  ServerProcess server(project.path());
  const int port = server.port();

  // The first look builds the index; later looks only report it.
  Json index = request(port, "GET", "/api/dashboard/index").body;
  EXPECT_EQ(index["files"], 2);
  EXPECT_EQ(index["languages"][0], (Json{{"language", "python"}, {"files", 2}, {"symbols", 3}}));
  EXPECT_EQ(index["watcher"], "watching");
  // The first request built the index, so refreshes is 1, and a second look leaves it at 1.
  EXPECT_EQ(index["refreshes"], 1);
  EXPECT_EQ(request(port, "GET", "/api/dashboard/index").body["refreshes"], 1);

  // A query refreshes the index (a new file is seen) and is metered by outcome.
  write_file(project / "more.py", "def four():\n    pass\n");
  const Reply answered = query(port, "what is brivet");
  ASSERT_EQ(answered.body["service"], "MINI_RAG_ANSWER");
  index = request(port, "GET", "/api/dashboard/index").body;
  EXPECT_EQ(index["refreshes"], 2);
  EXPECT_EQ(index["files"], 3);
  EXPECT_GE(index["last_change_files_scanned"], 1);
  // The change time must not be earlier than the refresh time; the 1e-6 allows for rounding of the
  // two doubles.
  EXPECT_GE(index["last_change_at"].get<double>(), index["last_refresh_at"].get<double>() - 1e-6);

  const Json metrics = request(port, "GET", "/api/dashboard/metrics?days=3").body;
  ASSERT_EQ(metrics["days"].size(), 3u);
  // days=3 gives three entries, oldest first, so index 2 is today.
  const Json& today = metrics["days"][2];
  const long long saved = answered.body["token_metrics"]["tokens_saved"];
  EXPECT_EQ(today["queries"], 1);
  EXPECT_EQ(today["tokens_saved"], saved);
  EXPECT_EQ(today["outcomes"]["pattern_answer"], 1);
  EXPECT_EQ(metrics["totals"]["queries"], 1);
  // Example: 1000 tokens saved gives round(30) / 1e4 = 0.003 dollars. That equals 1000 × 3 /
  // 1,000,000, rounded to four decimals.
  EXPECT_DOUBLE_EQ(metrics["totals"]["dollars_saved"].get<double>(), std::round(saved * 0.03) / 1e4);  // $3 per million
  // No model was called, so usage is zero with no providers.
  EXPECT_EQ(metrics["model_usage"], (Json{{"calls", 0}, {"tokens", 0}, {"cost_usd", 0.0}, {"providers", Json::array()}}));

  // References by type with their accesses.
  for (const char* body : {R"({"context_type": "notes", "context_id": "a", "version": "1", "data": {"x": 1}})",
                           R"({"context_type": "notes", "context_id": "b", "version": "1"})",
                           R"({"context_type": "file", "context_id": "c", "version": "2"})"}) {
    // Two notes references and one file reference; only the first carries data.
    ASSERT_EQ(request(port, "POST", "/references", body).status, 200);
  }
  // Two reads of the notes reference with id a and version 1 give it two accesses.
  for (int i = 0; i < 2; ++i) request(port, "GET", "/references/REF:notes:a:1");
  const Json refs = request(port, "GET", "/api/dashboard/references").body;
  EXPECT_EQ(refs["total"], 3);
  EXPECT_EQ(refs["total_accesses"], 2);
  // notes comes first, with two references and both accesses; file has one reference and none.
  EXPECT_EQ(refs["types"], (Json::array({{{"type", "notes"}, {"count", 2}, {"accesses", 2}},
                                         {{"type", "file"}, {"count", 1}, {"accesses", 0}}})));
  EXPECT_EQ(refs["most_accessed"][0]["reference"], "REF:notes:a:1");
  EXPECT_EQ(refs["most_accessed"][0]["access_count"], 2);

  // The page asks for its sections all at once, while queries come in (run
  // under ThreadSanitizer to check the shared state).
  std::vector<std::thread> page;
  // Four threads each fetch every section the page asks for and run one query, all at once.
  for (int t = 0; t < 4; ++t) {
    page.emplace_back([port] {
      for (const char* path : {"/api/dashboard/metrics", "/token-analytics", "/api/dashboard/index",
                               "/api/learned-patterns", "/api/dashboard/references"}) {
        EXPECT_EQ(request(port, "GET", path).status, 200) << path;
      }
      EXPECT_EQ(query(port, "what is brivet").status, 200);
    });
  }
  for (auto& t : page) t.join();
  // Five queries: the one above plus one from each of the four threads.
  EXPECT_EQ(request(port, "GET", "/api/dashboard/metrics").body["totals"]["queries"], 5);
  // A build under ThreadSanitizer prints this warning on a data race; the server output must hold
  // none.
  EXPECT_EQ(server.output().find("WARNING: ThreadSanitizer"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace brivet
