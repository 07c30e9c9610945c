// Smart-context summaries and the self-description: the generators on small
// hand-made indexes, the post-build steps on real builds, GET /describe.
#include <gtest/gtest.h>
#include <httplib.h>

#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/context/index_post_build_steps.h"
#include "brivet_core/context/self_description.h"
#include "brivet_core/context/smart_context_generator.h"
#include "tests/test_support.h"
#include "util/json_io.h"
#include "util/log.h"
#include "util/time_format.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::ServerProcess;
using testing::TempDir;
using testing::write_file;

// Builds one symbol record; args and docstring default to JSON null.
Json sym(const std::string& name, const std::string& type, int start, int end, Json args = nullptr,
         Json doc = nullptr) {
  return Json{{"name", name}, {"type", type}, {"line_start", start}, {"line_end", end}, {"docstring", doc}, {"args", args}};
}

// Returns member names in the Json object's iteration order, so tests can check the order of
// members.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, _] : obj.items()) out.push_back(k);
  return out;
}

// A small version "1.0" index.
Json sample_index() {
  Json server = {{"filename", "api_server.py"},
                 {"relative_path", "brivet_core/api_server.py"},
                 {"summary", "HTTP server"},
                 {"imports", {"json", "os", "fastapi", "pathlib", "sys", "re"}},
                 {"symbols",
                  {sym("Server", "class", 1, 10), sym("__init__", "function", 2, 4, {"self"}),
                   sym("start", "function", 5, 8, {"self", "port"}), sym("stop", "function", 9, 10, {"self"},
                                                                         "Stops it.\nMore text."),
                   sym("main", "function", 12, 14, Json::array())}}};
  Json helpers = {{"filename", "helpers.py"},
                  {"relative_path", "mini_rag/helpers.py"},
                  {"symbols", {sym("a", "function", 1, 2), sym("b", "function", 3, 4), sym("c", "function", 5, 6),
                               sym("d", "function", 7, 8)}}};
  // This record has no filename member.
  Json nameless = {{"relative_path", "tests/test_x.py"}, {"symbols", {sym("test_one", "function", 1, 3)}}};
  // This record has no symbols.
  Json notes = {{"filename", "notes.py"}, {"relative_path", "docs/notes.py"}, {"summary", "Notes"}};
  // In symbol_map, "config" has four entries and "server" has one.
  Json entry = {{"file", "brivet_core/config.py"}, {"type", "function"}, {"line_start", 1}};
  return Json{{"timestamp", 100.0},
              {"files", {server, helpers, nameless, notes}},
              {"symbol_map", {{"config", {entry, entry, entry, entry}}, {"server", {entry}}}}};
}

