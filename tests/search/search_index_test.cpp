// The search index: code-aware terms, BM25F ranking with its priors, and
// keeping in step with changed file records.
#include <gtest/gtest.h>

#include "brivet_core/search/search_index.h"
#include "brivet_core/search/terms.h"
#include "tests/test_support.h"

namespace brivet::search {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Parts = std::vector<std::string>;

TEST(Terms, IdentifiersSplitAndStem) {
  const struct {
    const char* identifier;
    Parts parts;
  } cases[] = {
      {"url_for", {"url", "for"}},
      {"parseHTTPResponse2", {"parse", "http", "response", "2"}},
      {"__init__", {"init"}},
      {"XMLHttpRequest", {"xml", "http", "request"}},
      {"getV2Items", {"get", "v", "2", "items"}},
      {"$scope", {"scope"}},
  };
  for (const auto& c : cases) EXPECT_EQ(identifier_parts(c.identifier), c.parts) << c.identifier;

  // Forms of one word meet.
  for (const auto& forms : std::vector<Parts>{{"handler", "handlers"},
                                              {"handle", "handles", "handled", "handling"},
                                              {"copy", "copies"},
                                              {"parse", "parses", "parsing", "parsed"},
                                              {"class", "classes"},
                                              {"run", "running", "runs"}}) {
    for (const auto& f : forms) EXPECT_EQ(stem(f), stem(forms[0])) << f;
  }
  EXPECT_EQ(stem("status"), "status");
  EXPECT_EQ(terms_of("Where is the urlFor helper of the app?"),
            (Parts{"url", "url_for", stem("helper"), "app"}));
  EXPECT_EQ(terms_of("shutil.copytree(src)"), (Parts{"shutil", "copytre", "src"}));
}

// A small project on disk and its records, as a scanner would give them.
struct Project {
  TempDir root;
  FileRecords records;

  std::shared_ptr<const FileRecord> add(const std::string& path, const std::string& text,
                                        std::vector<scanners::SymbolInfo> symbols, const std::string& summary = "") {
    write_file(root / path, text);
    FileRecord r;
    r.relative_path = path;
    r.filename = path.substr(path.rfind('/') + 1);
    r.language = "python";
    r.symbols = std::move(symbols);
    r.summary = summary;
    r.line_count = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    auto shared = std::make_shared<const FileRecord>(std::move(r));
    records.push_back(shared);
    return shared;
  }
};

scanners::SymbolInfo symbol(const std::string& name, const std::string& type, int start, int end,
                            std::optional<std::string> doc = std::nullopt) {
  scanners::SymbolInfo s;
  s.name = name;
  s.type = type;
  s.line_start = start;
  s.line_end = end;
  s.docstring = std::move(doc);
  return s;
}

std::vector<std::string> found(const SearchIndex& index, const std::string& query, std::size_t limit = 3,
                               bool files = true) {
  std::vector<std::string> out;
  for (const auto& h : index.search(query, {limit, true, files})) {
    out.push_back(h.path + ":" + (h.symbol.empty() ? "<file>" : h.symbol) + ":" + h.kind);
  }
  return out;
}

TEST(SearchIndex, RanksByNameBodyAndDocWithPriors) {
  Project p;
  p.add("src/config.py",
        "class Config:\n"
        "    def from_envvar(self, variable_name):\n"
        "        # load the configuration from the file named by an environment variable\n"
        "        return self.from_pyfile(os.environ[variable_name])\n"
        "\n"
        "    def from_pyfile(self, filename):\n"
        "        exec(compile(open(filename).read(), filename, 'exec'))\n",
        {symbol("Config", "class", 1, 7), symbol("from_envvar", "function", 2, 4),
         symbol("from_pyfile", "function", 6, 7)},
        "Configuration loading");
  p.add("tests/test_config.py",
        "def test_from_envvar():\n"
        "    # environment variable configuration file loading\n"
        "    assert True\n",
        {symbol("test_from_envvar", "function", 1, 3)});
  p.add("src/middleware.py",
        "def recovery(handler):\n"
        "    \"\"\"Recover from panics raised by a handler.\"\"\"\n"
        "    def wrapped(request):\n"
        "        return handler(request)\n"
        "    return wrapped\n",
        {symbol("recovery", "function", 1, 5, "Recover from panics raised by a handler."),
         symbol("wrapped", "function", 3, 4)});
  p.add("docs/guide.md", "# Recovering from panics\n\nprose about recovering from panics and handlers\n",
        {symbol("Recovering from panics", "heading", 1, 1)});
  SearchIndex index;
  EXPECT_EQ(index.sync(p.records, p.root.path()), 4u);

  // Body words find the method, qualified by its class; source above tests.
  EXPECT_EQ(found(index, "load configuration from environment variable", 2, /*files=*/false),
            (std::vector<std::string>{"src/config.py:Config.from_envvar:method",
                                      "tests/test_config.py:test_from_envvar:function"}));
  // A dotted name.
  EXPECT_EQ(found(index, "Config.from_pyfile", 1), (std::vector<std::string>{"src/config.py:Config.from_pyfile:method"}));
  // The docstring; the exported function above the closure inside it, and
  // above a documentation heading of the same words.
  const auto hits = index.search("how does it recover from panics", {3, true, false});
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].symbol, "recovery");
  EXPECT_EQ(hits[0].doc, "Recover from panics raised by a handler.");
  EXPECT_EQ(hits[0].line_start, 1);
  EXPECT_EQ(hits[0].line_end, 5);
  EXPECT_TRUE(index.search("the of and", {}).empty());
  EXPECT_EQ(index.name_frequency("from_envvar"), 1u);  // test_from_envvar is "test_from_envvar"
}

