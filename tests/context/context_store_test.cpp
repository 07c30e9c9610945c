// The context reference store: CodeManager and ContextResolver on a
// temporary database, and the five endpoints on the real server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "brivet_core/context/code_manager.h"
#include "brivet_core/context/context_resolver.h"
#include "tests/http_test_client.h"
#include "tests/test_support.h"
#include "util/json_io.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::Reply;
using testing::request;
using testing::ScopedCwd;
using testing::ServerProcess;
using testing::TempDir;

// Rows of a query against the database, each row's columns joined by "|".
std::vector<std::string> rows(const fs::path& db_path, const std::string& sql) {
  // The database is opened directly, not through CodeManager or ContextResolver, so the assertions
  // see what is really stored; a failed open is recorded as a test failure but the function
  // carries on.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  std::vector<std::string> out;
  // sqlite3_exec calls the lambda once per result row and hands the output vector through the
  // void* argument; no error-message pointer is passed, so a failing query simply yields no rows.
  sqlite3_exec(
      db, sql.c_str(),
      [](void* p, int n, char** values, char**) {
        std::string row;
        // NULL columns arrive as null pointers and are printed as the word NULL; the separator
        // goes before every column but the first, giving rows such as "id|INTEGER|0|1".
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        static_cast<std::vector<std::string>*>(p)->push_back(row);
        // Returning nonzero here would make sqlite3_exec stop and skip the remaining rows.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST(ContextStore, TablesAndColumnsInOrder) {
  TempDir dir;
  // ScopedCwd switches the process working directory for the test's lifetime, which matters
  // because db_path is relative.
  ScopedCwd cwd(dir.path());
  CodeManager manager;
  EXPECT_EQ(manager.db_path, fs::path("brivet/context_store/sqlite.db"));
  EXPECT_TRUE(fs::exists(dir / "brivet/context_store/sqlite.db"));
  // notnull is quoted because it is an SQL keyword; the expected rows show id as the only primary
  // key and context_type, context_id, version and data as the only required columns.
  EXPECT_EQ(rows(manager.db_path, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('contexts')"),
            (std::vector<std::string>{"id|INTEGER|0|1", "context_type|TEXT|1|0", "context_id|TEXT|1|0",
                                      "version|TEXT|1|0", "data|TEXT|1|0", "compressed_ref|TEXT|0|0",
                                      "created_at|TIMESTAMP|0|0", "last_accessed|TIMESTAMP|0|0",
                                      "access_count|INTEGER|0|0"}));
  EXPECT_EQ(rows(manager.db_path, "SELECT name, type FROM pragma_table_info('metrics')"),
            (std::vector<std::string>{"id|INTEGER", "metric_type|TEXT", "value|REAL", "timestamp|TIMESTAMP"}));
  // A fresh store reports zero contexts and zero accesses, and db_path is given in its relative
  // form.
  EXPECT_EQ(manager.get_status(), (Json{{"contexts_stored", 0},
                                        {"total_access_count", 0},
                                        {"db_path", "brivet/context_store/sqlite.db"},
                                        {"context_resolver_status", "active"}}));
}

TEST(ContextStore, StoreReplaceResolveAndCount) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  CodeManager manager;
  // The non-ASCII character checks how data is rendered before it goes into the data column.
  const Json data = {{"text", "héllo"}, {"n", 1}};
  EXPECT_EQ(manager.store_context("file", "main", "1", data), "REF:file:main:1");
  EXPECT_EQ(rows(manager.db_path, "SELECT data FROM contexts"),
            (std::vector<std::string>{R"({"text": "h\u00e9llo", "n": 1})"}));
  EXPECT_EQ(manager.get_context("file", "main", "1"), data);
  // resolve_reference returns text, hence parse_json; each resolve counts as one access.
  EXPECT_EQ(parse_json(manager.resolve_reference("REF:file:main:1")), data);
  EXPECT_EQ(parse_json(manager.resolve_reference("REF:file:main:1")), data);
  // The total is 2 after one get_context and two resolves, so get_context does not add to the
  // access count.
  EXPECT_EQ(manager.get_status()["total_access_count"], 2);

  // Creating again without data replaces the row: "{}", new id, count 0.
  const auto before = rows(manager.db_path, "SELECT id FROM contexts");
  // Without data, create_reference gives the same reference string that store_context gave for the
  // same type, id and version.
  EXPECT_EQ(manager.create_reference("file", "main", "1"), "REF:file:main:1");
  // Exactly one row remains: data "{}", access_count back to 0, and compressed_ref holding the
  // reference string.
  EXPECT_EQ(rows(manager.db_path, "SELECT data, access_count, compressed_ref FROM contexts"),
            (std::vector<std::string>{"{}|0|REF:file:main:1"}));
  // The id differs from before, so the old row was replaced by a new one, not updated in place.
  EXPECT_NE(rows(manager.db_path, "SELECT id FROM contexts"), before);

  // get_context throws for an unknown key; FAIL() catches the case where nothing was thrown.
  try {
    manager.get_context("file", "other", "1");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The message names the missing key as type:id:version.
    EXPECT_STREQ(e.what(), "Context not found: file:other:1");
  }
}

TEST(ContextStore, ResolveNeverFails) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // Without a manager the tables are missing: the error object comes back.
  ContextResolver bare("bare/ctx.db");
  const Json missing_table = bare.resolve_to_dict("REF:a:b:c");
  EXPECT_EQ(missing_table["type"], "error");
  EXPECT_EQ(missing_table["reference"], "REF:a:b:c");
  // The error member carries SQLite's own message text.
  EXPECT_EQ(missing_table["error"], "no such table: contexts");

  // The manager creates the tables at its default path, and its context_resolver member works on
  // that same database.
  CodeManager manager;
  ContextResolver& resolver = manager.context_resolver;
  // A valid reference is "REF:" followed by exactly three colon-separated parts, so four parts or
  // two are rejected; a well-formed reference with no row returns its parts split out, empty data
  // and "Context not found".
  const struct {
    const char* reference;
    Json expected;
  } cases[] = {
      {"file:main:1", {{"type", "error"}, {"reference", "file:main:1"}, {"error", "Invalid reference format: file:main:1"}}},
      {"REF:a:b:c:d", {{"type", "error"}, {"reference", "REF:a:b:c:d"}, {"error", "Invalid reference format: REF:a:b:c:d"}}},
      {"REF:a:b", {{"type", "error"}, {"reference", "REF:a:b"}, {"error", "Invalid reference format: REF:a:b"}}},
      {"REF:doc:x:2", {{"type", "doc"}, {"id", "x"}, {"version", "2"}, {"data", Json::object()}, {"error", "Context not found"}}},
  };
  // Streaming the reference after the assertion makes a failure name its case.
  for (const auto& c : cases) EXPECT_EQ(resolver.resolve_to_dict(c.reference), c.expected) << c.reference;

  // Quotes and SQL in the parts are data, not statements.
  const std::string evil = "x'); DROP TABLE contexts; --";
  // With data, create_reference stores it and returns the reference built from the parts
  // unchanged, quotes and semicolons included.
  EXPECT_EQ(resolver.create_reference("t", evil, "1", Json{{"k", "v"}}), "REF:t:" + evil + ":1");
  // Resolving a stored row returns only the stored data, not the wrapper with type and id used for
  // errors.
  EXPECT_EQ(resolver.resolve_to_dict("REF:t:" + evil + ":1"), (Json{{"k", "v"}}));
}

TEST(ContextStore, ListingStatsAndOptimisation) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  CodeManager manager;
  // Even i become "file" (c0, c2 … c10) and odd i become "doc" (c1 … c11): six of each, all with
  // data {}.
  for (int i = 0; i < 12; ++i) manager.create_reference(i % 2 ? "doc" : "file", "c" + std::to_string(i), "1");
  // c0 gets three accesses and c1 one; the other ten get none.
  for (int i = 0; i < 3; ++i) manager.resolve_reference("REF:file:c0:1");
  manager.resolve_reference("REF:doc:c1:1");

  const auto all = manager.context_resolver.list_references();
  ASSERT_EQ(all.size(), 12u);
  // c11 was created last and c0 first, so the listing is ordered newest first by creation.
  EXPECT_EQ(all.front(), "REF:doc:c11:1");  // newest first
  EXPECT_EQ(all.back(), "REF:file:c0:1");
  EXPECT_EQ(manager.context_resolver.list_references("doc").size(), 6u);
  // An unknown type yields an empty list, not an error.
  EXPECT_TRUE(manager.context_resolver.list_references("none").empty());
  // contexts_by_type counts the rows for each context_type.
  EXPECT_EQ(manager.context_resolver.get_stats(),
            (Json{{"total_contexts", 12}, {"contexts_by_type", {{"doc", 6}, {"file", 6}}},
                  {"db_path", "brivet/context_store/sqlite.db"}}));

  // The result reports 10, not the 12 stored, matching the ten contexts never resolved; c0 (three
  // accesses) and c1 (one access) are left out.
  const Json result = manager.optimize_context();
  EXPECT_EQ(result["total_contexts"], 10);
  ASSERT_EQ(result["low_access_contexts"].size(), 10u);
  for (const Json& entry : result["low_access_contexts"]) {
    // Each entry ends with its access count in parentheses, here always 0.
    EXPECT_TRUE(entry.get<std::string>().ends_with(" (0 accesses)")) << entry;
  }
  // The optimisation run writes one metrics row; SQLite renders the comparison as 1, so its value
  // is above 1.7e9.
  EXPECT_EQ(rows(manager.db_path, "SELECT metric_type, value > 1.7e9 FROM metrics"),
            (std::vector<std::string>{"optimization_run|1"}));
}

