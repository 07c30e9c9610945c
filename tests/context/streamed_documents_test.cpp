// The index file and the summaries file are streamed from the build's
// records; their bytes must be those of the whole-document writers.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "brivet_core/context/smart_context_generator.h"
#include "brivet_core/index/built_index.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_document_io.h"
#include "brivet_core/index/index_refresh.h"
#include "tests/test_support.h"
#include "util/json_stream_writer.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Several languages, a header scanned as C and C++, a name defined in
// several files, a method, non-ASCII text and a file without symbols.
void write_fixture(const fs::path& root) {
  // app.py has a module docstring, a class whose docstring holds non-ASCII characters, a method
  // and a main function.
  write_file(root / "app.py",
             "\"\"\"Entry point.\"\"\"\nimport json\n\n\nclass Server:\n    \"\"\"Serves — café ☕.\"\"\"\n\n"
             "    def run(self, port):\n        if port:\n            return port\n\n\ndef main():\n"
             "    Server().run(8000)\n");
  // This file defines main again, so the name is defined in two files.
  write_file(root / "tests/test_app.py", "def main():\n    pass\n\n\ndef test_run():\n    assert True\n");
  write_file(root / "web/ui.ts", "export function render(el: string): void {}\nexport class Widget {}\n");
  write_file(root / "srv/main.go", "package main\n\nfunc main() {}\n\ntype Config struct{}\n");
  write_file(root / "include/api.h", "int api_call(int x);\nstruct api_state { int n; };\n");
  write_file(root / "README.md", "# Demo\n\n## Usage\n\nRun it.\n");
  write_file(root / "config.json", "{\"name\": \"demo\"}\n");
  // empty.py holds no symbols.
  write_file(root / "empty.py", "\n");
}

// The text without its first member (the timestamp, set at each write).
std::string after_timestamp(const std::string& text) { return text.substr(text.find(",\n")); }

TEST(StreamedDocuments, IndexAndSummariesHaveTheBytesOfTheWholeDocumentWriters) {
  TempDir dir;
  write_fixture(dir.path());
  CodebaseIndexer indexer(dir.path());
  IndexRefresher refresher(dir.path());
  // The refresh writes the index file and sets built_index, which the rest of the test reads.
  refresher.refresh(indexer, true, /*fill_indexer=*/false);
  ASSERT_TRUE(indexer.built_index);
  const BuiltIndex& index = *indexer.built_index;
  ASSERT_GE(index.files.size(), 8u);
  ASSERT_GT(index.symbol_map().names.size(), 5u);

  const Json document = to_document(index);
  // The streamed index file must match, byte for byte, both the index-document serialiser and the
  // generic dump of the same document.
  EXPECT_EQ(read_file(indexer.index_file), dump_index_document(document));
  EXPECT_EQ(read_file(indexer.index_file), dump_json(document));

  // Read back: the same index, from the written layout and from any other.
  EXPECT_EQ(to_document(read_index_file(indexer.index_file)), document);
  // dump_json_line gives a compact layout that differs from the written one; the reader must
  // accept it too.
  write_file(dir / "compact.json", dump_json_line(document));
  EXPECT_EQ(to_document(read_index_file(dir / "compact.json")), document);

  // One generator writes summaries from the BuiltIndex records, the other from the JSON document,
  // into separate files under the same root.
  SmartContextGenerator streamed(dir.path(), "streamed.json");
  streamed.write_summaries(index);
  SmartContextGenerator whole(dir.path(), "whole.json");
  whole.generate_summaries(document, true);
  const std::string streamed_text = read_file(dir / "streamed.json");
  // The two files are compared from the first ",\n" on, because each write sets its own timestamp.
  EXPECT_EQ(after_timestamp(streamed_text), after_timestamp(read_file(dir / "whole.json")));
  // Symbol summaries are keyed as path:name.
  EXPECT_NE(streamed_text.find("\"app.py:Server\""), std::string::npos);
}