TEST(SearchIndex, FollowsChangedRecords) {
  Project p;
  p.add("a.py", "def alpha():\n    pass\n", {symbol("alpha", "function", 1, 2)});
  const auto b = p.add("b.py", "def beta():\n    pass\n", {symbol("beta", "function", 1, 2)});
  SearchIndex index;
  index.sync(p.records, p.root.path());
  const std::size_t documents = index.documents();
  EXPECT_EQ(index.sync(p.records, p.root.path()), 0u);  // the same records: nothing to do

  // b.py changes (a new record object), a.py goes, c.py comes.
  FileRecords next;
  FileRecord changed = *b;
  changed.symbols.push_back(symbol("gamma_handler", "function", 3, 4));
  write_file(p.root / "b.py", "def beta():\n    pass\ndef gamma_handler():\n    pass\n");
  next.push_back(std::make_shared<const FileRecord>(changed));
  Project q;
  next.push_back(q.add("c.py", "def delta():\n    pass\n", {symbol("delta", "function", 1, 2)}));
  EXPECT_EQ(index.sync(next, p.root.path()), 2u);
  EXPECT_EQ(found(index, "gamma handler", 1), (std::vector<std::string>{"b.py:gamma_handler:function"}));
  EXPECT_TRUE(found(index, "alpha").empty());
  EXPECT_EQ(index.documents(), documents + 1);
  EXPECT_GT(index.memory_bytes(), 0u);
}

// A new process starts from the image kept in Brivet's data folder: the
// same answers, with only the files changed since read again; an image it
// cannot read is ignored.
TEST(SearchIndex, ANewIndexStartsFromTheImageOfTheLastOne) {
  Project p;
  fs::create_directories(p.root / "brivet");
  p.add("src/config.py", "class Config:\n    def from_envvar(self, name):\n        # environment variable\n        pass\n",
        {symbol("Config", "class", 1, 4), symbol("from_envvar", "function", 2, 4, "Load from a variable.")});
  p.add("src/util.py", "def slugify(text):\n    # url slug\n    pass\n", {symbol("slugify", "function", 1, 3)});
  p.add("README.md", "# Guide\n", {symbol("Guide", "heading", 1, 1)});
  // Copies of the records, as a new process reads them from the index.
  const auto fresh_records = [&] {
    FileRecords out;
    for (const auto& r : p.records) out.push_back(std::make_shared<const FileRecord>(*r));
    return out;
  };
  const fs::path image = p.root / "brivet/search.index.bin";
  std::vector<std::string> expected;
  {
    SearchIndex first;
    EXPECT_EQ(first.sync(p.records, p.root.path()), 3u);
    ASSERT_TRUE(fs::exists(image));
    expected = found(first, "environment variable slug", 5);
  }
  {
    SearchIndex second;
    EXPECT_EQ(second.sync(fresh_records(), p.root.path()), 0u);
    EXPECT_EQ(found(second, "environment variable slug", 5), expected);
    const auto defs = second.definitions("from_envvar", true);
    ASSERT_TRUE(defs && defs->size() == 1u);
    EXPECT_EQ(defs->front().file->relative_path, "src/config.py");
  }
  // util.py changed on disk since: read again, the rest reused.
  write_file(p.root / "src/util.py", "def slugify(text):\n    # turns a title into a url slug\n    pass\n");
  {
    SearchIndex third;
    EXPECT_EQ(third.sync(fresh_records(), p.root.path()), 1u);
    EXPECT_EQ(found(third, "title", 1), (std::vector<std::string>{"src/util.py:slugify:function"}));
    EXPECT_EQ(found(third, "environment variable", 1), (std::vector<std::string>{"src/config.py:Config.from_envvar:method"}));
  }
  // Damaged images (cut short, or garbled) are ignored: everything is read again.
  const std::string bytes = testing::read_file(image);
  for (const std::string& damaged : {bytes.substr(0, bytes.size() / 2), bytes.substr(0, 12), bytes + "x",
                                     std::string(bytes.size(), '\xff')}) {
    write_file(image, damaged);
    SearchIndex again;
    EXPECT_EQ(again.sync(fresh_records(), p.root.path()), 3u);
    EXPECT_EQ(found(again, "environment variable", 1), (std::vector<std::string>{"src/config.py:Config.from_envvar:method"}));
  }
}

