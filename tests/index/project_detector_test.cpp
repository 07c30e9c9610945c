// Project detection: the marker parsers, the dominant-language choice between
// several markers, monorepo handling with npm workspaces, generic detection by
// file counts, and the profile's index form.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brivet_core/index/project_detector.h"
#include "tests/test_support.h"
#include "util/json_io.h"
#include "util/log.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;
using OptText = std::optional<std::string>;

// Detects `root` and returns the profile and what was logged.
struct Detection {
  ProjectProfile profile;
  std::string log;
};
// Builds a fresh detector for every call, so a test that rewrites a marker and detects again (as
// the Cargo and pom tests do) sees only the new content.
Detection detect(const fs::path& root) {
  log::configure();  // info lines are written once the log is configured
  // Capture starts before the detector is constructed, so lines written during construction as
  // well as during detect() end up in the returned log.
  log::begin_capture();
  UniversalProjectDetector detector(root);
  ProjectProfile profile = detector.detect();
  // end_capture() runs only after detect() has returned, so the text holds every line of this one
  // detection; the profile is moved into the result.
  return {std::move(profile), log::end_capture()};
}

// Writes an empty file at each path relative to root; in the tests that use it only the names and
// locations of files matter, never their content.
void touch_all(const fs::path& root, const Strings& rels) {
  for (const auto& rel : rels) write_file(root / rel, "");
}

// ---- Node.js ----

TEST(ProjectDetector, PackageJsonGivesTheNodeProfile) {
  TempDir dir;
  // lodash appears in both dependency objects; the expected list holds it once, with runtime
  // dependencies first and devDependencies after.
  write_file(dir / "package.json", R"({
    "name": "shop", "version": "2.1.0", "main": "server.js",
    "dependencies": {"express": "^4", "lodash": "^4"},
    "devDependencies": {"lodash": "^4", "mocha": "^10"}
  })");
  // The expected entry_points start with the "main" value server.js, followed by the other two
  // conventional entry files that exist in the tree.
  touch_all(dir.path(), {"server.js", "app.js", "src/main.js"});
  const auto [p, logged] = detect(dir.path());
  EXPECT_EQ(p.name, "shop");
  EXPECT_EQ(p.language, "javascript");
  EXPECT_EQ(p.version, OptText("2.1.0"));
  // Express comes from "dependencies" and Mocha from "devDependencies", so both objects are
  // searched.
  EXPECT_EQ(p.framework, OptText("Express"));
  EXPECT_EQ(p.test_framework, OptText("Mocha"));
  EXPECT_EQ(p.dependencies, (Strings{"express", "lodash", "mocha"}));
  EXPECT_EQ(p.entry_points, (Strings{"server.js", "app.js", "src/main.js"}));
  // None of these directories exist in the tree, so test_dirs is a fixed list for Node projects,
  // not the result of a scan.
  EXPECT_EQ(p.test_dirs, (Strings{"test", "tests", "__tests__", "spec"}));
  // ScanPatterns compares as an ordered list of key and value-list pairs, so both the key order
  // and the extension order are part of the expectation.
  EXPECT_EQ(p.scan_patterns, (ScanPatterns{{"extensions", {".js", ".jsx", ".ts", ".tsx", ".mjs"}},
                                           {"exclude", {"node_modules", "dist", "build", ".next", "coverage"}}}));
  EXPECT_FALSE(p.is_monorepo);
  EXPECT_NE(logged.find("Detecting project type in: " + dir.path().string()), std::string::npos) << logged;
  EXPECT_NE(logged.find("Detected javascript project: shop"), std::string::npos) << logged;
}

TEST(ProjectDetector, PackageJsonDefaultsAndDependencyLimit) {
  TempDir dir;
  // A named subdirectory is used as the root so the fallback name is a known value, my-app, rather
  // than the temporary directory's generated name.
  const fs::path root = dir / "my-app";
  std::string deps;
  // Builds "d0": "1","d1": "1" and so on; the i ? "," : "" prefix puts a comma before every entry
  // except the first, keeping the JSON valid.
  for (int i = 0; i < 25; ++i) deps += std::string(i ? "," : "") + "\"d" + std::to_string(i) + "\": \"1\"";
  write_file(root / "package.json", "{\"main\": \"\", \"dependencies\": {" + deps + "}}");
  // With no "name" the directory name is used, a missing "version" becomes "0.0.0", and an empty
  // "main" yields no entry point; 25 dependencies are cut to the first 20 in file order, so the
  // last kept is d19.
  const auto p = detect(root).profile;
  EXPECT_EQ(p.name, "my-app");
  EXPECT_EQ(p.version, OptText("0.0.0"));
  EXPECT_EQ(p.framework, std::nullopt);
  EXPECT_EQ(p.test_framework, std::nullopt);
  EXPECT_TRUE(p.entry_points.empty());
  ASSERT_EQ(p.dependencies.size(), 20u);
  EXPECT_EQ(p.dependencies.back(), "d19");
}