TEST(SmartContext, FileAndSymbolSummaries) {
  TempDir root;
  SmartContextGenerator gen(root.path());
  // With force true, the document is written to brivet/context_index.json under the root.
  const Json doc = gen.generate_summaries(sample_index(), true);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"timestamp", "file_summaries", "symbol_summaries",
                                                 "architectural_insights", "usage_patterns", "query_mappings"}));
  EXPECT_EQ(parse_json(read_file(root / "brivet/context_index.json")), doc);

  const Json& files = doc["file_summaries"];
  // Only records with a filename get a file summary, kept in the order of files.
  EXPECT_EQ(keys(files), (std::vector<std::string>{"brivet_core/api_server.py", "mini_rag/helpers.py", "docs/notes.py"}));
  const Json& server = files["brivet_core/api_server.py"];
  EXPECT_EQ(keys(server), (std::vector<std::string>{"filename", "summary", "key_symbols", "dependencies",
                                                    "lightweight_comments", "estimated_tokens"}));
  EXPECT_EQ(server["key_symbols"], (Json{"function:__init__", "function:main", "class:Server", "function:start",
                                         "function:stop"}));
  // The dependencies are the first five imports in order, so "re" is dropped.
  EXPECT_EQ(server["dependencies"], (Json{"json", "os", "fastapi", "pathlib", "sys"}));
  // Classes are listed in full; functions stop after three with "..."; the key dependencies name
  // json, fastapi and pathlib but not os or sys.
  EXPECT_EQ(server["lightweight_comments"],
            (Json{"# api_server.py: HTTP server", "# Classes: Server", "# Functions: __init__, start, stop...",
                  "# Key dependencies: json, fastapi, pathlib"}));
  // summary 11 + symbols (8 + 16 + 8 + docstring 20) + imports 25 = 88 -> 22
  EXPECT_EQ(server["estimated_tokens"], 22);
  // A record without summary leaves the text after the colon empty and has no Classes or Key
  // dependencies lines.
  EXPECT_EQ(files["mini_rag/helpers.py"]["lightweight_comments"],
            (Json{"# helpers.py: ", "# Functions: a, b, c..."}));

  const Json& symbols = doc["symbol_summaries"];
  // line_range joins line_start and line_end, the args appear in parentheses, and usage_context
  // adds the parameter count plus an API piece drawn from the file name.
  EXPECT_EQ(symbols["brivet_core/api_server.py:start"],
            (Json{{"name", "start"},
                  {"type", "function"},
                  {"file", "brivet_core/api_server.py"},
                  {"line_range", "5-8"},
                  {"summary", "function start (self, port)"},
                  {"context_slice_tokens", 5},
                  {"usage_context", "Located in api_server.py. Callable function. Takes 2 parameters. API-related functionality"}}));
  // The method ending on the class's last line is not counted.
  EXPECT_EQ(symbols["brivet_core/api_server.py:Server"]["usage_context"],
            "Located in api_server.py. Class definition. Contains 2 methods. API-related functionality");
  // Only the first line of the docstring is appended, after " - ".
  EXPECT_EQ(symbols["brivet_core/api_server.py:stop"]["summary"], "function stop (self) - Stops it.");
  // The piece by file name looks at "helpers.py" only, not at its directory.
  EXPECT_EQ(symbols["mini_rag/helpers.py:a"]["usage_context"], "Located in helpers.py. Callable function");
  // A record without "filename" has no file summary, but symbol summaries.
  EXPECT_EQ(symbols["tests/test_x.py:test_one"]["usage_context"], "Located in . Callable function");

  // total_files counts all four records and total_symbols all ten symbols, including the record
  // without a filename; entry_points is 0 here.
  EXPECT_EQ(doc["architectural_insights"],
            (Json{{"total_files", 4},
                  {"total_symbols", 10},
                  {"architecture_type", "Multi-layered AI system with pattern matching and decision routing"},
                  {"key_patterns",
                   {{"mini_rag_components", 1}, {"api_components", 1}, {"core_components", 1}, {"test_files", 0},
                    {"config_files", 0}}},
                  {"entry_points", 0},
                  {"complexity_score", 0.25}}));
  EXPECT_EQ(doc["usage_patterns"]["development_queries"][3], "How does the CLI work?");
  // The mapping keys come from the symbol_map names, config giving "configuration" and server
  // giving "api server", in that order.
  EXPECT_EQ(keys(doc["query_mappings"]), (std::vector<std::string>{"configuration", "api server"}));
  // The four config entries give three items.
  EXPECT_EQ(doc["query_mappings"]["configuration"].size(), 3u);
}

TEST(SmartContext, LookupAndUpToDate) {
  TempDir root;
  SmartContextGenerator gen(root.path());
  gen.generate_summaries(sample_index(), true);
  // Matching ignores case ("START" finds start, "NOTES" finds docs/notes.py); an empty question
  // still matches the symbol Server; unknown text gives no_match with a message.
  const struct {
    const char* question;
    const char* type;
    const char* field;
    Json value;
  } cases[] = {
      {"Configuration", "query_mapping", "query", "Configuration"},
      {"START", "symbol_summary", "symbol", "start"},
      {"", "symbol_summary", "symbol", "Server"},
      {"NOTES", "file_summary", "file", "docs/notes.py"},
      {"zebra", "no_match", "message", "No smart context found for 'zebra'"},
  };
  for (const auto& c : cases) {
    const Json reply = gen.get_context_for_query(c.question);
    EXPECT_EQ(reply["type"], c.type) << c.question;
    EXPECT_EQ(reply[c.field], c.value) << c.question;
  }
  EXPECT_EQ(gen.get_usage_patterns().size(), 3u);
  EXPECT_EQ(gen.get_architectural_insights()["total_files"], 4);

  // Not forced, and the stored file is as new as the index: returned as is.
  const fs::path file = root / "brivet/context_index.json";
  Json stored = parse_json(read_file(file));
  // Setting the timestamp equal to the index's and adding a marker shows whether the stored file
  // was reused.
  stored["timestamp"] = 100.0;
  stored["marker"] = true;
  write_json_file(file, stored);
  SmartContextGenerator again(root.path());
  // Without force, and with the file as new as the index, the stored document is returned and the
  // file is left unchanged.
  EXPECT_EQ(again.generate_summaries(sample_index()), stored);
  EXPECT_EQ(parse_json(read_file(file)), stored);
  Json newer = sample_index();
  newer["timestamp"] = 101.0;
  // A newer index timestamp causes a rebuild, which drops the marker.
  EXPECT_FALSE(again.generate_summaries(newer).contains("marker"));
}

