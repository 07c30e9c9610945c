/*
 * Builds the test command for projects driven by a build tool, with one builder per language
 * family. build_tool_test_command dispatches on the detected language. Each builder reads marker
 * files at the project root (pom.xml, CMakeLists.txt, Gemfile, ...) and prefers a wrapper script
 * inside the project over the globally installed tool. It then maps the target's path or name onto
 * that runner's selection flags. Paths arrive "./"-prefixed from test_command, with at most one of
 * path and name set. A refusal comes back with a message in `error`; nullopt with `error` empty
 * means the project is not one of these.
 */
#include "brivet_core/actions/test_runners.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "brivet_core/index/project_detector.h"
#include "brivet_core/index/source_files.h"
#include "util/regex.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

using Strings = std::vector<std::string>;

bool exists_in(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  return fs::exists(root / rel, ec);
}

bool is_dir(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  return fs::is_directory(root / rel, ec);
}

// A wrapper script of the project (./gradlew): an executable regular file
// whose real location is inside the project.
bool project_executable(const fs::path& root, const std::string& rel) {
  const fs::path p = root / rel;
  std::error_code ec;
  // access() checks that this process may execute the file. Without it, callers name the tool
  // found on PATH instead.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0 && ProjectBounds(root).contains(p);
}

// For "./src/test/FooTest.java" these give "FooTest" and ".java".
std::string stem_of(const std::string& path) { return fs::path(path).stem().string(); }
std::string extension_of(const std::string& path) { return fs::path(path).extension().string(); }

// The project's subfolders (then those of out/build/) holding `marker`,
// "build" first, then by name, each "./"-prefixed.
Strings build_folders(const fs::path& root, const char* marker) {
  Strings found;
  // Top-level folders come first, then those under out/build. A parent that is missing or
  // unreadable simply adds nothing.
  for (const char* parent : {"", "out/build"}) {
    Strings names;
    std::error_code ec;
    for (fs::directory_iterator it(root / parent, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (it->is_directory(kind_ec) && fs::exists(it->path() / marker, kind_ec)) {
        names.push_back(it->path().filename().string());
      }
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      // "build" sorts before every other name, and the rest sort by name: {"out", "build", "b2"}
      // gives build, b2, out.
      return (a == "build") != (b == "build") ? a == "build" : a < b;
    });
    // fs::path("") / n is just n, so results read "./build" or "./out/build/x64".
    for (const auto& n : names) found.push_back("./" + (fs::path(parent) / n).generic_string());
  }
  return found;
}

std::string no_selection(const char* runner, const char* how) {
  return std::string(runner) + " cannot run a single test file or folder here; " + how;
}

// ---- Maven and Gradle ----

std::optional<TestCommand> jvm_command(const fs::path& root, const TestTarget& t, std::string& error) {
  TestCommand c;
  // A file target must be a Java or Kotlin source, and its stem is taken as the test class. So
  // "./src/test/java/FooTest.java" gives -Dtest=FooTest or --tests FooTest.
  const bool test_file = t.path && (extension_of(*t.path) == ".java" || extension_of(*t.path) == ".kt");
  if (t.path && !test_file) {
    error = no_selection(exists_in(root, "pom.xml") ? "Maven" : "Gradle", "name a test class or its file");
    return std::nullopt;
  }
  const std::optional<std::string> selected = test_file ? std::optional(stem_of(*t.path)) : t.name;
  if (exists_in(root, "pom.xml")) {
    c.runner = "maven";
    c.toolchain = "Maven (or add the project's Maven wrapper, mvnw)";
    c.argv = {project_executable(root, "mvnw") ? "./mvnw" : "mvn", "-q", "test"};
    if (selected) c.argv.push_back("-Dtest=" + *selected);
  } else if (exists_in(root, "build.gradle") || exists_in(root, "build.gradle.kts") ||
             exists_in(root, "settings.gradle") || exists_in(root, "settings.gradle.kts")) {
    c.runner = "gradle";
    c.toolchain = "Gradle (or add the project's Gradle wrapper, gradlew)";
    c.argv = {project_executable(root, "gradlew") ? "./gradlew" : "gradle", "test"};
    if (selected) c.argv.insert(c.argv.end(), {"--tests", *selected});
  } else {
    error = "no pom.xml or Gradle build file tells how to run this project's tests";
    return std::nullopt;
  }
  return c;
}

