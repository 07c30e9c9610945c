// Answers from the index alone: outline, lines, symbol bodies, references and
// search, each within its token budget; questions dispatched by intent.
#include <gtest/gtest.h>

#include "brivet_core/search/code_answers.h"
#include "tests/test_support.h"

namespace brivet::search {
namespace {
using testing::TempDir;
using testing::write_file;

// Builds a SymbolInfo with an inclusive line span counted from 1. The docstring stays empty unless
// one is given; here only url_for gets one.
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

// Writes two Python files under a temporary root and builds their records by hand. The spans and
// line counts must agree with the numbered lines of the text, because the expected answers quote
// those lines.
struct Fixture {
  TempDir root;
  FileRecords records;
  // The CodeBase points at this fixture's records, so it is only valid while the Fixture lives.
  CodeBase code() const { return {&records, root.path()}; }
  Fixture() {
    const std::string app =
        "class Flask:\n"                                   // 1
        "    def url_for(self, endpoint):\n"               // 2
        "        \"\"\"Build a URL for the endpoint.\"\"\"\n"  // 3
        "        return '/' + endpoint\n"                  // 4
        "\n"                                               // 5
        "def make_app():\n"                                // 6
        "    app = Flask()\n"                              // 7
        "    return app.url_for('index')\n";               // 8
    write_file(root / "src/app.py", app);
    write_file(root / "shutil.py", "def copytree(src, dst):\n    return dst\n");
    FileRecord r;
    r.relative_path = "src/app.py";
    r.filename = "app.py";
    r.language = "python";
    r.line_count = 8;
    // url_for's span, 2-4, lies inside Flask's span, 1-4. The outline is expected to render it as
    // an indented "method Flask.url_for", though its type here is function.
    r.symbols = {symbol("Flask", "class", 1, 4), symbol("url_for", "function", 2, 4, "Build a URL for the endpoint."),
                 symbol("make_app", "function", 6, 8)};
    records.push_back(std::make_shared<const FileRecord>(r));
    FileRecord s;
    s.relative_path = "shutil.py";
    s.filename = "shutil.py";
    s.language = "python";
    s.line_count = 2;
    s.symbols = {symbol("copytree", "function", 1, 2)};
    records.push_back(std::make_shared<const FileRecord>(s));
  }
};

TEST(CodeAnswers, OutlineLinesAndBodies) {
  Fixture f;
  // A budget of 0 is expected to give the whole outline, header included.
  const CodeAnswer outline = outline_answer(f.code(), "app.py", 0);
  EXPECT_EQ(outline.text,
            "src/app.py (python, 8 lines, 3 symbols):\n1-4 class Flask\n    2-4 method Flask.url_for\n"
            "6-8 function make_app");

  const CodeAnswer lines = read_lines_answer(f.code(), "src/app.py", 6, 7, 0);
  EXPECT_EQ(lines.text, "src/app.py:6-7:\n    6  def make_app():\n    7      app = Flask()");
  // A path leading out of the root gives no answer, and so does a range past the end of the 8-line
  // file.
  EXPECT_FALSE(read_lines_answer(f.code(), "../etc/passwd", 1, 2, 0).found());
  EXPECT_FALSE(read_lines_answer(f.code(), "src/app.py", 50, 60, 0).found());

  // Dotted names: a method of a class, a function of a module.
  EXPECT_EQ(symbol_body_answer(f.code(), "Flask.url_for", 0).line_start, 2);
  EXPECT_EQ(symbol_body_answer(f.code(), "Flask.url_for", 0).line_end, 4);
  EXPECT_EQ(symbol_body_answer(f.code(), "shutil.copytree", 0).path, "shutil.py");
  // The qualifier must match: no class or module named Other holds url_for.
  EXPECT_FALSE(symbol_body_answer(f.code(), "Other.url_for", 0).found());
}

TEST(CodeAnswers, BudgetsCutAtWholeEntries) {
  Fixture f;
  // 10 tokens = 40 characters: the header and the first line only.
  const CodeAnswer lines = read_lines_answer(f.code(), "src/app.py", 1, 8, 10);
  EXPECT_EQ(lines.line_end, 1);
  EXPECT_EQ(lines.omitted, 7u);
  EXPECT_NE(lines.text.find("… 7 more lines"), std::string::npos) << lines.text;
  // The 100 extra characters leave room for the header and the omission notice beyond the
  // 40-character budget.
  EXPECT_LE(read_lines_answer(f.code(), "src/app.py", 1, 8, 10).text.size(), 40u + 100u);
}

TEST(CodeAnswers, QuestionsByIntent) {
  Fixture f;
  const struct {
    const char* question;
    const char* kind;
    const char* contains;
  } cases[] = {
      {"who calls url_for", "references", "src/app.py:8: return app.url_for('index')"},
      {"show lines 6-7 of src/app.py", "code", "app = Flask()"},
      {"outline of app.py", "outline", "method Flask.url_for"},
      {"the body of Flask.url_for", "code", "Build a URL"},
      {"how are urls built for an endpoint", "search", "Flask.url_for (method) — Build a URL for the endpoint."},
  };
  for (const auto& c : cases) {
    // Each question is dispatched by its intent, and kind names which form of answer came back, as
    // listed in the table.
    const auto a = answer_question(f.code(), c.question, 0);
    ASSERT_TRUE(a) << c.question;
    EXPECT_EQ(a->kind, c.kind) << c.question;
    EXPECT_NE(a->text.find(c.contains), std::string::npos) << c.question << "\n" << a->text;
  }
  EXPECT_FALSE(answer_question(f.code(), "where is url_for defined", 0));  // the symbol lookup's
  // A question that names nothing in the index gets no answer at all.
  EXPECT_FALSE(answer_question(f.code(), "how is the weather on mars", 0));
}

}  // namespace
}  // namespace brivet::search
