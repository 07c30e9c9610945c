// Self-analysis package: file discovery and analysers, modules, entry
// points, the index file, the smart context sections, the token savings
// estimate and report, and query contexts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"
#include "training/codebase_indexer.h"
#include "training/file_analyzers.h"
#include "training/function_categories.h"
#include "training/mapping_text_form.h"
#include "training/smart_context_generator.h"
#include "training/token_savings.h"
#include "util/json_io.h"

namespace brivet::training {
namespace {
namespace fs = std::filesystem;
using brivet::testing::ScopedCwd;
using brivet::testing::TempDir;
using brivet::testing::write_file;
using Strings = std::vector<std::string>;

// Both output files go under "out/" in the test's own directory, so nothing is written into the
// analysed project tree.
Json settings_in(const TempDir& dir) {
  return Json{{"index_output", (dir / "out/codebase_index.json").string()},
              {"smart_context_output", (dir / "out/smart_context_summaries.json").string()}};
}

// Keeps discovery order, so equality checks cover order as well as membership.
Strings relative_paths(const std::vector<DiscoveredFile>& files) {
  Strings out;
  for (const auto& f : files) out.push_back(f.relative);
  return out;
}

// EXPECT rather than ASSERT, because a helper that returns a value cannot ASSERT; on failure the
// test goes on with a default FileAnalysis and its later checks report what is missing.
FileAnalysis analyse(const TempDir& dir, const std::string& rel, const std::string& content) {
  write_file(dir / rel, content);
  auto record = analyze_file(dir / rel, rel);
  EXPECT_TRUE(record.has_value()) << rel;
  return record.value_or(FileAnalysis{});
}

TEST(TrainingDiscovery, ExtensionOrderSubstringExclusionsAndSizeLimit) {
  TempDir dir;
  const fs::path root = dir / "proj";
  write_file(root / "notes.txt", "n");
  write_file(root / "a.py", "x = 1\n");
  write_file(root / "c.yml", "k: v\n");
  write_file(root / "b.yaml", "k: v\n");
  write_file(root / "d.json", "{}");
  write_file(root / "e.md", "# E\n");
  // 512000 bytes is kept and 512001 bytes is dropped, so the size limit is inclusive.
  write_file(root / "limit.txt", std::string(512000, 'x'));  // exactly the limit: kept
  write_file(root / "big.txt", std::string(512001, 'x'));
  // Substrings anywhere in the path exclude the file.
  write_file(root / "mydatabase/x.py", "");
  write_file(root / "pkg/catalogs/y.py", "");
  // A .yaml file under ".github" is still excluded, because the path check comes before any
  // extension check counts.
  write_file(root / ".github/workflows/ci.yaml", "on: push\n");
  write_file(root / "node_modules/m/package.json", "{}");
  write_file(root / "src/__pycache__/z.py", "");
  const CodebaseIndexer indexer(root.string(), settings_in(dir));
  EXPECT_EQ(relative_paths(indexer._discover_files()),
            (Strings{"a.py", "b.yaml", "c.yml", "d.json", "e.md", "limit.txt", "notes.txt"}));
}

TEST(TrainingDiscovery, RootPathHoldingAnExcludedWordExcludesEverything) {
  TempDir dir;
  // The excluded word is matched against the full path including the root, so a root named
  // "metadata_project" leaves no file at all.
  const fs::path root = dir / "metadata_project";
  write_file(root / "a.py", "x = 1\n");
  const CodebaseIndexer indexer(root.string(), settings_in(dir));
  EXPECT_TRUE(indexer._discover_files().empty());
}

TEST(TrainingDiscovery, OnlyRegularFilesInsideTheProject) {
  TempDir dir, elsewhere;
  const fs::path root = dir / "proj";
  testing::add_unsafe_entries(root, elsewhere.path());
  CodebaseIndexer indexer(root.string(), settings_in(dir));
  // Reading "stuck.py" would block for ever, so a regression ends the whole test program with a
  // message after 60 seconds instead of hanging it.
  testing::finish_within(60, [&] {
    // "alias.py" survives because its target is inside the project; it is listed under the link's
    // own name, next to the real file.
    EXPECT_EQ(relative_paths(indexer._discover_files()), (Strings{"alias.py", "pkg/real.py"}));
    const std::string text = indexer.analyze_codebase(true).dump();
    EXPECT_NE(text.find("real_function"), std::string::npos);
    // "root:" could only appear if /etc/passwd had been read through the link.
    for (const char* outside : {"leaked_function", "secret doc", "root:"}) {
      EXPECT_EQ(text.find(outside), std::string::npos) << outside;
    }
  });
}

TEST(TrainingPythonAnalyser, FunctionsClassesImportsAndMarkers) {
  TempDir dir;
  const std::string source =
      "import os.path, json as j\n"
      "from .sibling import thing\n"
      "from . import other\n"
      "from mini_rag.engine import Engine\n"
      "class Runner:\n"
      "    def run(self):\n"
      "        import gemma_client\n"
      "    async def fetch(self):\n"
      "        pass\n"
      "def main():\n"
      "    pass\n"
      "async def poll():\n"
      "    pass\n"
      "# quarantine audit\n"
      "if __name__ == \"__main__\":\n"
      "    main()\n";
  const FileAnalysis f = analyse(dir, "pkg/tool.py", source);
  EXPECT_EQ(f.type, "python");
  // Breadth first: main (module level) before run (class body); async defs left out.
  EXPECT_EQ(f.functions, (Strings{"main", "run"}));
  EXPECT_EQ(f.classes, (Strings{"Runner"}));
  // Sorted because the order of imports is not pinned. "os.path" is cut to "os", "json as j" to
  // "json" and ".sibling" to "sibling"; "from . import other" adds nothing, and the import inside
  // a method body is included.
  Strings imports = f.imports;
  std::sort(imports.begin(), imports.end());
  EXPECT_EQ(imports, (Strings{"gemma_client", "json", "mini_rag", "os", "sibling"}));
  // Function markers come first, then the double-quoted __main__ guard's marker, then markers
  // taken from words in the text, including the comment line.
  EXPECT_EQ(f.entry_points, (Strings{"function:main", "function:run", "cli_entry_point", "mini_rag_component",
                                     "gemma_integration", "security_component"}));
  // Sixteen newline-terminated lines count as 17: Python files also count the empty piece after
  // the last line break.
  EXPECT_EQ(f.lines, 17);
  EXPECT_EQ(f.size, static_cast<long long>(source.size()));
  EXPECT_TRUE(f.summary.starts_with("tool: Classes: Runner. Functions: main, run. Imports: ")) << f.summary;
  // The audit note appears only in the summary; entry_points carries no audit marker.
  EXPECT_TRUE(f.summary.ends_with(". Mini RAG component. Gemma integration. Security component. Audit component"))
      << f.summary;
}

TEST(TrainingPythonAnalyser, EntryGuardQuotingSyntaxErrorsAndPlainSummary) {
  TempDir dir;
  // The single-quoted guard is not recognised, and a file with no classes, functions or imports
  // gets the bare "Python module" summary.
  const FileAnalysis single = analyse(dir, "s.py", "if __name__ == '__main__':\n    pass\n");
  EXPECT_TRUE(single.entry_points.empty());
  EXPECT_EQ(single.summary, "s: Python module");

  // A syntax error yields empty lists and the plain summary instead of an exception.
  const FileAnalysis broken = analyse(dir, "broken.py", "def f(:\n    pass\nclass\n");
  EXPECT_TRUE(broken.functions.empty());
  EXPECT_TRUE(broken.classes.empty());
  EXPECT_TRUE(broken.imports.empty());
  EXPECT_EQ(broken.summary, "broken: Python module");
}

TEST(TrainingPythonAnalyser, Complexity) {
  EXPECT_DOUBLE_EQ(python_complexity(5, 2, 40000), 1.0);
  EXPECT_DOUBLE_EQ(python_complexity(1, 0, 2000), 0.15);
  TempDir dir;
  std::string source = "def only():\n    pass\n";
  // "def only():\n    pass\n" is 21 bytes; 1978 '#' plus a final line break make exactly 2000,
  // matching the direct call above with one function, no classes and 2000 bytes.
  source += std::string(2000 - source.size() - 1, '#') + "\n";
  EXPECT_DOUBLE_EQ(analyse(dir, "c.py", source).complexity_score, 0.15);
}

TEST(TrainingOtherAnalysers, SummariesByKind) {
  TempDir dir;
  struct Case {
    std::string rel, content, type, summary;
    double complexity;
  };
  // YAML counts "name", the indented "nested" with its spaces dropped and "- item", and skips the
  // comment, the bare ":" and "plain", which gives 3. A top-level JSON array has 0 keys. Object
  // keys keep document order, b before a, and the nested c is not counted. Markdown strips the
  // trailing '#' of "Title", keeps the indented heading's inner hashes, skips a lone "#" and
  // ignores '#' in mid-line. ".yml" is analysed as plain text with complexity 0.0; each structured
  // kind gets 0.1.
  const std::vector<Case> cases = {
      {"conf.yaml", "name: app\n# skipped: yes\n  nested: 1\n- item: x\n:\nplain\n", "yaml",
       "YAML configuration with 3 top-level keys: name, nested, - item", 0.1},
      {"list.json", "[1, 2]\n", "json", "JSON file with 0 top-level keys: ", 0.1},
      {"obj.json", "{\"b\": 1, \"a\": {\"c\": 2}}", "json", "JSON file with 2 top-level keys: b, a", 0.1},
      {"bad.json", "{nope", "json", "Invalid JSON file", 0.1},
      {"doc.md", "# Title #\n  ## Indented\n#\n## Usage\ntext # not\n", "markdown",
       "Markdown documentation with 3 sections: Title, ## Indented, Usage", 0.1},
      {"ci.yml", "a: 1\nb: 2", "text", "Text file with 2 lines, 9 characters", 0.0},
  };
  for (const auto& c : cases) {
    const FileAnalysis f = analyse(dir, c.rel, c.content);
    EXPECT_EQ(f.type, c.type) << c.rel;
    EXPECT_EQ(f.summary, c.summary) << c.rel;
    EXPECT_DOUBLE_EQ(f.complexity_score, c.complexity) << c.rel;
  }
}

TEST(TrainingOtherAnalysers, JsonSizeIsBytesAndLinesAreLinesRead) {
  TempDir dir;
  // The trailing "[" makes the JSON invalid. The size is 14 bytes, because é takes two bytes.
  const FileAnalysis f = analyse(dir, "u.json", "{\"k\": \"\xc3\xa9\"}\n[\n");
  EXPECT_EQ(f.summary, "Invalid JSON file");
  EXPECT_EQ(f.size, 14);  // bytes, not characters
  EXPECT_EQ(f.lines, 2);  // the final line break starts no further line
  // Text size counts characters, so "é\n" is 2; its line count, unlike JSON's, includes the empty
  // piece after the final break.
  const FileAnalysis t = analyse(dir, "u.txt", "\xc3\xa9\n");
  EXPECT_EQ(t.size, 2);  // characters
  EXPECT_EQ(t.lines, 2);
}

TEST(TrainingModules, ClassificationByPathComponents) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"setup.py", "setup.py"},
      {"brivet/brivet_core/cli.py", "core"},
      {"src/brivet/mini_rag/engine.py", "mini_rag"},
      {"brivet/training/x.py", "training"},
      {"brivet/apis/x.py", "apis"},
      {"brivet/other/x.py", "brivet"},
      {"scripts/deploy.py", "utilities"},
      {"tools/x.py", "utilities"},
      {"tests/test_a.py", "testing"},
      {"docs/conf.py", "documentation"},
      {"configs/x.py", "configuration"},
      {"pkg/sub/x.py", "pkg"},
  };
  // The first matching directory decides, "brivet_core" giving "core" even under "brivet". An
  // unrecognised subdirectory of "brivet" falls back to "brivet", other paths use their first
  // component ("pkg"), and a top-level file names itself.
  for (const auto& [path, name] : cases) EXPECT_EQ(CodebaseIndexer::_classify_module(path), name) << path;
}