TEST(SmartContext, StructuralProblemsGiveEmptySections) {
  TempDir root;
  SmartContextGenerator gen(root.path());
  // A files entry with neither relative_path nor symbols yields empty sections instead of an
  // error.
  const Json doc = gen.generate_summaries(Json{{"files", {{"x", 1}}}}, true);
  EXPECT_EQ(doc["file_summaries"], Json::object());
  EXPECT_EQ(doc["symbol_summaries"], Json::object());
  EXPECT_EQ(doc["query_mappings"], Json::object());
}

// ---- Self-description ----

TEST(SelfDescription, DocumentAndFileTypes) {
  TempDir top;
  const fs::path root = top / "proj🚀";  // a path beyond the BMP, written as a surrogate pair
  fs::create_directories(root);
  // is_first_run is true because no description file exists in root yet.
  SelfDescriptionGenerator gen(root, Json::object());
  EXPECT_TRUE(gen.is_first_run);
  // Records: a.py with 40 lines, b.ts with 7, c.toml with no line count; the symbols are one
  // function, one class and one method.
  const Json python_only = {{"timestamp", 50.0},
                            {"files", {{{"filename", "a.py"}, {"line_count", 40},
                                        {"symbols", {sym("f", "function", 1, 2), sym("K", "class", 3, 4),
                                                     sym("m", "method", 3, 4)}}},
                                       {{"filename", "b.ts"}, {"line_count", 7}},
                                       {{"filename", "c.toml"}}}}};
  const Json doc = gen.generate_self_description(python_only);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"generated_at", "brivet_version", "repository_path", "is_first_run",
                                                 "rules", "codebase_summary", "key_modules", "sample_commands",
                                                 "capabilities"}));
  EXPECT_EQ(doc["brivet_version"], "1.0.0");
  EXPECT_EQ(doc["repository_path"], root.string());
  EXPECT_EQ(doc["rules"].size(), 7u);
  EXPECT_EQ(doc["rules"][3], "Never read files directly — always use Brivet MCP tools or API endpoints.");
  EXPECT_EQ(doc["sample_commands"]["api_endpoints"][2], R"(POST /query {"instruction": "analyze this codebase"})");
  EXPECT_EQ(keys(doc["capabilities"]), (std::vector<std::string>{"code_search", "smart_context", "actions"}));
  EXPECT_EQ(doc["capabilities"]["actions"]["examples"].back(), "get_repo_stats");
  // What an agent needs, not pages of it.
  EXPECT_LT(dump_json_line(doc).size(), 4000u);
  // c.toml is absent from file_types; the method counts toward total_symbols but not toward
  // functions or classes; 40 + 7 gives 47 lines; last_indexed copies the timestamp.
  EXPECT_EQ(doc["codebase_summary"], (Json{{"total_files", 3},
                                           {"file_types", {{"python", 1}, {"typescript", 1}}},
                                           {"total_functions", 1},
                                           {"total_classes", 1},
                                           {"total_symbols", 3},
                                           {"estimated_lines_of_code", 47},
                                           {"last_indexed", 50.0}}));
  EXPECT_EQ(doc["key_modules"], Json::array());  // no folders
  const std::string text = read_file(root / "brivet_self_description.json");
  EXPECT_NE(text.find(R"(\u2014 always use)"), std::string::npos);   // non-ASCII as escapes
  EXPECT_NE(text.find(R"(proj\ud83d\ude80)"), std::string::npos);  // surrogate pairs
  EXPECT_EQ(parse_json(text), doc);

  // needs_update is true only for an index timestamp newer than the stored 50.0.
  EXPECT_FALSE(gen.needs_update(50.0));
  EXPECT_TRUE(gen.needs_update(50.5));
  // A new generator finds the file just written, so it is no longer a first run.
  EXPECT_FALSE(SelfDescriptionGenerator(root).is_first_run);

  // Multi-language records count by language; configuration files by name.
  const Json multi = {{"files",
                       {{{"filename", "README.md"}, {"language", "documentation"}},
                        {{"filename", "main.go"}, {"language", "go"}},
                        {{"filename", "package.json"}, {"language", "config"}},
                        {{"filename", "ci.yml"}, {"language", "config"}},
                        {{"filename", "pyproject.toml"}, {"language", "config"}}}},
                      {"modules",
                       {{"misc", {{"files", {{{"symbols", {sym("x", "function", 1, 1)}}}}}, {"entry_points", Json::array()}}},
                        {"mini_rag", {{"files", {Json::object(), Json::object()}}, {"entry_points", {"a"}}}}}}};
  // The time is taken first so that last_indexed, set when the index has no timestamp, can be
  // checked as not earlier than it.
  const double before = timefmt::now_epoch();
  const Json summary = SelfDescriptionGenerator::codebase_summary(multi);
  // Config records are counted by extension: package.json as json, ci.yml as yaml, and
  // pyproject.toml not at all.
  EXPECT_EQ(summary["file_types"], (Json{{"documentation", 1}, {"go", 1}, {"json", 1}, {"yaml", 1}}));
  EXPECT_GE(summary["last_indexed"].get<double>(), before);  // no timestamp: now
  // Here the modules come from the modules member: mini_rag gets its own purpose text, misc a
  // generic one, and entry_points is the length of its list.
  EXPECT_EQ(SelfDescriptionGenerator::key_modules(multi),
            (Json{{{"name", "mini_rag"}, {"file_count", 2}, {"symbol_count", 0},
                   {"purpose", "Pattern-based retrieval and intelligent routing system"}, {"entry_points", 1}},
                  {{"name", "misc"}, {"file_count", 1}, {"symbol_count", 1},
                   {"purpose", "misc module - specialized functionality"}, {"entry_points", 0}}}));
}

