/*
 * Turns an optional target into either a project path or a test name, then builds the command that
 * runs the project's tests. The build-tool runners of test_runners.h are asked first. Only when
 * they leave `error` empty does the detected language pick go test, npm test, cargo test or
 * pytest. target_outside_project runs before project_path, so an escaping path gets its own
 * message. A target that is no existing project path is kept only if it is an identifier, so at
 * most one of path and name is ever set, which the runner branches below rely on.
 */
#include "brivet_core/actions/test_command.h"

#include "brivet_core/actions/python_environment.h"
#include "brivet_core/actions/test_runners.h"
#include "brivet_core/index/project_detector.h"
#include "brivet_core/index/source_files.h"
#include "util/json_io.h"
#include "util/paths.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

bool is_test_name(const std::string& s) {
  // Accepts ASCII identifiers only: "test_login" and "TestParse2" pass, while "9lives", "a-b" and
  // "" fail. A name therefore never starts with '-' and cannot be read as an option.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool exists_in(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  return fs::exists(root / rel, ec);
}

// The target as a path relative to the project, "./"-prefixed so that no
// runner takes it for an option; nullopt when it names no project path.
std::optional<std::string> project_path(const fs::path& root, const std::string& target) {
  std::error_code ec;
  const fs::path candidate = fs::path(target).is_absolute() ? fs::path(target) : root / target;
  // The NUL test comes before any filesystem call. A target that does not exist is not a path
  // here, but it may still be taken as a test name.
  if (target.find('\0') != std::string::npos || !fs::exists(candidate, ec)) return std::nullopt;
  const fs::path real = fs::canonical(candidate, ec);
  const fs::path base = fs::canonical(root, ec);
  const fs::path rel = real.lexically_relative(base);
  // Both sides are resolved, so links and ".." count. With root /p, "src/../../etc" resolves to
  // /etc, gives "../etc" and is refused; "tests/x.py" becomes "./tests/x.py", and the root itself
  // stays ".".
  if (ec || rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel == "." ? std::string(".") : "./" + rel.generic_string();
}

// The package.json "test" script, or empty. Only a regular file inside the
// project is read.
std::string npm_test_script(const fs::path& root) {
  try {
    const fs::path manifest = root / "package.json";
    std::string error;
    const std::optional<std::string> text =
        ProjectBounds(root).contains(manifest) ? read_regular_file(manifest, error) : std::nullopt;
    if (!text) return "";
    // Malformed JSON, or a manifest that is not an object, throws into the catch below, so it
    // counts the same as a missing script.
    const Json package = parse_json(*text);
    const Json scripts = package.value("scripts", Json::object());
    const Json test = scripts.is_object() ? scripts.value("test", Json()) : Json();
    return test.is_string() ? test.get<std::string>() : std::string();
  } catch (const std::exception&) {
    return "";
  }
}

bool has_python_files(const fs::path& root) {
  std::error_code ec;
  // Only the root's own entries are scanned, not subfolders. A listing error ends the scan
  // quietly, and the marker files still decide.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".py") return true;
  }
  return exists_in(root, "pyproject.toml") || exists_in(root, "setup.py") || exists_in(root, "setup.cfg") ||
         exists_in(root, "pytest.ini") || exists_in(root, "tox.ini");
}

}  // namespace

bool target_outside_project(const fs::path& root, const std::string& target) {
  // An empty target or one holding a NUL is not reported as outside; test_command and project_path
  // deal with it.
  if (target.empty() || target.find('\0') != std::string::npos) return false;
  std::error_code ec;
  const fs::path candidate = fs::path(target).is_absolute() ? fs::path(target) : root / target;
  // Links and ".." are resolved as far as the path exists; the rest is taken as written.
  const fs::path real = fs::weakly_canonical(candidate, ec);
  // A failure to resolve answers false, leaving project_path, which needs the path to exist, to
  // reject the target. Example: with root /p, target "../q/x" resolves to /q/x, its relative form
  // is "../q/x", so the answer is true.
  if (ec) return false;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path rel = real.lexically_relative(base);
  return rel.empty() || *rel.begin() == "..";
}