TEST(TrainingModules, GroupingPathsSummariesAndEntryPointRanking) {
  const auto file = [](std::string path, std::string type, Strings imports, Strings functions, Strings classes,
                       Strings markers) {
    FileAnalysis f;
    f.path = std::move(path);
    f.type = std::move(type);
    f.imports = std::move(imports);
    f.functions = std::move(functions);
    f.classes = std::move(classes);
    f.entry_points = std::move(markers);
    return f;
  };
  const FileAnalysis top = file("app.py", "python", {"os"}, {"main"}, {}, {"function:main", "cli_entry_point"});
  const FileAnalysis core1 =
      file("brivet/brivet_core/a.py", "python", {"os", "json"}, {"f", "g"}, {}, {"gemma_integration"});
  const FileAnalysis core2 =
      file("brivet/brivet_core/sub/b.py", "python", {"json", "re"}, {"h"}, {"C"}, {"security_component"});
  const FileAnalysis rag = file("brivet/mini_rag/m.py", "python", {}, {}, {}, {"mini_rag_component"});
  const FileAnalysis yaml = file("conf.yaml", "yaml", {}, {}, {}, {});
  const std::vector<FileAnalysis> files = {top, core1, core2, rag, yaml};

  // The YAML file joins no module, so five files give three modules. The core path is its
  // shallowest directory, not "sub". Dependencies are merged in first-seen order, so "json" from
  // both files appears once, and 2 + 1 functions give 3.
  const auto modules = CodebaseIndexer::_group_by_modules(files);
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].name, "app.py");
  EXPECT_EQ(modules[0].path, "");
  EXPECT_EQ(modules[0].summary, "Module 'app.py' with 1 files, 1 functions, 0 classes");
  EXPECT_EQ(modules[1].name, "core");
  EXPECT_EQ(modules[1].path, "brivet/brivet_core");
  EXPECT_EQ(modules[1].dependencies, (Strings{"os", "json", "re"}));
  EXPECT_EQ(modules[1].entry_points, (Strings{"gemma_integration", "security_component"}));
  EXPECT_EQ(modules[1].summary, "Core module: 2 files, 3 functions - Main orchestration and CLI");
  EXPECT_EQ(modules[2].summary,
            "Mini RAG module: 1 files, 0 functions - Pattern-based intelligent routing system");

  // Ranking is by marker, not by file: the CLI marker first, then the mini_rag, gemma and security
  // markers, with the "function:" marker last, each prefixed by its file path.
  EXPECT_EQ(CodebaseIndexer::_detect_entry_points(files),
            (Strings{"app.py:cli_entry_point", "brivet/mini_rag/m.py:mini_rag_component",
                     "brivet/brivet_core/a.py:gemma_integration", "brivet/brivet_core/sub/b.py:security_component",
                     "app.py:function:main"}));
}