// Every refresh may hand over new record objects for unchanged files: the
// ranking must not drift as removed documents pile up, and compaction must
// keep what is live.
TEST(SearchIndex, ManyResyncsKeepRankingAndNames) {
  Project p;
  p.add("app.py", "class Settings:\n    def reload(self):\n        # read the settings file again\n        return 1\n",
        {symbol("Settings", "class", 1, 4), symbol("reload", "function", 2, 4)});
  p.add("README.md", "# Demo\n", {symbol("Demo", "heading", 1, 1)});
  std::vector<scanners::SymbolInfo> many;
  for (int i = 0; i < 600; ++i) many.push_back(symbol("helper_" + std::to_string(i), "function", i + 1, i + 1));
  p.add("many.py", "", many);
  SearchIndex index;
  for (int round = 0; round < 20; ++round) {
    FileRecords fresh;
    for (const auto& r : p.records) fresh.push_back(std::make_shared<const FileRecord>(*r));
    index.sync(fresh, p.root.path());
    EXPECT_EQ(found(index, "read the settings file again", 1), (std::vector<std::string>{"app.py:Settings.reload:method"}))
        << "round " << round;
  }
  EXPECT_EQ(index.documents(), 606u);
  // Names are looked up without a scan: by their last part, in any case when asked.
  const auto named = index.definitions("Settings.reload", true);
  ASSERT_TRUE(named && named->empty());  // recorded as "reload"
  const auto reload = index.definitions("reload", true);
  ASSERT_TRUE(reload && reload->size() == 1u);
  EXPECT_EQ(reload->front().file->relative_path, "app.py");
  EXPECT_EQ(reload->front().symbol, 1u);
  EXPECT_EQ(index.definitions("HELPER_7", false)->size(), 1u);
  EXPECT_TRUE(index.definitions("HELPER_7", true)->empty());
  EXPECT_FALSE(index.definitions("the", true));  // no term to look it up by
  EXPECT_EQ(index.name_frequency("reload"), 1u);
}

// The JavaScript scanner reads a declared function also as a method: one
// document each, and the exported factory above the closure it returns.
TEST(SearchIndex, FactoryAboveItsClosureAndNoDuplicates) {
  Project p;
  p.add("cors.ts",
        "/** Adds CORS headers. */\n"
        "export function cors(options) {\n"
        "  const origin = options.origin;\n"
        "  return function corsHandler(req, res, next) {\n"
        "    res.setHeader('Access-Control-Allow-Origin', origin);\n"
        "  };\n"
        "}\n",
        {symbol("cors", "function", 2, 7, "Adds CORS headers."), symbol("corsHandler", "function", 4, 6),
         symbol("cors", "method", 2, 7), symbol("corsHandler", "method", 4, 6)});
  SearchIndex index;
  index.sync(p.records, p.root.path());
  EXPECT_EQ(found(index, "cors headers", 3, /*files=*/false),
            (std::vector<std::string>{"cors.ts:cors:function", "cors.ts:corsHandler:function"}));
}

TEST(SearchIndex, PathPriors) {
  const struct {
    const char* path;
    double prior;
  } cases[] = {{"src/flask/app.py", 1.0},   {"tests/test_app.py", 0.6}, {"pkg/app_test.go", 0.6},
               {"src/router.spec.ts", 0.6}, {"examples/hello.py", 0.6}, {"README.md", 0.35},
               {"docs/index.rst", 0.35},    {"contest.py", 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(path_prior(c.path), c.prior) << c.path;
}

}  // namespace
}  // namespace brivet::search