TEST(SelfDescription, ModulesAreTheTopLevelFoldersOfTheIndex) {
  // The entry points are given both with and without a leading "./".
  const Json index = {
      {"project_profile", {{"entry_points", {"./cmd/shop/main.go", "main.go"}}}},
      {"files",
       {{{"relative_path", "main.go"}, {"language", "go"}, {"symbols", {sym("main", "function", 1, 3)}}},
        {{"relative_path", "cmd/shop/main.go"}, {"language", "go"}, {"symbols", {sym("main", "function", 1, 3)}}},
        {{"relative_path", "docs/guide.md"}, {"language", "documentation"}},
        {{"relative_path", "cmd/shop/flags.go"}, {"language", "go"}, {"symbols", {sym("a", "function", 1, 1), sym("b", "function", 2, 2)}}},
        {{"relative_path", "cmd/README.md"}, {"language", "documentation"}},
        {{"relative_path", "web/app.ts"}, {"language", "javascript"}}}}};
  // Modules are first path segments, so the root-level main.go belongs to none;
  // "./cmd/shop/main.go" counts for cmd; purpose tallies languages, and the .ts file shows as
  // TypeScript.
  EXPECT_EQ(SelfDescriptionGenerator::key_modules(index),
            (Json{{{"name", "cmd"}, {"file_count", 3}, {"symbol_count", 3},
                   {"purpose", "Files: 2 Go, 1 documentation"}, {"entry_points", 1}},
                  {{"name", "docs"}, {"file_count", 1}, {"symbol_count", 0},
                   {"purpose", "Files: 1 documentation"}, {"entry_points", 0}},
                  {{"name", "web"}, {"file_count", 1}, {"symbol_count", 0},
                   {"purpose", "Files: 1 TypeScript"}, {"entry_points", 0}}}));
}