TEST(TrainingIndexer, IndexFileSummarySearchAndUpToDate) {
  TempDir dir;
  const fs::path root = dir / "proj";
  write_file(root / "app.py",
             "import mini_rag\ndef get_status():\n    pass\ndef budget_report():\n    pass\n"
             "def interceptor_hook():\n    pass\nclass Quarantine:\n    pass\n");
  write_file(root / "conf.yaml", "a: 1\n");
  write_file(root / "ci.yml", "a: 1\n");
  write_file(root / "pkg.json", "{\"a\": 1}");
  write_file(root / "README.md", "# Read me\n");
  CodebaseIndexer indexer(root.string(), settings_in(dir));
  const Json index = indexer.analyze_codebase();

  Strings keys;
  for (const auto& item : index.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"timestamp", "repo_path", "total_files", "modules", "entry_points", "architecture",
                           "summary", "files", "analysis_metadata"}));
  EXPECT_EQ(index["repo_path"], root.string());
  // "ci.yml" is text, so the config files are conf.yaml and pkg.json. app.py's nine
  // newline-terminated lines count as 10, and the four other files bring the total to 17.
  EXPECT_EQ(index["total_files"], 5);
  EXPECT_EQ(index["analysis_metadata"],
            (Json{{"python_files", 1}, {"config_files", 2}, {"doc_files", 1}, {"total_lines", 17},
                  {"total_functions", 3}, {"total_classes", 1}}));
  EXPECT_EQ(index["architecture"]["patterns"], (Json{"Interceptor Pattern - Request processing pipeline",
                                                     "Mini RAG Pattern - Pattern-based retrieval"}));
  EXPECT_EQ(index["modules"]["app.py"]["files"][0]["path"], "app.py");
  // The index written to index_output equals the one returned.
  EXPECT_EQ(read_json_file(indexer.index_output()), index);
  const std::string summary = index["summary"];
  EXPECT_TRUE(summary.starts_with("Brivet Codebase Analysis - Training Session:\n• Total files analyzed: 5\n"
                                  "• Python files: 1\n• Total functions: 3\n• Total classes: 1\n"
                                  "• Modules identified: 1 (app.py)\n\nSpecialized Components:\n"))
      << summary;
  EXPECT_NE(summary.find("• Entry points detected: 2\n\nArchitecture: "), std::string::npos) << summary;

  // Search is case-insensitive and matches substrings, so "GET" also finds "budGET_report".
  EXPECT_EQ(indexer.search_functions("GET"), (Strings{"app.py:get_status", "app.py:budget_report"}));
  EXPECT_EQ(indexer.get_module_dependencies("app.py"), (Strings{"mini_rag"}));
  // An unknown module gives an empty list rather than an error.
  EXPECT_TRUE(indexer.get_module_dependencies("nothing").empty());
  EXPECT_EQ((*indexer.get_file_summary("ci.yml"))["type"], "text");
  EXPECT_FALSE(indexer.get_file_summary("missing.py").has_value());
  EXPECT_EQ(indexer.get_training_insights()["security_considerations"], Json::array());

  // Nothing newer than the index: the stored index comes back unchanged.
  const double first = index["timestamp"];
  CodebaseIndexer again(root.string(), settings_in(dir));
  // A fresh indexer finds the stored index newer than every file and returns it with the old
  // timestamp; true forces a new analysis with a later one.
  EXPECT_EQ(again.analyze_codebase()["timestamp"].get<double>(), first);
  EXPECT_GT(again.analyze_codebase(true)["timestamp"].get<double>(), first);
}