std::optional<TestCommand> test_command(const fs::path& root, const ProjectProfile& profile,
                                        const std::optional<std::string>& target, std::string& error) {
  std::optional<std::string> path, name;
  if (target && !target->empty()) {
    if (target_outside_project(root, *target)) {
      error = "'" + *target + "' is outside the project root";
      return std::nullopt;
    }
    path = project_path(root, *target);
    if (!path) {
      if (!is_test_name(*target)) {
        error = "no test file, directory or test name '" + *target + "' in the project";
        return std::nullopt;
      }
      name = *target;
    }
  }

  // Build-tool projects come first. The selection recorded is the path or the name as passed,
  // since those runners leave it unset.
  if (auto c = build_tool_test_command(root, profile, TestTarget{path, name}, error)) {
    c->selection = path ? *path : name.value_or("");
    return c;
  }
  // build_tool_test_command clears `error` and fills it only when one of its runners refuses. An
  // empty `error` means the language is not one of them, so the checks below take over.
  if (!error.empty()) return std::nullopt;

  TestCommand c;
  const std::string& language = profile.language;
  // Go is also taken when detection found no language but a go.mod sits at the root.
  if (language == "go" || (language == "unknown" && exists_in(root, "go.mod"))) {
    c.runner = "go";
    c.toolchain = "Go";
    c.argv = {"go", "test"};
    if (name) c.argv.insert(c.argv.end(), {"-run", *name});
    if (path) {
      std::error_code ec;
      const bool dir = fs::is_directory(root / *path, ec);
      // go test takes packages, not files: "./pkg/a_test.go" becomes "./pkg", while a folder is
      // passed as it is.
      const std::string package = dir ? *path : fs::path(*path).parent_path().generic_string();
      c.argv.push_back(package.empty() ? "." : package);
    } else {
      c.argv.push_back("./...");
    }
  } else if (language == "javascript" || language == "typescript") {
    // Without a "test" script npm test has nothing to run, so the target is refused before any
    // command is built.
    if (npm_test_script(root).empty()) {
      error = "package.json has no \"test\" script";
      return std::nullopt;
    }
    c.runner = "npm";
    c.toolchain = "Node.js and npm";
    // Arguments after "--" go to the script's own runner. Which selection flag fits depends on the
    // test framework the detector reported.
    c.argv = {"npm", "test", "--silent"};
    const std::string framework = profile.test_framework.value_or("");
    if (path) {
      c.argv.insert(c.argv.end(), {"--", *path});
    } else if (name && (framework == "Jest" || framework == "Vitest")) {
      c.argv.insert(c.argv.end(), {"--", "-t", *name});
    } else if (name && framework == "Mocha") {
      c.argv.insert(c.argv.end(), {"--", "--grep", *name});
    } else if (name) {
      error = "the test script's runner is not one whose tests can be selected by name (Jest, Vitest, Mocha): "
              "give a test file or folder instead";
      return std::nullopt;
    }
  } else if (language == "rust") {
    c.runner = "cargo";
    c.toolchain = "Rust's toolchain";
    c.argv = {"cargo", "test"};
    // Only an integration test file directly inside a tests folder maps to a cargo target:
    // "./tests/api.rs" gives --test api.
    if (path && fs::path(*path).extension() == ".rs" && fs::path(*path).parent_path().filename() == "tests") {
      c.argv.insert(c.argv.end(), {"--test", fs::path(*path).stem().string()});
    } else if (path) {
      error = "cargo test runs a single file only for an integration test (a tests/ file); name a test instead";
      return std::nullopt;
    } else if (name) {
      c.argv.push_back(*name);
    }
  } else if (language == "python" || has_python_files(root)) {
    const PythonEnvironment python = find_python_environment(root);
    c.runner = "pytest";
    c.toolchain = "Python";
    c.argv = {python.python, "-m", "pytest", "-v", "--tb=short"};
    if (name) c.argv.insert(c.argv.end(), {"-k", *name});
    // "--" ends pytest's options, so the path is only ever read as a file or folder.
    if (path) c.argv.insert(c.argv.end(), {"--", *path});
    // The root on PYTHONPATH lets tests import the project's modules without installing it.
    c.env["PYTHONPATH"] = root.string();
    // As an activated environment: its programs first on PATH.
    if (python.prefix) {
      c.env["VIRTUAL_ENV"] = python.prefix->string();
      const auto path_now = paths::env("PATH");
      // The environment's bin folder goes first. When PATH is unset, it is the only entry.
      c.env["PATH"] = (*python.prefix / "bin").string() + (path_now ? ":" + *path_now : "");
    }
  } else {
    error = "no test runner found for this project (language: " + language + ")";
    return std::nullopt;
  }
  // Only pytest's selection carries its flag ("-k name"). A path would replace a name, though at
  // most one of them is set.
  if (name) c.selection = (c.runner == "pytest" ? "-k " : "") + *name;
  if (path) c.selection = *path;
  return c;
}

}  // namespace brivet