// ---- The endpoints on the real server ----

struct Project {
  // root becomes the server's working directory, where its database is created; home becomes HOME
  // for the server process.
  TempDir root, home;
  std::map<std::string, std::string> env() const {
    // BRIVET_HOME gets BRIVET_SOURCE_DIR and HOME gets the temporary home directory.
    return {{"BRIVET_HOME", BRIVET_SOURCE_DIR}, {"HOME", home.path().string()}};
  }
};

TEST(ContextEndpoints, CreateResolveListStatus) {
  Project p;
  // ServerProcess starts the real server with root as its working directory; port() gives the port
  // it listens on.
  ServerProcess server(p.root.path(), p.env());
  const int port = server.port();
  EXPECT_TRUE(fs::exists(p.root / "brivet/context_store/sqlite.db"));  // created at start-up

  // GET /status returns the same object that CodeManager::get_status gives for an empty store.
  EXPECT_EQ(request(port, "GET", "/status").body, (Json{{"contexts_stored", 0},
                                                         {"total_access_count", 0},
                                                         {"db_path", "brivet/context_store/sqlite.db"},
                                                         {"context_resolver_status", "active"}}));

  const Json data = {{"summary", "entry point"}};
  // POST /references takes the four key fields as JSON; when data is present, it is stored.
  Reply created = request(port, "POST", "/references",
                          Json{{"context_type", "file"}, {"context_id", "main"}, {"version", "1"}, {"data", data}}.dump());
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, (Json{{"reference", "REF:file:main:1"}, {"status", "created"}}));
  // The resolve reply wraps the data with the reference and a resolved_at member whose value is
  // the literal "now".
  EXPECT_EQ(request(port, "GET", "/references/REF:file:main:1").body,
            (Json{{"reference", "REF:file:main:1"}, {"data", data}, {"resolved_at", "now"}}));

  // Again without data: refused, the stored data stays. With an empty
  // object the data becomes {} and the access count starts again at 0; then
  // a post without data may create it again.
  const std::string key = R"("context_type": "file", "context_id": "main", "version": "1")";
  // The key already holds non-empty data, so a post without data gets 422 with this detail, and
  // the GET below shows the data unchanged.
  const Reply kept = request(port, "POST", "/references", "{" + key + "}");
  EXPECT_EQ(kept.status, 422);
  EXPECT_EQ(kept.body, (Json{{"detail", "Context REF:file:main:1 holds data; send data to replace it"}}));
  EXPECT_EQ(request(port, "GET", "/references/REF:file:main:1").body["data"], data);
  // The GET in the first pass raises the access count to 1; the second post replaces the row
  // again, so status reads 0 once more before its own GET.
  for (const std::string& body : {"{" + key + R"(, "data": {}})", "{" + key + "}"}) {
    EXPECT_EQ(request(port, "POST", "/references", body).body["reference"], "REF:file:main:1");
    // Status is read before the GET below, because each resolve adds one access.
    EXPECT_EQ(request(port, "GET", "/status").body["total_access_count"], 0);
    EXPECT_EQ(request(port, "GET", "/references/REF:file:main:1").body["data"], Json::object());
  }

  // Each of these resolves with status 200, and the error object sits under data; the slash in
  // "a/b" stays part of the id.
  const struct {
    const char* reference;
    Json data;
  } problems[] = {
      {"file:main:1", {{"type", "error"}, {"reference", "file:main:1"}, {"error", "Invalid reference format: file:main:1"}}},
      {"REF:file:gone:1", {{"type", "file"}, {"id", "gone"}, {"version", "1"}, {"data", Json::object()}, {"error", "Context not found"}}},
      {"REF:file:a/b:1", {{"type", "file"}, {"id", "a/b"}, {"version", "1"}, {"data", Json::object()}, {"error", "Context not found"}}},
  };
  for (const auto& c : problems) {
    // The reference goes into the path unescaped, so the route must accept both colons and slashes
    // in it.
    const Reply r = request(port, "GET", std::string("/references/") + c.reference);
    EXPECT_EQ(r.status, 200) << c.reference;
    EXPECT_EQ(r.body, (Json{{"reference", c.reference}, {"data", c.data}, {"resolved_at", "now"}})) << c.reference;
  }

  // A part with ":" would make a reference that never resolves: refused.
  // One with "/" is stored and resolves.
  for (const auto& [type, id, version] : {std::tuple{"doc", "a:b", "2"}, {"d:oc", "a", "2"}, {"doc", "a", "2:1"}}) {
    // Each tuple puts a colon in a different part (id, type, then version), and each is refused
    // with 422 before anything is stored.
    const Reply colon = request(port, "POST", "/references",
                                Json{{"context_type", type}, {"context_id", id}, {"version", version},
                                     {"data", {{"x", 1}}}}.dump());
    EXPECT_EQ(colon.status, 422) << type << id << version;
  }
  // The replies are not checked here; the count and the listings below show that both posts were
  // stored.
  request(port, "POST", "/references",
          Json{{"context_type", "doc"}, {"context_id", "a-b"}, {"version", "2"}, {"data", {{"x", 1}}}}.dump());
  request(port, "POST", "/references",
          Json{{"context_type", "doc"}, {"context_id", "dir/x"}, {"version", "1"}, {"data", {{"y", 2}}}}.dump());
  // An id with a slash reaches the server as part of the path and still resolves.
  EXPECT_EQ(request(port, "GET", "/references/REF:doc:dir/x:1").body["data"], (Json{{"y", 2}}));

  // Three contexts exist: file:main, doc:a-b and doc:dir/x; the refused colon posts added none.
  EXPECT_EQ(request(port, "GET", "/references").body["count"], 3);
  // The filtered listing is newest first, so dir/x comes before a-b.
  EXPECT_EQ(request(port, "GET", "/references?context_type=doc").body,
            (Json{{"references", {"REF:doc:dir/x:1", "REF:doc:a-b:2"}}, {"count", 2}}));
  EXPECT_EQ(request(port, "GET", "/references?context_type=nothing").body,
            (Json{{"references", Json::array()}, {"count", 0}}));
  EXPECT_EQ(request(port, "GET", "/status").body["contexts_stored"], 3);

  // A missing type, a non-string id or non-object data give 422; a body that is valid JSON but not
  // an object gives 400.
  const struct {
    const char* body;
    int status;
  } invalid[] = {
      {R"({"context_id": "main", "version": "1"})", 422},
      {R"({"context_type": "file", "context_id": 7, "version": "1"})", 422},
      {R"({"context_type": "file", "context_id": "m", "version": "1", "data": [1]})", 422},
      {R"([1, 2])", 400},
  };
  for (const auto& c : invalid) EXPECT_EQ(request(port, "POST", "/references", c.body).status, c.status) << c.body;
  // None of the invalid posts stored anything.
  EXPECT_EQ(request(port, "GET", "/status").body["contexts_stored"], 3);
  // The output holds "Created reference" for main, whose last post had no data, and "Stored
  // context" for a-b, which was posted with data.
  EXPECT_NE(server.output().find("Created reference: REF:file:main:1"), std::string::npos);
  EXPECT_NE(server.output().find("Stored context: REF:doc:a-b:2"), std::string::npos);
}