TEST(TrainingFunctionIndex, Categories) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"_helper", std::nullopt},         {"main", "entry_points"},       {"activate_training", "entry_points"},
      {"get_x", "data_access"},          {"search_all", "data_access"},  {"setup_db", "construction"},
      {"build_index", "construction"},   {"handle_request", "processing"}, {"run_tests", "testing"},
      {"latest_value", "testing"},       {"load_Mini_RAG", "mini_rag"},  {"ask_gemma", "ai_integration"},
      {"write_audit", "security"},       {"format_line", "utility"},
  };
  // A leading underscore gives no category. "latest_value" lands in testing because "latest"
  // contains "test", and a name that matches nothing falls back to utility.
  for (const auto& [name, category] : cases) EXPECT_EQ(function_category(name), category) << name;
}

TEST(TrainingFunctionIndex, CategoryOrderAndLimitOf20) {
  Json functions = Json::array({"format_a", "main", "_private"});
  for (int i = 0; i < 25; ++i) functions.push_back("get_" + std::to_string(i));
  const Json index = {{"files", Json::array({Json{{"path", "m.py"}, {"functions", functions}}})}};
  const Json fi = build_function_index(index);
  Strings categories;
  for (const auto& item : fi.items()) categories.push_back(item.key());
  // Categories appear in order of first use: format_a, then main, then the get_ names; "_private"
  // is dropped.
  EXPECT_EQ(categories, (Strings{"utility", "entry_points", "data_access"}));
  ASSERT_EQ(fi["data_access"].size(), 20u);
  // Only the first 20 of the 25 get_ functions are kept, in input order.
  EXPECT_EQ(fi["data_access"][0], "m.py:get_0");
  EXPECT_EQ(fi["data_access"][19], "m.py:get_19");
}