// ---- CMake, Meson, Make, Autotools ----

std::optional<std::string> makefile_test_target(const fs::path& root, std::string& makefile) {
  // Matches a rule line that starts with test or check followed by ":" or "::" but not ":=". So
  // "test: all" and "check::" count, while the assignment "check := 1" does not.
  static const Regex target_re(R"(^(test|check)\s*::?(?!=))", RegexOptions{.multiline = true});
  // Only the first makefile present is read, in the order GNU make looks for them. `makefile` is
  // set even when reading fails, so the caller reports a missing target instead of falling
  // through.
  for (const char* name : {"GNUmakefile", "makefile", "Makefile"}) {
    if (!exists_in(root, name)) continue;
    makefile = name;
    std::string error;
    const fs::path p = root / name;
    const auto text = ProjectBounds(root).contains(p) ? read_regular_file(p, error) : std::nullopt;
    if (!text) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& m : target_re.find_all(*text)) {
      // A test rule wins over check wherever it appears; otherwise the last check rule found is
      // used.
      if (m.str(1) == "test") return "test";
      found = m.str(1);
    }
    return found;
  }
  return std::nullopt;
}

std::optional<TestCommand> native_command(const fs::path& root, const TestTarget& t, std::string& error) {
  TestCommand c;
  if (exists_in(root, "CMakeLists.txt")) {
    c.runner = "ctest";
    c.toolchain = "CMake (its ctest program)";
    Strings configured = build_folders(root, "CMakeCache.txt");
    std::optional<std::string> folder;
    // A path target is accepted only when it is a configured build tree holding
    // CTestTestfile.cmake.
    if (t.path && is_dir(root, *t.path) && exists_in(root, *t.path + "/CTestTestfile.cmake")) {
      folder = *t.path;  // the build folder named
    } else if (t.path) {
      error = "ctest selects tests by name, not by file: name a test, or the build folder to run";
      return std::nullopt;
    }
    for (const auto& f : configured) {
      // Otherwise the first folder, in build_folders order, whose tree registered tests is used.
      if (!folder && exists_in(root, f + "/CTestTestfile.cmake")) folder = f;
    }
    if (!folder && !configured.empty()) {
      error = "the CMake build folder " + configured.front() +
              " has no tests: the project registers none (enable_testing() and add_test(), or include(CTest))";
      return std::nullopt;
    }
    if (!folder) {
      error = "this CMake project has no configured build folder: configure and build it first "
              "(cmake -S . -B build && cmake --build build), then run the tests again";
      return std::nullopt;
    }
    // ctest's -R treats the name as a regular expression over test names.
    c.argv = {"ctest", "--test-dir", *folder, "--output-on-failure"};
    if (t.name) c.argv.insert(c.argv.end(), {"-R", *t.name});
    return c;
  }
  if (exists_in(root, "meson.build")) {
    c.runner = "meson";
    c.toolchain = "Meson";
    if (t.path) {
      error = no_selection("meson test", "name a test instead");
      return std::nullopt;
    }
    // A folder holding meson-private is one that meson setup has configured; the first in
    // build_folders order is used.
    const Strings configured = build_folders(root, "meson-private");
    if (configured.empty()) {
      error = "this Meson project has no configured build folder: set one up first (meson setup builddir), "
              "then run the tests again";
      return std::nullopt;
    }
    c.argv = {"meson", "test", "-C", configured.front()};
    if (t.name) c.argv.push_back(*t.name);
    return c;
  }
  std::string makefile;
  const std::optional<std::string> target = makefile_test_target(root, makefile);
  // A makefile was found, whether or not it could be read.
  if (!makefile.empty()) {
    if (!target) {
      error = makefile + " has no test or check target";
      return std::nullopt;
    }
    if (t.path || t.name) {
      error = "make " + *target + " runs the whole suite; it cannot select tests by file or name";
      return std::nullopt;
    }
    c.runner = "make";
    c.toolchain = "make";
    c.argv = {"make", *target};
    return c;
  }
  // A configure.ac with no makefile means the build files have not been generated yet.
  if (exists_in(root, "configure.ac")) {
    error = "this Autotools project is not configured: run ./configure (after autoreconf -i when there is no "
            "configure script), then run the tests again";
    return std::nullopt;
  }
  // An empty `error` here lets test_command go on to its own language checks.
  return std::nullopt;  // no build file of its own: not a build-tool project
}