TEST(ProjectDetector, PackageJsonFrameworkLanguageAndTestRules) {
  struct Case {
    const char* deps;      // "dependencies" object
    const char* dev_deps;  // "devDependencies" object
    OptText framework;
    const char* language;
    OptText test_framework;
  };
  // Rules shown by the table: react beats next, express beats next, vue beats @angular/core;
  // typescript in devDependencies switches the language to typescript; jest beats mocha; svelte,
  // listed only in devDependencies here, gives no framework.
  const Case cases[] = {
      {R"({"react": "1", "next": "1"})", "{}", "React", "javascript", std::nullopt},
      {R"({"next": "1"})", "{}", "Next.js", "javascript", std::nullopt},
      {R"({"next": "1", "express": "1"})", "{}", "Express", "javascript", std::nullopt},
      {R"({"vue": "1", "@angular/core": "1"})", "{}", "Vue.js", "javascript", std::nullopt},
      {R"({"@angular/core": "1"})", R"({"typescript": "5", "vitest": "1"})", "Angular", "typescript", "Vitest"},
      {R"({"react": "1"})", R"({"typescript": "5", "jest": "1", "mocha": "1"})", "React", "typescript", "Jest"},
      {"{}", R"({"svelte": "1"})", std::nullopt, "javascript", std::nullopt},
  };
  // Each case gets its own TempDir, so no marker from an earlier case can affect a later one.
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "package.json",
               std::string("{\"dependencies\": ") + c.deps + ", \"devDependencies\": " + c.dev_deps + "}");
    const auto p = detect(dir.path()).profile;
    SCOPED_TRACE(std::string(c.deps) + " " + c.dev_deps);
    EXPECT_EQ(p.framework, c.framework);
    EXPECT_EQ(p.language, c.language);
    EXPECT_EQ(p.test_framework, c.test_framework);
  }
}