TEST(TrainingModuleSummaries, TablesAndKeyFunctions) {
  Json files = Json::array();
  files.push_back(Json{{"functions", {"zeta", "get_a", "alpha", "zeta", "run"}}, {"complexity_score", 0.1}});
  files.push_back(Json{{"functions", {"get_a", "beta"}}, {"complexity_score", 0.2}});
  const Json index = {{"modules",
                       {{"core", {{"files", files}, {"dependencies", {"os", "re"}}, {"entry_points", Json::array({"cli_entry_point"})}}},
                        {"mini_rag", {{"files", Json::array()}}}}}};
  const Json s = SmartContextGenerator::_generate_module_summaries(index);
  const Json& core = s["core"];
  EXPECT_EQ(core["purpose"], "core module providing specialized functionality within Brivet's architecture");
  EXPECT_EQ(core["key_insights"], Json::array());
  EXPECT_EQ(core["query_patterns"], Json::array({"What does the core module do?"}));
  EXPECT_EQ(core["file_count"], 2);
  // 0.15 is the mean of the two files' scores, 0.1 and 0.2.
  EXPECT_DOUBLE_EQ(core["complexity"].get<double>(), 0.15);
  // Duplicates are merged: "zeta" listed twice and "get_a" in both files each appear once.
  EXPECT_EQ(core["key_functions"], (Json{"get_a", "run", "zeta", "alpha", "beta"}));
  EXPECT_EQ(core["dependencies"], (Json{"os", "re"}));
  EXPECT_EQ(core["entry_points"], Json::array({"cli_entry_point"}));
  // A module with no files gets complexity 0 and, being mini_rag, its four built-in insights; its
  // missing dependencies do not fail.
  EXPECT_EQ(s["mini_rag"]["complexity"], 0);
  EXPECT_EQ(s["mini_rag"]["key_insights"].size(), 4u);
  EXPECT_EQ(s["mini_rag"]["query_patterns"][0], "How does Mini RAG work?");
}