TEST(SelfDescription, BuildStepsFirstRunThenNotAndCorruptFile) {
  log::configure();
  // After this, build_index also writes the self-description and the summaries, which the checks
  // below read.
  install_post_build_steps();
  TempDir root;
  write_file(root / "app.py", "def main():\n    pass\n");
  // Capturing the log of the first build lets the test check its orientation messages.
  log::begin_capture();
  CodebaseIndexer(root.path()).build_index(true);
  const std::string first_log = log::end_capture();
  const Json first = parse_json(read_file(root / "brivet_self_description.json"));
  EXPECT_TRUE(first["is_first_run"].get<bool>());
  EXPECT_EQ(first["codebase_summary"]["file_types"], (Json{{"python", 1}}));
  EXPECT_NE(first_log.find("🎯 FIRST-RUN ORIENTATION COMPLETED"), std::string::npos);
  EXPECT_NE(first_log.find("📊 Codebase analyzed: 1 files"), std::string::npos);
  EXPECT_NE(first_log.find("🔧 Key modules detected: 0"), std::string::npos);
  EXPECT_NE(first_log.find("Smart context summaries generated successfully"), std::string::npos);
  const Json summaries = parse_json(read_file(root / "brivet/context_index.json"));
  EXPECT_TRUE(summaries["symbol_summaries"].contains("app.py:main"));

  CodebaseIndexer second(root.path());
  // The second build rewrites the description, with is_first_run now false.
  second.build_index(true);
  EXPECT_FALSE(parse_json(read_file(root / "brivet_self_description.json"))["is_first_run"].get<bool>());
  log::begin_capture();
  // Called directly while the file is up to date, it logs that fact and returns the stored
  // document.
  EXPECT_FALSE(generate_self_description(second)["is_first_run"].get<bool>());
  EXPECT_NE(log::end_capture().find("Self-description is up to date"), std::string::npos);

  write_file(root / "brivet_self_description.json", "{not json");
  log::begin_capture();
  // A corrupt description file makes it log the failure and return an empty object.
  EXPECT_EQ(generate_self_description(second), Json::object());
  EXPECT_NE(log::end_capture().find("Failed to generate self-description: "), std::string::npos);
  // A rebuild succeeds but leaves the corrupt file as it is.
  second.build_index(true);  // the build still succeeds; the file stays corrupt
  EXPECT_EQ(read_file(root / "brivet_self_description.json"), "{not json");
}

// ---- GET /describe ----

Json get(int port, const std::string& path, int* status) {
  // Each call opens its own client; the 60-second read timeout covers a /describe that must build
  // the index first.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  auto res = client.Get(path);
  // Only a missing response throws; any HTTP status is passed back through status.
  if (!res) throw std::runtime_error("request failed");
  *status = res->status;
  return parse_json(res->body);
}

TEST(DescribeEndpoint, LocalAndApiOnly) {
  TempDir root, home;
  write_file(root / "pkg/app.py", "class App:\n    def run(self):\n        pass\n");
  const std::map<std::string, std::string> env = {{"BRIVET_HOME", BRIVET_SOURCE_DIR}, {"HOME", home.path().string()}};
  {
    ServerProcess server(root.path(), env);
    int status = 0;
    const Json doc = get(server.port(), "/describe", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(doc["brivet_version"], "1.0.0");
    EXPECT_EQ(doc["codebase_summary"]["total_classes"], 1);
    // /describe returns exactly what it wrote to the description file, and producing it also wrote
    // the index.
    EXPECT_EQ(doc, parse_json(read_file(root / "brivet_self_description.json")));
    EXPECT_TRUE(fs::exists(root / "brivet/index.json"));
    EXPECT_EQ(get(server.port(), "/describe", &status), doc);  // index and description up to date

    // Corrupting the file makes the next /describe answer 500 with a detail message.
    write_file(root / "brivet_self_description.json", "[broken");
    EXPECT_EQ(get(server.port(), "/describe", &status), (Json{{"detail", "Failed to generate self-description"}}));
    EXPECT_EQ(status, 500);
  }
  auto api_env = env;
  // With RENDER set to "true", /describe returns a fixed reply listing endpoints instead of
  // describing the repository.
  api_env["RENDER"] = "true";
  ServerProcess hosted(root.path(), api_env);
  int status = 0;
  const Json reply = get(hosted.port(), "/describe", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"generated_at", "brivet_version", "server_mode", "message", "endpoints"}));
  // This reply carries a different version string from the local description.
  EXPECT_EQ(reply["brivet_version"], "1.3.29");
  EXPECT_EQ(reply["server_mode"], "api_only");
  EXPECT_NE(reply["message"].get<std::string>().find("npm install -g brivet && brivet-start"), std::string::npos);
  EXPECT_EQ(reply["endpoints"], (Json{{"/health", "Health check"}, {"/metrics", "Get metrics"},
                                      {"/api/metrics/sync", "Sync metrics from CLI"}}));
}

}  // namespace
}  // namespace brivet