TEST(ContextEndpoints, OptimiseRunsAfterTheReply) {
  Project p;
  ServerProcess server(p.root.path(), p.env());
  const int port = server.port();
  request(port, "POST", "/references", R"({"context_type": "t", "context_id": "i", "version": "1"})");
  // /optimize refuses a text/plain body with 415.
  EXPECT_EQ(request(port, "POST", "/optimize", "text", "text/plain").status, 415);
  // The reply says the run is in progress; the metrics row only shows up later, which the loop
  // below waits for.
  EXPECT_EQ(request(port, "POST", "/optimize").body, (Json{{"message", "Optimization started"}, {"status", "running"}}));
  const fs::path db = p.root / "brivet/context_store/sqlite.db";
  std::vector<std::string> metrics;
  // Polls up to 100 times with a 50 ms sleep between tries, about five seconds in all, until the
  // background run writes its metrics row.
  for (int i = 0; i < 100 && metrics.empty(); ++i) {
    metrics = rows(db, "SELECT metric_type FROM metrics");
    if (metrics.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(metrics, (std::vector<std::string>{"optimization_run"}));
}

// Parallel requests and another process's manager on the same file.
TEST(ContextEndpoints, ConcurrentClientsShareTheDatabase) {
  Project p;
  ServerProcess server(p.root.path(), p.env());
  const int port = server.port();
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  // Four client threads each create and then resolve ten contexts of type "c" with ids "t_i", such
  // as "2_7".
  for (int t = 0; t < 4; ++t) {
    // t is captured by value so each thread keeps its own index; port and failures are captured by
    // reference.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = std::to_string(t) + "_" + std::to_string(i);
        const Reply created = request(port, "POST", "/references",
                                      Json{{"context_type", "c"}, {"context_id", id}, {"version", "1"}, {"data", {{"i", i}}}}.dump());
        const Reply resolved = request(port, "GET", "/references/REF:c:" + id + ":1");
        // failures is atomic because all four threads may increment it at the same time.
        if (created.status != 200 || resolved.body["data"] != Json{{"i", i}}) ++failures;
      }
    });
  }
  {
    // This in-process manager opens the same database file as the server, under root, while the
    // client threads run.
    ScopedCwd cwd(p.root.path());
    CodeManager local;  // as a command-line run would
    // store_context does not resolve, so these ten contexts add no accesses.
    for (int i = 0; i < 10; ++i) local.store_context("cli", std::to_string(i), "1", Json{{"i", i}});
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures, 0);
  // 4 threads × 10 contexts, plus 10 from the local manager, gives 50.
  EXPECT_EQ(request(port, "GET", "/status").body["contexts_stored"], 50);
  // Only the 40 GETs from the client threads count as accesses.
  EXPECT_EQ(request(port, "GET", "/status").body["total_access_count"], 40);
}

}  // namespace
}  // namespace brivet