TEST(TrainingTokenSavings, ArithmeticTextFormAndReport) {
  // From 1000 tokens: 400 saved per query, 400 × 100 queries = 40000 a day, × 30 = 1,200,000 a
  // month, × 365 = 14,600,000 a year.
  const Json a = token_savings_estimate({1000, 0, 0, 0});
  EXPECT_EQ(a["context_tokens_available"], 1000);
  EXPECT_EQ(a["estimated_queries_per_day"], 100);
  EXPECT_EQ(a["tokens_saved_per_query"], 400);
  EXPECT_EQ(a["daily_token_savings"], 40000);
  EXPECT_EQ(a["monthly_token_savings"], 1200000);
  EXPECT_EQ(a["yearly_token_savings"], 14600000);
  // Halves go to the even neighbour.
  const Json halves = token_savings_estimate({2.5, 3.5, 0.25, 0});
  EXPECT_EQ(halves["breakdown"], (Json{{"overview_context", 2}, {"module_context", 4}, {"function_index", 0},
                                       {"architecture", 0}}));
  // 2.5 becomes 2, 3.5 becomes 4 and 0.25 becomes 0, for a total of 6.
  EXPECT_EQ(halves["context_tokens_available"], 6);

  // The text form follows Python literal style: single quotes, True, and double quotes around a
  // string that holds an apostrophe.
  EXPECT_EQ(mapping_text_form(Json{{"k", {"a", 1, true}}, {"n", Json::object()}, {"q", "it's"}}),
            "{'k': ['a', 1, True], 'n': {}, 'q': \"it's\"}");
  const SectionTokens t = measure_sections(Json{{"a", "bc"}}, Json::object(), Json::array(), Json::object());
  EXPECT_DOUBLE_EQ(t.overview, 11 / 4.0);  // {'a': 'bc'}
  // "{}" is 2 characters, and 2 / 4 = 0.5.
  EXPECT_DOUBLE_EQ(t.modules, 0.5);

  const std::string report = token_savings_report(a);
  EXPECT_TRUE(report.starts_with("Smart Context Token Savings Report for Brivet:\n"));
  for (const char* line : {"📊 Context Tokens Available: 1,000\n", "📈 Estimated Daily Queries: 100\n",
                           "💰 Tokens Saved Per Query: 400\n", "💵 Daily Savings: 40,000 tokens\n",
                           "💰 Monthly Savings: 1,200,000 tokens\n", "💎 Yearly Savings: 14,600,000 tokens\n",
                           "• Overview Context: 1,000 tokens\n",
                           "• Pattern Hit Rate: 70-90% of queries can use instant responses\n"}) {
    // Counts are printed with thousands separators.
    EXPECT_NE(report.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(report.find('$'), std::string::npos);
  EXPECT_TRUE(report.ends_with("• Progressive context levels based on query complexity"));
  // An empty estimate reads every count as 0 and keeps the fixed percentage lines.
  const std::string empty = token_savings_report(Json::object());
  EXPECT_NE(empty.find("📊 Context Tokens Available: 0\n"), std::string::npos);
  EXPECT_NE(empty.find("• Context Reduction: 40-60%\n"), std::string::npos);
}

TEST(TrainingSmartContext, EmptyIndexAndStoredFile) {
  TempDir dir;
  CodebaseIndexer indexer((dir / "proj").string(), settings_in(dir));
  SmartContextGenerator generator(indexer, settings_in(dir));
  // Before any generation the sections read as empty.
  EXPECT_EQ(generator.get_context_for_query("what"), "System: ");
  EXPECT_NE(generator.get_token_savings_report().find("💵 Daily Savings: 0 tokens"), std::string::npos);
  const Json c = generator.generate_smart_context();
  Strings keys;
  for (const auto& item : c.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"timestamp", "codebase_overview", "module_summaries", "function_index", "entry_points",
                           "architectural_patterns", "usage_patterns", "query_patterns", "token_optimization",
                           "token_analysis"}));
  EXPECT_EQ(c["codebase_overview"]["modules"], Json::array());
  EXPECT_EQ(c["codebase_overview"]["total_files"], 0);
  EXPECT_EQ(c["codebase_overview"]["entry_points"], 0);
  EXPECT_EQ(c["function_index"], Json::object());
  EXPECT_EQ(c["entry_points"]["total_entry_points"], 0);
  // The file written to output_path equals the returned context.
  EXPECT_EQ(read_json_file(generator.output_path()), c);

  // An index that was never analysed (timestamp 0) takes any stored file as current.
  Json stored = c;
  // 1.0 is later than the never-analysed index's timestamp 0, so the stored file, with its extra
  // marker, is returned as current; true forces regeneration.
  stored["timestamp"] = 1.0;
  stored["marker"] = "kept";
  write_json_file(generator.output_path(), stored);
  SmartContextGenerator again(indexer, settings_in(dir));
  EXPECT_EQ(again.generate_smart_context()["marker"], "kept");
  EXPECT_FALSE(again.generate_smart_context(true).contains("marker"));
}