TEST(ProjectDetector, BrokenPackageJsonFallsBackToGenericDetection) {
  // A truncated document, "dependencies" given as an array, and a top-level array are all treated
  // as parse failures rather than as partial profiles.
  for (const char* content : {"{\"name\": \"x\",", R"({"dependencies": ["react"]})", "[1, 2]"}) {
    TempDir dir;
    write_file(dir / "package.json", content);
    // Two .py files against one .js make the generic file count pick python once package.json has
    // been rejected.
    touch_all(dir.path(), {"a.py", "b.py", "c.js"});
    const auto [p, logged] = detect(dir.path());
    SCOPED_TRACE(content);
    EXPECT_EQ(p.language, "python");
    EXPECT_EQ(p.name, dir.path().filename().string());
    EXPECT_EQ(p.version, std::nullopt);
    // The failure is logged at ERROR level with the "Failed to parse package.json: " prefix, and
    // detection then continues in the generic path instead of stopping.
    EXPECT_NE(logged.find("ERROR - Failed to parse package.json: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("Using generic detection - no specific project marker found"), std::string::npos);
    EXPECT_NE(logged.find("Detected python project: "), std::string::npos) << logged;
  }
}

// ---- Python ----

TEST(ProjectDetector, RequirementsTxtGivesThePythonProfile) {
  TempDir dir;
  // Version specifiers ==, >= and <= are cut off, including a trailing range like ",<3"; blank and
  // whitespace-only lines and lines starting with # are skipped, and surrounding spaces are
  // trimmed.
  write_file(dir / "requirements.txt",
             "Django==4.2\n"
             "# a comment\n"
             "\n"
             "   \n"
             "requests>=2.0,<3\n"
             "numpy<=1.26\n"
             "  pytest  \n"
             "uvicorn[standard]~=0.2\n"
             "rich  # pretty output\n"
             " # indented comment\n");
  touch_all(dir.path(), {"manage.py", "app.py", "run.py"});
  const auto [p, logged] = detect(dir.path());
  EXPECT_EQ(p.name, dir.path().filename().string());
  EXPECT_EQ(p.language, "python");
  EXPECT_EQ(p.version, std::nullopt);
  // The last three entries show what is kept whole: a ~= specifier with bracketed extras, an
  // inline comment, and a line whose # follows leading spaces, which is kept but trimmed to "#
  // indented comment".
  EXPECT_EQ(p.dependencies, (Strings{"Django", "requests", "numpy", "pytest", "uvicorn[standard]~=0.2",
                                     "rich  # pretty output", "# indented comment"}));
  EXPECT_EQ(p.framework, OptText("Django"));
  EXPECT_EQ(p.test_framework, OptText("pytest"));
  // The files were created as manage.py, app.py, run.py, but the entry points come back in
  // alphabetical order.
  EXPECT_EQ(p.entry_points, (Strings{"app.py", "manage.py", "run.py"}));
  EXPECT_EQ(p.test_dirs, (Strings{"tests", "test"}));
  EXPECT_EQ(p.scan_patterns, (ScanPatterns{{"extensions", {".py"}},
                                           {"exclude", {"__pycache__", "venv", "env", ".venv", ".pytest_cache"}}}));
  EXPECT_NE(logged.find("Detected python project: " + p.name), std::string::npos) << logged;
}

TEST(ProjectDetector, RequirementsFrameworkRules) {
  struct Case {
    const char* requirements;
    OptText framework;
    OptText test_framework;
  };
  // FLASK in capitals still gives Flask and wins over fastapi listed after it; fastapi>=0.1 is
  // stripped to fastapi; flask-cors and flask[async] are not the package name flask, so they give
  // no framework.
  const Case cases[] = {
      {"FLASK\nfastapi\nunittest\n", "Flask", "unittest"},
      {"fastapi>=0.1\n", "FastAPI", std::nullopt},
      {"flask-cors\nflask[async]\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "requirements.txt", c.requirements);
    const auto p = detect(dir.path()).profile;
    SCOPED_TRACE(c.requirements);
    EXPECT_EQ(p.framework, c.framework);
    EXPECT_EQ(p.test_framework, c.test_framework);
  }
}

// ---- Go ----

TEST(ProjectDetector, GoModGivesTheGoProfile) {
  TempDir dir;
  // Only the first parenthesised require block feeds the dependencies: the single-line require and
  // the later block with echo are absent from the expected list; comment and blank lines are
  // skipped and "// indirect" and versions are dropped.
  write_file(dir / "go.mod",
             "module github.com/acme/payments\n\n"
             "go 1.21\n\n"
             "require github.com/single/line v1.0.0\n\n"
             "require (\n"
             "\tgithub.com/gin-gonic/gin v1.9.1\n"
             "\t// a comment line\n"
             "\n"
             "\tgolang.org/x/text v0.14.0 // indirect\n"
             ")\n\n"
             "require (\n\tgithub.com/labstack/echo v4\n)\n");
  // cmd/tools holds only a README, so it contributes no entry point.
  touch_all(dir.path(), {"main.go", "cmd/main.go", "cmd/worker/main.go", "cmd/api/main.go", "cmd/tools/README"});
  const auto p = detect(dir.path()).profile;
  EXPECT_EQ(p.name, "payments");
  EXPECT_EQ(p.language, "go");
  EXPECT_EQ(p.version, std::nullopt);
  EXPECT_EQ(p.dependencies, (Strings{"github.com/gin-gonic/gin", "golang.org/x/text"}));
  EXPECT_EQ(p.framework, OptText("Gin"));
  // main.go and cmd/main.go are listed relative to the root, while main.go files one level below
  // cmd/ are listed as full paths and sorted, api before worker.
  EXPECT_EQ(p.entry_points, (Strings{"main.go", "cmd/main.go", (dir / "cmd/api/main.go").string(),
                                     (dir / "cmd/worker/main.go").string()}));
  EXPECT_EQ(p.test_framework, OptText("testing"));
  // For Go the test "directory" is a file pattern, not a directory name.
  EXPECT_EQ(p.test_dirs, (Strings{"*_test.go"}));
  EXPECT_EQ(p.scan_patterns, (ScanPatterns{{"extensions", {".go"}}, {"exclude", {"vendor", "testdata"}}}));
}

TEST(ProjectDetector, GoModFrameworkAndNameRules) {
  struct Case {
    const char* go_mod;
    const char* name;  // "" for the root directory's name
    OptText framework;
  };
  // echo/v4 gives Echo even with gorilla/mux listed after it; mux alone gives Gorilla Mux; the
  // name is the last segment of the module path ("a/b/c" gives "c"); without a module line the
  // directory name is used and a single-line require gives no framework.
  const Case cases[] = {
      {"module svc\nrequire (\n  github.com/labstack/echo/v4 v4.11\n  github.com/gorilla/mux v1\n)\n", "svc", "Echo"},
      {"module a/b/c\nrequire (\ngithub.com/gorilla/mux v1.8.0\n)\n", "c", "Gorilla Mux"},
      {"require github.com/gin-gonic/gin v1.9.1\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "go.mod", c.go_mod);
    const auto p = detect(dir.path()).profile;
    SCOPED_TRACE(c.go_mod);
    // An empty name in the table means the expectation is the temporary directory's own name,
    // which differs per run.
    EXPECT_EQ(p.name, *c.name ? std::string(c.name) : dir.path().filename().string());
    EXPECT_EQ(p.framework, c.framework);
  }
}

// ---- Rust and Java ----

TEST(ProjectDetector, CargoTomlGivesTheRustProfile) {
  TempDir dir;
  // name and version come from [package], and actix-web maps to Actix; the [dependencies] entries
  // are not copied into the dependency list.
  write_file(dir / "Cargo.toml",
             "[package]\nname = \"grepper\"\nversion = \"0.3.1\"\n\n[dependencies]\nactix-web = \"4\"\nrocket = \"0.5\"\n");
  touch_all(dir.path(), {"src/lib.rs", "src/main.rs"});
  const auto p = detect(dir.path()).profile;
  EXPECT_EQ(p.name, "grepper");
  EXPECT_EQ(p.language, "rust");
  EXPECT_EQ(p.version, OptText("0.3.1"));
  EXPECT_EQ(p.framework, OptText("Actix"));
  // src/lib.rs is created first, but src/main.rs is listed ahead of it.
  EXPECT_EQ(p.entry_points, (Strings{"src/main.rs", "src/lib.rs"}));
  EXPECT_EQ(p.test_framework, OptText("cargo test"));
  EXPECT_EQ(p.test_dirs, (Strings{"tests"}));
  EXPECT_TRUE(p.dependencies.empty());
  EXPECT_EQ(p.scan_patterns, (ScanPatterns{{"extensions", {".rs"}}, {"exclude", {"target"}}}));

  // Rewriting the same directory's Cargo.toml checks the fallbacks: no [package] gives the
  // directory name and no version, and an inline-table dependency on rocket still gives Rocket.
  write_file(dir / "Cargo.toml", "[dependencies]\nrocket = { features = [\"json\"] }\n");
  const auto bare = detect(dir.path()).profile;
  EXPECT_EQ(bare.name, dir.path().filename().string());
  EXPECT_EQ(bare.version, std::nullopt);
  EXPECT_EQ(bare.framework, OptText("Rocket"));
}

TEST(ProjectDetector, PomXmlGivesTheJavaProfile) {
  TempDir dir;
  write_file(dir / "pom.xml",
             "<project><parent><artifactId>spring-boot-starter-parent</artifactId></parent>"
             "<artifactId>orders</artifactId><version>1.0</version></project>");
  const auto p = detect(dir.path()).profile;
  EXPECT_EQ(p.name, "spring-boot-starter-parent");
  EXPECT_EQ(p.language, "java");
  EXPECT_EQ(p.framework, OptText("Spring Boot"));
  EXPECT_EQ(p.version, std::nullopt);
  // src/main/java and src/test do not exist here, so these are fixed Maven conventions.
  EXPECT_EQ(p.entry_points, (Strings{"src/main/java"}));
  EXPECT_EQ(p.test_framework, OptText("JUnit"));
  EXPECT_EQ(p.test_dirs, (Strings{"src/test"}));
  EXPECT_EQ(p.scan_patterns, (ScanPatterns{{"extensions", {".java"}}, {"exclude", {"target", "build"}}}));

  // Without an artifactId the directory name is used and no framework is set.
  write_file(dir / "pom.xml", "<project><groupId>x</groupId></project>");
  const auto bare = detect(dir.path()).profile;
  EXPECT_EQ(bare.name, dir.path().filename().string());
  EXPECT_EQ(bare.framework, std::nullopt);
}

TEST(ProjectDetector, UnreadableMarkerLogsAWarningAndKeepsTheProfile) {
  struct Case {
    const char* marker;
    const char* language;
  };
  for (const Case c : {Case{"requirements.txt", "python"}, Case{"go.mod", "go"}, Case{"Cargo.toml", "rust"},
                       Case{"pom.xml", "java"}, Case{"build.gradle", "java"}, Case{"CMakeLists.txt", "cpp"},
                       Case{"composer.json", "php"}, Case{"Package.swift", "swift"}, Case{"Gemfile", "ruby"}}) {
    TempDir dir;
    // The content carries name fragments for several parsers, so a parser that ignored the
    // undecodable byte would report "x"; the expected name is the directory's, proving the whole
    // file is rejected.
    write_file(dir / c.marker, "name = \"x\" module x <artifactId>x</artifactId> \xff\n");  // not UTF-8
    const auto [p, logged] = detect(dir.path());
    SCOPED_TRACE(c.marker);
    EXPECT_EQ(p.language, c.language);
    EXPECT_EQ(p.name, dir.path().filename().string());
    EXPECT_TRUE(p.dependencies.empty());
    // Unlike package.json, these failures are logged at WARNING level and keep the marker's
    // language instead of falling back to generic detection.
    EXPECT_NE(logged.find(std::string("WARNING - Failed to parse ") + c.marker + ": 'utf-8' codec can't decode"),
              std::string::npos)
        << logged;
  }
}

TEST(ProjectDetector, ReadsOnlyRegularMarkerFilesInsideTheProject) {
  // Each marker is tried twice: as a FIFO at the marker path, and as a symlink to a file outside
  // the project.
  for (const char* marker : {"package.json", "requirements.txt", "go.mod", "Cargo.toml", "pom.xml", "settings.gradle",
                             "CMakeLists.txt", "meson.build", "configure.ac", "Gemfile", "composer.json",
                             "Package.swift", "mix.exs", "build.sbt", "pubspec.yaml"}) {
    SCOPED_TRACE(marker);
    for (const bool fifo : {false, true}) {
      TempDir dir, elsewhere;
      if (fifo) {
        // Opening a FIFO for reading waits for a writer, which is why the detection below is
        // bounded by finish_within; ASSERT stops the test if the FIFO cannot be made.
        ASSERT_EQ(::mkfifo((dir / marker).c_str(), 0644), 0);
      } else {
        // One line per parser's naming form, each naming "leaked", so any parser that read through
        // the link would surface that name or dependency.
        write_file(elsewhere / marker,
                   "{\"name\": \"leaked\", \"dependencies\": {\"leaked\": \"1\"}}\nleaked==1\nmodule leaked\n"
                   "name = \"leaked\"\n<artifactId>leaked</artifactId>\nrootProject.name = 'leaked'\n"
                   "project(leaked)\nproject('leaked')\nAC_INIT([leaked])\ngem 'leaked'\nname: \"leaked\"\n"
                   "app: :leaked\nname := \"leaked\"\nname: leaked\n");
        fs::create_symlink(elsewhere / marker, dir / marker);
      }
      // Default-constructed here and assigned inside the lambda, because the result must outlive
      // the bounded call.
      Detection d;
      testing::finish_within(30, [&] { d = detect(dir.path()); });
      // In both setups the marker's content must not be used: the name falls back to the directory
      // and the dependency list stays empty.
      EXPECT_EQ(d.profile.name, dir.path().filename().string());
      EXPECT_TRUE(d.profile.dependencies.empty());
    }
  }
}

// ---- Several markers ----

TEST(ProjectDetector, DominantLanguageDecidesBetweenMarkers) {
  struct Case {
    Strings files;
    const char* language;
    const char* count_line;
  };
  // Case one: pkg.py is a directory but its name counts, and node_modules/m/index.js counts for
  // javascript, giving 3 against 1. Case two: .ts and .jsx count as javascript, a 2 to 2 tie won
  // by package.json as the first marker. Case three: no sources, javascript with 0 files.
  const Case cases[] = {
      // Dependency directories count too, and so do directories whose names match.
      {{"a.py", "b.py", "pkg.py/x.txt", "node_modules/m/index.js"}, "python", "python (3 files)"},
      {{"a.py", "b.py", "c.ts", "d.jsx"}, "javascript", "javascript (2 files)"},
      {{}, "javascript", "javascript (0 files)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "package.json", R"({"name": "web"})");
    write_file(dir / "requirements.txt", "flask\n");
    touch_all(dir.path(), c.files);
    const auto [p, logged] = detect(dir.path());
    SCOPED_TRACE(c.count_line);
    EXPECT_EQ(p.language, c.language);
    // Markers are listed in the detector's fixed order, written in Python list style.
    EXPECT_NE(logged.find("Multiple project markers found: ['package.json', 'requirements.txt']"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(std::string("Dominant language by file count: ") + c.count_line), std::string::npos)
        << logged;
    // When markers compete, only the dominant-language line is logged; no "Detected ... project"
    // line follows.
    EXPECT_EQ(logged.find("Detected "), std::string::npos) << logged;
  }
}

TEST(ProjectDetector, DominantLanguageAmongThreeMarkers) {
  TempDir dir;
  write_file(dir / "requirements.txt", "");
  write_file(dir / "go.mod", "module x/tool\n");
  write_file(dir / "pom.xml", "<artifactId>j</artifactId>");
  // Counts are python 1, go 2, java 2; the tie between go and java goes to go.mod, earlier in the
  // marker list.
  touch_all(dir.path(), {"a.py", "b.go", "c.go", "A.java", "B.java"});
  const auto [p, logged] = detect(dir.path());
  EXPECT_EQ(p.language, "go");  // ties with java, go.mod comes first
  // The name still comes from the winning marker's parser: "module x/tool" gives "tool".
  EXPECT_EQ(p.name, "tool");
  // The marker order is fixed, not alphabetical: requirements.txt, go.mod, pom.xml.
  EXPECT_NE(logged.find("['requirements.txt', 'go.mod', 'pom.xml']"), std::string::npos) << logged;
}

// ---- Monorepos ----

TEST(ProjectDetector, LernaMonorepoListsWorkspacePackages) {
  TempDir dir;
  write_file(dir / "lerna.json", "{}");
  write_file(dir / "turbo.json", "{}");
  write_file(dir / "package.json", R"({"name": "mono", "workspaces": ["packages/*", "tools/cli"]})");
  touch_all(dir.path(), {"packages/b/package.json", "packages/a/package.json", "packages/no-manifest/x.js",
                         "packages/file.txt"});
  const auto [p, logged] = detect(dir.path());
  EXPECT_EQ(p.name, "mono");
  EXPECT_EQ(p.language, "javascript");
  EXPECT_TRUE(p.is_monorepo);
  EXPECT_EQ(p.sub_packages, (Strings{"packages/a", "packages/b", "tools/cli"}));
  EXPECT_NE(logged.find("Detected lerna monorepo"), std::string::npos) << logged;
  // With lerna.json present, turbo.json is never reported, so only one monorepo kind is logged.
  EXPECT_EQ(logged.find("turborepo"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Detected javascript project: mono"), std::string::npos) << logged;
}

TEST(ProjectDetector, WorkspacesForms) {
  struct Case {
    const char* monorepo_marker;
    const char* package_json;
    Strings sub_packages;
    bool warns;
  };
  const Case cases[] = {
      {"pnpm-workspace.yaml", R"({"workspaces": {"packages": ["apps/*/*", "missing/*"]}})", {"apps/web"}, false},
      {"pnpm-workspace.yaml", R"({"workspaces": {"nohoist": ["x"]}})", {}, false},
      {"lerna.json", R"({"workspaces": ["lib", 7, "apps/*"]})", {"lib"}, true},
      {"lerna.json", R"({"workspaces": "apps/*"})", {}, true},
      {"nx.json", R"({"workspaces": ["apps/*"]})", {}, false},  // only lerna and pnpm list packages
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / c.monorepo_marker, "");
    write_file(dir / "package.json", c.package_json);
    // The same sub-package exists in every case, so an empty expected list shows that the form,
    // not the tree, was ignored.
    write_file(dir / "apps/web/package.json", "{}");
    const auto [p, logged] = detect(dir.path());
    SCOPED_TRACE(c.package_json);
    EXPECT_TRUE(p.is_monorepo);
    EXPECT_EQ(p.sub_packages, c.sub_packages);
    EXPECT_EQ(logged.find("Failed to parse workspaces: ") != std::string::npos, c.warns) << logged;
  }
}

TEST(ProjectDetector, WorkspaceDirectoryMakesACargoMonorepo) {
  TempDir dir;
  fs::create_directories(dir / "workspace");
  write_file(dir / "Cargo.toml", "[workspace]\nmembers = [\"a\"]\n");
  // With both Cargo.toml and package.json, the dominant count (one .rs against no .js) picks rust.
  write_file(dir / "package.json", R"({"workspaces": ["apps/*"]})");
  write_file(dir / "apps/x/package.json", "{}");
  touch_all(dir.path(), {"a/src/lib.rs"});
  const auto [p, logged] = detect(dir.path());
  EXPECT_EQ(p.language, "rust");
  EXPECT_TRUE(p.is_monorepo);
  // The cargo monorepo reports no sub-packages, even though package.json lists workspaces that
  // would match apps/x.
  EXPECT_TRUE(p.sub_packages.empty());
  EXPECT_NE(logged.find("Detected cargo monorepo"), std::string::npos) << logged;
}

// ---- Generic detection ----

TEST(ProjectDetector, GenericDetectionByFileCounts) {
  struct Case {
    Strings files;
    const char* language;
    const char* extension;
  };
  const Case cases[] = {
      {{"pyproject.toml", "setup.py", "pkg/a.py", "pkg/b.py"}, "python", ".py"},
      {{"Dockerfile", "x.js", "y.ts", "z.tsx", "w.tsx"}, "javascript", ".js"},
      {{"a.c", "b.c", "c.cpp", "d.h"}, "c", ".c"},
      {{"a.cpp", "b.cpp", "c.c", "d.rs", "e.rs", "f.java", "g.java"}, "rust", ".rs"},
      {{"x.ts", "deep/er/y.ts", ".hidden/z.go"}, "typescript", ".ts"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    touch_all(dir.path(), c.files);
    const auto [p, logged] = detect(dir.path());
    SCOPED_TRACE(c.language);
    EXPECT_EQ(p.language, c.language);
    EXPECT_EQ(p.name, dir.path().filename().string());
    EXPECT_EQ(p.scan_patterns,
              (ScanPatterns{{"extensions", {c.extension}}, {"exclude", {"node_modules", "venv", "target", "build"}}}));
    EXPECT_EQ(p.framework, std::nullopt);
    EXPECT_TRUE(p.entry_points.empty());
    EXPECT_NE(logged.find("Using generic detection - no specific project marker found"), std::string::npos);
  }
}

TEST(ProjectDetector, EmptyProjectIsUnknown) {
  TempDir dir;
  // Neither .md nor .txt counts for a language, so the result is unknown with empty extension and
  // exclude lists.
  touch_all(dir.path(), {"README.md", "docs/notes.txt"});
  const auto p = detect(dir.path()).profile;
  EXPECT_EQ(p.language, "unknown");
  EXPECT_EQ(p.name, dir.path().filename().string());
  EXPECT_EQ(p.scan_patterns, (ScanPatterns{{"extensions", {}}, {"exclude", {}}}));
  EXPECT_FALSE(p.is_monorepo);
}

TEST(ProjectDetector, CountingWalkDoesNotFollowDirectoryLinks) {
  TempDir dir;
  touch_all(dir.path(), {"src/a.go", "src/b.go", "w.py", "x.py", "y.py", "z.py"});
  // src/loop points back to the root; following it would walk the tree without end.
  fs::create_directory_symlink(dir.path(), dir / "src/loop");
  // alias.go points at src; as a name it counts as one .go file, but its two .go files inside are
  // not counted again.
  fs::create_directory_symlink(dir / "src", dir / "alias.go");  // its name counts, its contents do not
  EXPECT_EQ(detect(dir.path()).profile.language, "python");  // 4 ".py" against 3 ".go"; following alias.go makes 5
  touch_all(dir.path(), {"c.go", "d.go"});
  // Four .go files in the tree plus the alias.go name make 5 against 4 .py; without the alias's
  // name it would be a 4 to 4 tie.
  EXPECT_EQ(detect(dir.path()).profile.language, "go");  // 5 with alias.go itself, a tie without it
}

TEST(ProjectDetector, RootNameOfRelativeAndSlashEndedRoots) {
  TempDir dir;
  const fs::path root = dir / "proj";
  touch_all(root, {"a.rs"});
  // The trailing slash is not allowed to produce an empty final path segment; the name is still
  // "proj".
  EXPECT_EQ(detect(root.string() + "/").profile.name, "proj");
  testing::ScopedCwd cwd(root);
  // A root of "." is resolved against the working directory, so the name is the real directory's,
  // and a.rs alone makes it rust.
  const auto p = detect(".").profile;
  EXPECT_EQ(p.name, "proj");
  EXPECT_EQ(p.language, "rust");
}

// ---- Build files of other ecosystems ----

// One small tree per ecosystem: the language (by the sources where the
// build tool serves several), name, version, build system and frameworks.
TEST(ProjectDetector, BuildFilesOfEachEcosystem) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    const char* language;
    const char* build_system;
    const char* name;  // "" for the root directory's name
    OptText version;
    OptText framework;
    OptText test_framework;
    Strings dependencies;
  };
  // Beyond the labelled expectations, a few derivations: two .kt against one .java make a Maven or
  // Gradle project kotlin; settings.gradle supplies the name and the Spring Boot plugin id the
  // framework; CMake takes name and version from project() and lists find_package names;
  // enable_testing() gives CTest.
  const Case cases[] = {
      {{{"pom.xml", "<project><artifactId>orders</artifactId></project>"}, {"src/main/java/App.java", ""}},
       "java", "maven", "orders", std::nullopt, std::nullopt, "JUnit", {}},
      {{{"pom.xml", "<artifactId>kt</artifactId>"}, {"src/main/kotlin/A.kt", ""}, {"src/main/kotlin/B.kt", ""},
        {"src/main/java/C.java", ""}},
       "kotlin", "maven", "kt", std::nullopt, std::nullopt, "JUnit", {}},
      {{{"build.gradle", "plugins { id 'org.springframework.boot' version '3.2.0' }\nversion '0.1.0'\n"},
        {"settings.gradle", "rootProject.name = 'billing'\n"}, {"src/main/java/A.java", ""}},
       "java", "gradle", "billing", "0.1.0", "Spring Boot", "JUnit", {}},
      {{{"build.gradle.kts", "plugins { kotlin(\"jvm\") }\nversion = \"1.2.0\"\n"},
        {"settings.gradle.kts", "rootProject.name = \"shop\"\n"}, {"src/main/kotlin/A.kt", ""},
        {"src/main/kotlin/B.kt", ""}, {"src/main/java/C.java", ""}},
       "kotlin", "gradle", "shop", "1.2.0", std::nullopt, "JUnit", {}},
      {{{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(engine VERSION 2.3.1 LANGUAGES CXX)\n"
                           "find_package(Boost REQUIRED)\nfind_package(GTest)\nenable_testing()\n"},
        {"src/a.cpp", ""}, {"src/b.hpp", ""}, {"src/c.c", ""}},
       "cpp", "cmake", "engine", "2.3.1", std::nullopt, "CTest", {"Boost", "GTest"}},
      {{{"meson.build", "project('tiny', 'c', version : '0.4')\nzlib = dependency('zlib')\n"}, {"tiny.c", ""}},
       "c", "meson", "tiny", "0.4", std::nullopt, "meson test", {"zlib"}},
      {{{"configure.ac", "AC_INIT([hello], [1.0], [bugs@example.org])\n"}, {"src/hello.c", ""}},
       "c", "autotools", "hello", "1.0", std::nullopt, std::nullopt, {}},
      {{{"Makefile", "all:\n\tcc main.c\n"}, {"main.c", ""}, {"util.c", ""}},
       "c", "make", "", std::nullopt, std::nullopt, std::nullopt, {}},
      {{{"GNUmakefile", ""}, {"src/a.cc", ""}}, "cpp", "make", "", std::nullopt, std::nullopt, std::nullopt, {}},
      {{{"App.sln", ""},
        {"App.csproj", "<Project Sdk=\"Microsoft.NET.Sdk.Web\"><PropertyGroup><Version>3.0.0</Version>"
                       "</PropertyGroup><ItemGroup><PackageReference Include=\"xunit\" Version=\"2\" />"
                       "<PackageReference Include=\"Serilog\" Version=\"3\" /></ItemGroup></Project>"},
        {"Program.cs", ""}},
       "csharp", "dotnet", "App", "3.0.0", "ASP.NET Core", "xUnit", {"xunit", "Serilog"}},
      {{{"Calc.fsproj", "<Project />"}, {"Calc.fs", ""}}, "fsharp", "dotnet", "Calc", std::nullopt, std::nullopt,
       std::nullopt, {}},
      {{{"Gemfile", "source 'https://rubygems.org'\ngem 'rails', '~> 7.1'\ngem \"rspec-rails\"\n"},
        {"spec/models/user_spec.rb", ""}, {"app/models/user.rb", ""}},
       "ruby", "bundler", "", std::nullopt, "Rails", "RSpec", {"rails", "rspec-rails"}},
      {{{"tool.gemspec", "Gem::Specification.new do |spec|\n  spec.name = \"tool\"\n  spec.version = \"0.2.0\"\n"
                         "  spec.add_development_dependency \"minitest\"\nend\n"},
        {"Rakefile", ""}, {"lib/tool.rb", ""}},
       "ruby", "gem", "tool", "0.2.0", std::nullopt, "Minitest", {"minitest"}},
      {{{"composer.json", R"({"name": "acme/blog", "require": {"php": "^8.2", "ext-json": "*",
          "laravel/framework": "^10"}, "require-dev": {"phpunit/phpunit": "^10"}})"}},
       "php", "composer", "acme/blog", std::nullopt, "Laravel", "PHPUnit", {"laravel/framework", "phpunit/phpunit"}},
      {{{"Package.swift", "let package = Package(\n  name: \"Kit\",\n  dependencies: [\n"
                          "    .package(url: \"https://github.com/vapor/vapor.git\", from: \"4.0.0\")\n  ])\n"}},
       "swift", "swiftpm", "Kit", std::nullopt, "Vapor", "XCTest", {"https://github.com/vapor/vapor.git"}},
      {{{"mix.exs", "def project do\n  [app: :shop, version: \"0.1.0\"]\nend\n"
                    "defp deps do\n  [{:phoenix, \"~> 1.7\"}, {:jason, \"~> 1.4\"}]\nend\n"}},
       "elixir", "mix", "shop", "0.1.0", "Phoenix", "ExUnit", {"phoenix", "jason"}},
      {{{"build.sbt", "name := \"calc\"\nversion := \"1.0\"\nlibraryDependencies += \"org.scalatest\" %% "
                      "\"scalatest\" % \"3.2.17\" % Test\n"}},
       "scala", "sbt", "calc", "1.0", std::nullopt, "ScalaTest", {}},
      {{{"pubspec.yaml", "name: app\nversion: 1.0.0+1\ndependencies:\n  flutter:\n    sdk: flutter\n"}},
       "dart", "pub", "app", "1.0.0+1", "Flutter", "flutter test", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each case writes its own files, with parent directories as the paths imply.
    for (const auto& [path, content] : c.files) write_file(dir / path, content);
    const auto [p, logged] = detect(dir.path());
    SCOPED_TRACE(c.files.front().first + " " + c.language);
    EXPECT_EQ(p.language, c.language);
    EXPECT_EQ(p.build_system, c.build_system);
    EXPECT_EQ(p.name, *c.name ? std::string(c.name) : dir.path().filename().string());
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.framework, c.framework);
    EXPECT_EQ(p.test_framework, c.test_framework);
    EXPECT_EQ(p.dependencies, c.dependencies);
    // Index 0 is the extensions entry, so every ecosystem must name at least one source extension.
    EXPECT_FALSE(p.scan_patterns[0].second.empty());
    EXPECT_NE(logged.find("Detected " + p.language + " project: " + p.name), std::string::npos) << logged;
    // Companion files such as settings.gradle, a .sln beside a .csproj, or a Rakefile beside a
    // gemspec belong to the same ecosystem and never cause a competition.
    EXPECT_EQ(logged.find("Multiple project markers"), std::string::npos) << logged;
  }
}

// Build files of several ecosystems: the language with the most files wins
// and the others stay listed. Makefile and Rakefile serve many languages, so
// they count only where sources of their own languages exist.
TEST(ProjectDetector, MixedBuildFiles) {
  struct Case {
    Strings files;
    const char* language;
    Strings build_files;
    const char* dominant_line;  // "" when only one ecosystem's build files count
  };
  // Case one: 3 .cpp against 1 .js picks cpp, with both build files kept in order. Case three: a
  // lone .h does not make the Makefile count, but the two .c files in case four do, and c wins 2
  // to 1.
  const Case cases[] = {
      {{"package.json", "CMakeLists.txt", "a.cpp", "b.cpp", "c.cpp", "tools/x.js"}, "cpp",
       {"package.json", "CMakeLists.txt"}, "cpp (3 files)"},
      {{"package.json", "CMakeLists.txt", "a.cpp", "x.js", "y.ts"}, "javascript",
       {"package.json", "CMakeLists.txt"}, "javascript (2 files)"},
      {{"Cargo.toml", "Makefile", "src/lib.rs", "include/x.h"}, "rust", {"Cargo.toml"}, ""},
      {{"Cargo.toml", "Makefile", "src/lib.rs", "ffi/a.c", "ffi/b.c"}, "c", {"Cargo.toml", "Makefile"}, "c (2 files)"},
      {{"pom.xml", "build.gradle", "A.java"}, "java", {"pom.xml", "build.gradle"}, ""},
      {{"requirements.txt", "Gemfile"}, "python", {"requirements.txt", "Gemfile"}, "python (0 files)"},
      {{"Makefile", "Rakefile", "a.py", "b.py"}, "python", {}, ""},
      {{"Rakefile", "Gemfile", "lib/a.rb", "go.mod", "main.go"}, "go", {"go.mod", "Gemfile", "Rakefile"},
       "go (1 files)"},
      {{"App.sln", "src/App/App.csproj", "b.csproj", "Program.cs"}, "csharp", {"App.sln", "b.csproj"}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // package.json gets "{}" so it parses; every other build file stays empty, so only names and
    // counts decide.
    for (const auto& f : c.files) write_file(dir / f, f == "package.json" ? "{}" : "");
    const auto [p, logged] = detect(dir.path());
    SCOPED_TRACE(c.files.front() + " " + c.language);
    EXPECT_EQ(p.language, c.language);
    EXPECT_EQ(p.build_files, c.build_files);
    if (*c.dominant_line) {
      EXPECT_NE(logged.find(std::string("Dominant language by file count: ") + c.dominant_line), std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged.find("Multiple project markers"), std::string::npos) << logged;
    }
  }
  // The build system is the deciding ecosystem's, the first of its files.
  TempDir both;
  // CMake and Make both serve C; the build system is cmake because CMakeLists.txt is that
  // ecosystem's first file.
  touch_all(both.path(), {"CMakeLists.txt", "Makefile", "main.c"});
  EXPECT_EQ(detect(both.path()).profile.build_system, "cmake");
}

TEST(ProjectDetector, DetectionInputsIncludeEveryBuildFile) {
  for (const char* name : {"package.json", "pom.xml", "build.gradle.kts", "settings.gradle", "CMakeLists.txt",
                           "Makefile", "configure.ac", "App.csproj", "All.sln", "x.fsproj", "Gemfile", "tool.gemspec",
                           "composer.json", "Package.swift", "mix.exs", "build.sbt", "pubspec.yaml", "lerna.json"}) {
    // Besides fixed names, project-file suffixes such as .csproj, .sln and .gemspec are accepted
    // with any stem.
    EXPECT_TRUE(is_detection_input(name)) << name;
  }
  // A bare ".csproj" with no stem, extra suffixes such as .user or .bak, and makefile.inc are all
  // rejected.
  for (const char* name : {"README.md", "main.c", ".csproj", "App.csproj.user", "build.gradle.bak", "makefile.inc"}) {
    EXPECT_FALSE(is_detection_input(name)) << name;
  }
}

// ---- Index form ----

TEST(ProjectDetector, IndexJsonHasTheSixFieldsInOrder) {
  ProjectProfile p;
  p.name = "svc";
  p.language = "go";
  p.version = "1.2";
  p.entry_points = {"main.go"};
  p.is_monorepo = true;
  p.dependencies = {"not", "exported"};
  // Exactly six keys in this order; an absent framework is written as null, and dependencies are
  // left out even when set. The line uses ", " and ": " separators.
  EXPECT_EQ(dump_json_line(profile_to_index_json(p)),
            R"({"name": "svc", "language": "go", "framework": null, "version": "1.2", "entry_points": ["main.go"], )"
            R"("is_monorepo": true})");
}

}  // namespace
}  // namespace brivet