TEST(StreamedDocuments, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "doc.json";
  write_file(path, "old");
  // The writer gets a member and a 10000-item array whose renderer throws at item 9000, so
  // commit() is never reached.
  EXPECT_THROW(
      {
        JsonDocumentWriter out(path);
        out.member("a", 1);
        out.array_member("items", 10000, [](std::size_t i, std::string& text) {
          if (i == 9000) throw std::runtime_error("render failed");
          text = std::to_string(i);
        });
        out.commit();
      },
      std::runtime_error);
  // The target keeps its old content, and the directory holds only doc.json, so the writer's
  // temporary file was removed when the exception unwound it.
  EXPECT_EQ(read_file(path), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Records across the reader's blocks (several MiB), and cut short anywhere.
TEST(StreamedDocuments, ABigIndexFileReadsBackWhole) {
  TempDir dir;
  FileRecords records;
  // 6000 files × 4 symbols gives 24000 symbols.
  for (int f = 0; f < 6000; ++f) {
    FileRecord r;
    r.filename = "m" + std::to_string(f) + ".py";
    r.relative_path = "pkg/" + r.filename;
    r.language = "python";
    for (int s = 0; s < 4; ++s) {
      scanners::SymbolInfo symbol;
      symbol.name = "f" + std::to_string(s);
      symbol.type = "function";
      symbol.line_start = s + 1;
      symbol.line_end = s + 2;
      // Each docstring ends with text shaped like the writer's own closing lines, so the reader
      // must treat it as string content, not as structure.
      symbol.docstring = std::string(200, 'd') + "\n    }\n  ]";
      symbol.args = std::vector<std::string>{"x"};
      r.symbols.push_back(symbol);
    }
    r.summary = "Python module: m";
    records.push_back(std::make_shared<const FileRecord>(std::move(r)));
  }
  const BuiltIndex index("/repo", Json::object(), records);
  const fs::path path = dir / "index.json";
  write_index_file(path, index);
  // 16u << 20 is 16 MiB; the file must be larger than that.
  ASSERT_GT(fs::file_size(path), 16u << 20);
  const BuiltIndex again = read_index_file(path);
  ASSERT_EQ(again.files.size(), records.size());
  // The records are compared one by one; the message gives the index of the first mismatch.
  for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(*again.files[i], *records[i]) << i;
  EXPECT_EQ(again.total_symbols, index.total_symbols);

  const std::string text = read_file(path);
  // The file is cut a third of the way in, at the first "\n  ]" (which lies inside a docstring),
  // and three bytes short of the end; every truncated file must throw.
  for (const std::size_t cut : {text.size() / 3, text.find("\n  ]"), text.size() - 3}) {
    write_file(path, text.substr(0, cut));
    EXPECT_THROW(read_index_file(path), std::runtime_error) << cut;
  }
}

TEST(StreamedDocuments, ABadIndexFileIsAnErrorNotACrash) {
  TempDir dir;
  const fs::path path = dir / "index.json";
  // Empty text, an unclosed array, a top-level array, metadata alone, and a record whose filename
  // is a number must each throw runtime_error.
  for (const char* text : {"", "{\"files\": [", "[1, 2]", "{\"metadata\": {\"index_version\": \"1.0\"}}",
                           "{\"timestamp\": 1, \"repo_path\": \"/x\", \"files\": [{\"filename\": 3}], "
                           "\"metadata\": {\"index_version\": \"3.0-true-multi-language\"}}"}) {
    write_file(path, text);
    EXPECT_THROW(read_index_file(path), std::runtime_error) << text;
  }

  // Nested 100,000 deep inside a record, in the written and the compact layout.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  FileRecord r;
  r.filename = "m.py";
  r.relative_path = "m.py";
  r.language = "python";
  r.summary = "DEEP";
  write_index_file(path, BuiltIndex("/repo", Json::object(), {std::make_shared<const FileRecord>(r)}));
  std::string written = read_file(path);
  ASSERT_NE(written.find("\"DEEP\""), std::string::npos);
  // The 6 replaced characters are "DEEP" with its quotes, so the nesting sits exactly where the
  // summary string was.
  written.replace(written.find("\"DEEP\""), 6, deep);
  for (const std::string& text : {written, "{\"files\": [{\"filename\": " + deep + "}]}"}) {
    write_file(path, text);
    try {
      read_index_file(path);
      ADD_FAILURE() << "a deep index file was read";
    } catch (const std::runtime_error& e) {
      // The message must name the nesting limit and the file's path.
      EXPECT_NE(std::string(e.what()).find("nested deeper than"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace brivet