TEST(TrainingSmartContext, QueryContexts) {
  TempDir dir;
  const fs::path root = dir / "proj";
  // A single file under brivet/mini_rag gives one module, mini_rag, with two functions.
  write_file(root / "brivet/mini_rag/engine.py", "def get_pattern():\n    pass\ndef main():\n    pass\n");
  CodebaseIndexer indexer(root.string(), settings_in(dir));
  indexer.analyze_codebase();
  SmartContextGenerator generator(indexer, settings_in(dir));
  generator.generate_smart_context();
  const std::string system =
      "System: Brivet is an AI-powered Code Manager that revolutionizes how AI agents handle code context and "
      "orchestration through intelligent pattern matching and decision routing.";
  const std::string module =
      "mini_rag: Core intelligence system providing instant responses through pattern matching and "
      "Gemma-powered decision routing";
  const std::string architecture =
      "Architecture: Brivet implements a sophisticated multi-layered AI architecture combining pattern matching, "
      "decision routing, and security controls.";
  // Module names match case-insensitively with a space or an underscore. "how" or "work" adds the
  // architecture line, "function" lists key functions alone, and an unmatched query gets the
  // general line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"What does the Mini Rag module do?", system + " | " + module},
      {"what and how does the mini_rag module work", system + " | " + module + " | " + architecture},
      {"list every function", "Key functions: brivet/mini_rag/engine.py:get_pattern, brivet/mini_rag/engine.py:main"},
      {"hello", "General Brivet architectural context available"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(generator.get_context_for_query(query), expected) << query;
  // Entry points are filtered by substring, the file's path included.
  EXPECT_EQ(generator.context_data["entry_points"]["mini_rag_components"],
            Json::array({"brivet/mini_rag/engine.py:function:main"}));
  EXPECT_EQ(generator.get_learning_insights()["security_patterns_to_learn"][1], "CTA whitelist enforcement");
}

}  // namespace
}  // namespace brivet::training

