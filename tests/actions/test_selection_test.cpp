// How a test run is set up for a project: the Python environment found by
// looking at files only, and the words of a question that the code index
// knows as tests, test files or tested symbols.
#include <gtest/gtest.h>

#include <functional>

#include "brivet_core/actions/python_environment.h"
#include "brivet_core/actions/test_subjects.h"
#include "tests/test_support.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// An environment folder whose bin/python is a script (executable or not).
void make_environment(const fs::path& prefix, bool executable = true) {
  // bin/python is a sh script that exits 0; with executable false it is read/write only, the case
  // where find_python_environment must pass it over.
  write_file(prefix / "bin/python", "#!/bin/sh\nexit 0\n");
  fs::permissions(prefix / "bin/python", executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// outside holds "activated" for VIRTUAL_ENV and "elsewhere" as a symlink target, both apart from
// every project root.
TEST(PythonEnvironment, TheProjectsOwnEnvironmentComesFirst) {
  TempDir outside;
  make_environment(outside / "activated");
  make_environment(outside / "elsewhere");
  const fs::path poetry_envs = outside / "poetry-envs";
  // Poetry environments are looked up under poetry_envs, which is removed before each case, so one
  // case's environments never reach another.
  ScopedEnv poetry("POETRY_VIRTUALENVS_PATH", poetry_envs.string());
  ScopedEnv no_active("VIRTUAL_ENV", std::nullopt);

  // setup shapes the fresh root; origin is the expected source label, and python, when not empty,
  // is the expected interpreter path relative to the root.
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> setup;
    std::string origin;  // expected
    std::string python;  // expected, relative to the root ("" : not checked)
  };
  // The name line ends in a TOML comment, which must not become part of the name that
  // poetry_environment_base is given.
  const std::string poetry_project = "[tool.poetry]\nname = \"Demo_App\"  # the package\nversion = \"1.0\"\n";
  // Order in the project: .venv, then venv, then env, each only when bin/python is executable and
  // the folder does not lead out of the project; the project's own comes before VIRTUAL_ENV. For
  // Poetry, environments with this path's base are chosen first; a single environment of the name
  // is taken even with another hash, two are ambiguous and give PATH, and a pyproject without
  // Poetry gives PATH.
  const Case cases[] = {
      {"nothing: PATH", [](const fs::path&) {}, "PATH", ""},
      {".venv before venv", [](const fs::path& r) { make_environment(r / ".venv"); make_environment(r / "venv"); },
       ".venv", ".venv/bin/python"},
      {"venv", [](const fs::path& r) { make_environment(r / "venv"); }, "venv", "venv/bin/python"},
      {"env", [](const fs::path& r) { make_environment(r / "env"); }, "env", "env/bin/python"},
      {"a python that cannot run is passed over",
       [](const fs::path& r) { make_environment(r / ".venv", false); make_environment(r / "env"); }, "env",
       "env/bin/python"},
      {"a .venv that leads out of the project is not the project's",
       [&](const fs::path& r) { fs::create_directory_symlink(outside / "elsewhere", r / ".venv"); }, "PATH", ""},
      {"an activated environment",
       [&](const fs::path&) { ::setenv("VIRTUAL_ENV", (outside / "activated").c_str(), 1); }, "VIRTUAL_ENV", ""},
      {"the project's own before the activated one",
       [&](const fs::path& r) {
         ::setenv("VIRTUAL_ENV", (outside / "activated").c_str(), 1);
         make_environment(r / ".venv");
       },
       ".venv", ".venv/bin/python"},
      {"Poetry's environment for this project, newest Python",
       [&](const fs::path& r) {
         write_file(r / "pyproject.toml", poetry_project);
         const std::string base = poetry_environment_base("Demo_App", r);
         make_environment(poetry_envs / (base + "-py3.9"));
         make_environment(poetry_envs / (base + "-py3.12"));
         make_environment(poetry_envs / "demo-app-AAAAAAAA-py3.11");  // another project of the same name
       },
       "poetry", ""},
      {"the only Poetry environment of the name (a project moved)",
       [&](const fs::path& r) {
         write_file(r / "pyproject.toml", poetry_project);
         make_environment(poetry_envs / "demo-app-AAAAAAAA-py3.11");
       },
       "poetry", ""},
      {"two Poetry environments of the name, none for this path",
       [&](const fs::path& r) {
         write_file(r / "pyproject.toml", poetry_project);
         make_environment(poetry_envs / "demo-app-AAAAAAAA-py3.11");
         make_environment(poetry_envs / "demo-app-BBBBBBBB-py3.11");
       },
       "PATH", ""},
      {"no Poetry project",
       [&](const fs::path& r) {
         write_file(r / "pyproject.toml", "[project]\nname = \"demo-app\"\n");
         make_environment(poetry_envs / "demo-app-AAAAAAAA-py3.11");
       },
       "PATH", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // VIRTUAL_ENV is cleared each time because the activated cases set it with setenv and the next
    // case must not inherit it.
    fs::remove_all(poetry_envs);
    ::unsetenv("VIRTUAL_ENV");
    c.setup(root.path());
    const PythonEnvironment found = find_python_environment(root.path());
    EXPECT_EQ(found.origin, c.origin);
    if (!c.python.empty()) {
      EXPECT_EQ(found.python, (root / c.python).string());
    }
    // A PATH result has no prefix and names a bare command; any other origin has a prefix, with
    // python at prefix/bin/python, which is how the VIRTUAL_ENV and Poetry cases are checked.
    if (c.origin == "PATH") {
      EXPECT_TRUE(found.python == "python" || found.python == "python3") << found.python;
      EXPECT_FALSE(found.prefix);
    } else {
      ASSERT_TRUE(found.prefix);
      EXPECT_EQ(found.python, (*found.prefix / "bin/python").string());
    }
    // 3.12 must win over 3.9 as a version: compared as strings, "py3.12" sorts before "py3.9". The
    // 3.11 environment of another hash is passed over because this path has its own.
    if (std::string(c.name).starts_with("Poetry's")) {
      EXPECT_EQ(found.prefix->filename().string(), poetry_environment_base("Demo_App", root.path()) + "-py3.12");
    }
    if (c.origin == "VIRTUAL_ENV") {
      EXPECT_EQ(*found.prefix, outside / "activated");
    }
  }
}

TEST(PythonEnvironment, PoetryProjectNamesAndEnvironmentFolders) {
  struct NameCase {
    const char* pyproject;
    std::optional<std::string> name;
  };
  // A [tool.poetry] name beats a [project] name; a [project] name counts when the file has any
  // [tool.poetry] section or a Poetry build backend; a name key inside [tool.poetry.dependencies]
  // is not the project's name.
  const NameCase names[] = {
      {"[tool.poetry]\nname = \"flask-app\"\n", "flask-app"},
      {"[project]\nname = 'newer'\n[tool.poetry]\npackage-mode = false\n", "newer"},
      {"[project]\nname = \"p\"\n[tool.poetry]\nname = \"q\"\n", "q"},
      {"[build-system]\nbuild-backend = \"poetry.core.masonry.api\"\n[project]\nname = \"built\"\n", "built"},
      {"[project]\nname = \"plain\"\n", std::nullopt},  // not a Poetry project
      {"[tool.poetry.dependencies]\nname = \"not-the-name\"\n", std::nullopt},
  };
  for (const auto& c : names) EXPECT_EQ(poetry_project_name(c.pyproject), c.name) << c.pyproject;
  // As Poetry names them: the canonical name, then the first 8 characters
  // of the URL-safe Base64 SHA-256 of the project's path.
  EXPECT_EQ(poetry_environment_base("My_Project.Name", "/nonexistent/demo"), "my-project-name-CG2borzv");
  // The suffix depends on the path alone: "demo" and "a b" at the same path share the same eight
  // characters. In the name, "_" and "." become "-" and letters are lowered, while a space becomes
  // "_".
  EXPECT_EQ(poetry_environment_base("demo", "/nonexistent/p1"), "demo-W_4TjMbN");
  EXPECT_EQ(poetry_environment_base("a b", "/nonexistent/p1"), "a_b-W_4TjMbN");
}

// Builds an index entry with the path, the filename taken from its last component, and symbols
// holding only a name.
std::shared_ptr<const FileRecord> record(const std::string& path, std::vector<std::string> symbols) {
  auto r = std::make_shared<FileRecord>();
  r->relative_path = path;
  r->filename = fs::path(path).filename().string();
  for (auto& name : symbols) {
    scanners::SymbolInfo s;
    s.name = std::move(name);
    r->symbols.push_back(std::move(s));
  }
  return r;
}

TEST(TestSubjects, WordsThatNameATestATestFileOrASymbol) {
  const FileRecords records = {
      record("tests/test_blueprints.py", {"test_register", "TestLoginRequired", "TestLoginRequired.test_redirect"}),
      record("src/app.py", {"url_for", "Flask", "helper"}),
      record("pkg/handler_test.go", {"TestHTTPServer"}),
      record("web/cart.spec.ts", {}),
      record("docs/guide.md", {"Deploying"}),
  };
  // Matching ignores case. A word matches a whole part of a test file's name (test_blueprints.py,
  // handler_test.go, cart.spec.ts), a symbol name, or the parts of a test's name split at
  // underscores and capitals (TestLoginRequired gives login and required, and login_required
  // matches as well). "log" is a whole part of no name. Symbols of any file count (url_for,
  // flask), but not the name of a file that is no test file (app) or the symbol of docs/guide.md.
  const std::pair<const char*, bool> cases[] = {
      {"blueprints", true},     // the test file test_blueprints.py
      {"Blueprints", true},     // case does not matter
      {"url_for", true},        // a symbol, the thing tested
      {"flask", true},
      {"register", true},       // part of the test test_register
      {"login", true},          // part of TestLoginRequired
      {"login_required", true},
      {"redirect", true},       // a method of a test class
      {"server", true},         // TestHTTPServer
      {"http", true},
      {"handler", true},        // the test file handler_test.go
      {"cart", true},           // cart.spec.ts
      {"log", false},           // part of no name
      {"do", false},
      {"please", false},
      {"app", false},           // src/app.py is no test file, and no symbol is named app
      {"deploying", false},     // a heading of documentation
      {"", false},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(names_test_subject(records, word), expected) << word;
  // With no records, no word names anything.
  EXPECT_FALSE(names_test_subject({}, "blueprints"));
}

}  // namespace
}  // namespace brivet