// ---- .NET ----

std::optional<TestCommand> dotnet_command(const fs::path& root, const TestTarget& t) {
  TestCommand c;
  c.runner = "dotnet";
  c.toolchain = "the .NET SDK";
  c.argv = {"dotnet", "test"};
  const std::string ext = t.path ? extension_of(*t.path) : "";
  // Folders and solution or project files are passed as dotnet test's own positional argument. Any
  // other file is matched by its name, as a contains match: "./tests/FooTests.cs" gives
  // FullyQualifiedName~FooTests.
  if (t.path && (is_dir(root, *t.path) || ext == ".sln" || ext == ".csproj" || ext == ".fsproj")) {
    c.argv.push_back(*t.path);  // a project, solution or folder
  } else if (t.path) {
    c.argv.insert(c.argv.end(), {"--filter", "FullyQualifiedName~" + stem_of(*t.path)});
  } else if (t.name) {
    c.argv.insert(c.argv.end(), {"--filter", "FullyQualifiedName~" + *t.name});
  }
  return c;
}

// ---- Ruby ----

std::optional<TestCommand> ruby_command(const fs::path& root, const ProjectProfile& profile, const TestTarget& t,
                                        std::string& error) {
  TestCommand c;
  // A Gemfile means the tools run through bundle exec.
  const bool bundler = exists_in(root, "Gemfile");
  const Strings exec = bundler ? Strings{"bundle", "exec"} : Strings{};
  c.toolchain = bundler ? "Ruby's Bundler (gem install bundler)" : "Ruby's test tools";
  // A spec folder or a detected RSpec framework picks RSpec over Rake.
  if (is_dir(root, "spec") || profile.test_framework == "RSpec") {
    c.runner = "rspec";
    c.argv = exec;
    c.argv.push_back("rspec");
    if (t.path) c.argv.push_back(*t.path);
    if (t.name) c.argv.insert(c.argv.end(), {"-e", *t.name});
  } else if (exists_in(root, "Rakefile")) {
    c.runner = "rake";
    c.argv = exec;
    c.argv.insert(c.argv.end(), {"rake", "test"});
    if (t.path) c.argv.push_back("TEST=" + *t.path);
    // The name is wrapped as a /pattern/, so it matches any test method whose name contains it.
    if (t.name) c.argv.push_back("TESTOPTS=--name=/" + *t.name + "/");
  } else {
    error = "no spec/ folder and no Rakefile tell how to run this Ruby project's tests";
    return std::nullopt;
  }
  // Without Bundler, the tool itself is what must be installed.
  if (!bundler) c.toolchain = c.runner == "rspec" ? "RSpec (gem install rspec)" : "Rake (gem install rake)";
  return c;
}

// ---- PHP, Swift, Elixir, Scala, Dart ----