namespace brivet::training {
namespace {

// The brivet-analyze program end to end: exit statuses and its files.
TEST(TrainingCommand, AnalyzeContextReportAndUsage) {
  TempDir project;
  write_file(project / "pkg/app.py", "def main():\n    return 1\n\nif __name__ == '__main__':\n    main()\n");
  const fs::path program = fs::path(BRIVET_BINARY_DIR) / "brivet-analyze";
  // ChildProcess is destroyed after wait(), so no stop is sent, and output is read before its log
  // directory is removed.
  auto run = [&](std::vector<std::string> args) {
    testing::ChildProcess child(program, args, {}, project.path());
    const int status = child.wait();
    return std::make_pair(status, child.output());
  };
  // "." is resolved against the project directory, which is the child's working directory, so the
  // files land under its "data" directory.
  EXPECT_EQ(run({"analyze", "."}).first, 0);
  EXPECT_TRUE(fs::exists(project / "data/codebase_index.json"));
  EXPECT_EQ(run({"context", "."}).first, 0);
  EXPECT_TRUE(fs::exists(project / "data/smart_context_summaries.json"));
  const auto report = run({"report", "."});
  EXPECT_EQ(report.first, 0);
  EXPECT_NE(report.second.find("tokens"), std::string::npos) << report.second;
  EXPECT_EQ(run({"query", "where is main", "."}).first, 0);
  // An unknown command exits with 2 and a missing directory with 1.
  EXPECT_EQ(run({"no-such-command"}).first, 2);
  EXPECT_EQ(run({"analyze", "missing-dir"}).first, 1);
}

}  // namespace
}  // namespace brivet::training