std::optional<TestCommand> php_command(const fs::path& root, const ProjectProfile& profile, const TestTarget& t) {
  TestCommand c;
  // Pest is used only when it is detected and installed in vendor/bin; otherwise the project's own
  // phpunit, then one found on PATH.
  const bool pest = profile.test_framework == "Pest" && project_executable(root, "vendor/bin/pest");
  c.runner = pest ? "pest" : "phpunit";
  c.toolchain = "PHPUnit (composer install puts it in vendor/bin)";
  c.argv = {pest ? "./vendor/bin/pest"
            : project_executable(root, "vendor/bin/phpunit") ? "./vendor/bin/phpunit"
                                                              : "phpunit"};
  if (t.name) c.argv.insert(c.argv.end(), {"--filter", *t.name});
  if (t.path) c.argv.push_back(*t.path);
  return c;
}

std::optional<TestCommand> swift_command(const TestTarget& t, std::string& error) {
  TestCommand c;
  c.runner = "swift";
  c.toolchain = "the Swift toolchain";
  c.argv = {"swift", "test"};
  if (t.path) {
    const fs::path p(*t.path);
    // ./Tests/<target>: that test target.
    if (p.parent_path() != "./Tests") {
      error = no_selection("swift test", "name a test, or a test target folder under Tests/");
      return std::nullopt;
    }
    c.argv.insert(c.argv.end(), {"--filter", p.filename().string()});
  }
  if (t.name) c.argv.insert(c.argv.end(), {"--filter", *t.name});
  return c;
}

std::optional<TestCommand> mix_command(const TestTarget& t, std::string& error) {
  // mix test is given no name filter here, so a name is refused rather than silently running every
  // test.
  if (t.name) {
    error = "mix test selects tests by file, not by a name: give a test file such as test/app_test.exs";
    return std::nullopt;
  }
  TestCommand c;
  c.runner = "mix";
  c.toolchain = "Elixir";
  c.argv = {"mix", "test"};
  if (t.path) c.argv.push_back(*t.path);
  return c;
}

std::optional<TestCommand> sbt_command(const TestTarget& t, std::string& error) {
  TestCommand c;
  c.runner = "sbt";
  c.toolchain = "sbt";
  if (t.path && extension_of(*t.path) != ".scala") {
    error = no_selection("sbt", "name a test class or its file");
    return std::nullopt;
  }
  const std::optional<std::string> selected = t.path ? std::optional(stem_of(*t.path)) : t.name;
  // sbt receives the whole command as a single argument. "./src/test/scala/FooSpec.scala" gives
  // "testOnly *FooSpec*", a wildcard match on the class name.
  c.argv = {"sbt", selected ? "testOnly *" + *selected + "*" : "test"};
  return c;
}

std::optional<TestCommand> dart_command(const ProjectProfile& profile, const TestTarget& t) {
  TestCommand c;
  // A Flutter project runs flutter test; either way argv[0] is the runner's own name.
  const bool flutter = profile.framework == "Flutter";
  c.runner = flutter ? "flutter" : "dart";
  c.toolchain = flutter ? "Flutter" : "the Dart SDK";
  c.argv = {c.runner, "test"};
  if (t.name) c.argv.insert(c.argv.end(), {"--name", *t.name});
  if (t.path) c.argv.push_back(*t.path);
  return c;
}

}  // namespace

std::optional<TestCommand> build_tool_test_command(const fs::path& root, const ProjectProfile& profile,
                                                   const TestTarget& target, std::string& error) {
  // Cleared first, so callers can tell a refusal apart from a language this dispatcher does not
  // handle.
  error.clear();
  const std::string& language = profile.language;
  if (language == "java" || language == "kotlin") return jvm_command(root, target, error);
  if (language == "cpp" || language == "c") return native_command(root, target, error);
  if (language == "csharp" || language == "fsharp") return dotnet_command(root, target);
  if (language == "ruby") return ruby_command(root, profile, target, error);
  if (language == "php") return php_command(root, profile, target);
  if (language == "swift") return swift_command(target, error);
  if (language == "elixir") return mix_command(target, error);
  if (language == "scala") return sbt_command(target, error);
  if (language == "dart") return dart_command(profile, target);
  // Any other language, such as python or go, ends here with `error` empty.
  return std::nullopt;
}

}  // namespace brivet
