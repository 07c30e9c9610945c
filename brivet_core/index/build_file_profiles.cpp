/*
 * Builds a ProjectProfile for each build ecosystem from the marker files found at a project root.
 * Each profile function starts from base(), reads its marker files through marker_text, and uses
 * regexes (or JSON for composer.json) to pull out the name, version, dependencies, framework and
 * test framework. It then fills in entry points, test directories and scan patterns. The extension
 * tables map each ecosystem to its file endings, and ecosystem_language uses the counted endings
 * to choose a language inside the JVM, native and .NET ecosystems. A marker that cannot be read is
 * logged and skipped, so the profile keeps the values it already has.
 */
#include "brivet_core/index/build_file_profiles.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "util/json_io.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/text.h"

namespace brivet::detector {
namespace fs = std::filesystem;
namespace {

// Built on first use and shared by every profile function for warnings.
const log::Logger& logger() {
  static const log::Logger l("brivet_core.project_detector");
  return l;
}

// These ending groups feed both the ecosystem_endings table and the per-language counts compared
// in ecosystem_language.
const Strings kJava{".java"};
const Strings kKotlin{".kt"};
const Strings kC{".c"};
const Strings kCpp{".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"};
const Strings kCSharp{".cs"};
const Strings kFSharp{".fs"};

// Concatenates the groups in the order given and keeps any duplicates.
Strings joined(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The marker's text, or nullopt after a warning naming it.
std::optional<std::string> marker_text(const BuildFiles& in, const std::string& marker) {
  // Any exception from read_text, whether from reading or path handling, becomes a warning and
  // nullopt, so callers just skip that marker.
  try {
    return read_text(in.root, in.root / marker);
  } catch (const std::exception& e) {
    logger().warning("Failed to parse " + marker + ": " + e.what());
    return std::nullopt;
  }
}

// Compares marker names exactly, so "CMakeLists.txt" does not match "cmakelists.txt".
bool has_marker(const BuildFiles& in, const std::string& marker) { return contains(in.markers, marker); }

// The first marker that ends in `ending` ("app.csproj" for ".csproj").
std::optional<std::string> marker_ending_in(const BuildFiles& in, std::string_view ending) {
  // The result follows the order of in.markers, so with two .csproj files the first one listed
  // wins.
  for (const auto& m : in.markers) {
    if (m.ends_with(ending)) return m;
  }
  return std::nullopt;
}

// Appends to entry_points only the entries that exist under the root, in the order listed, and
// skips any entry already present.
void add_existing(const BuildFiles& in, ProjectProfile& p, std::initializer_list<const char*> entries) {
  for (const char* entry : entries) {
    if (exists(in.root, entry) && !contains(p.entry_points, entry)) p.entry_points.emplace_back(entry);
  }
}

// The name starts as the root directory's name, and profiles overwrite it only when a build file
// yields one.
ProjectProfile base(const BuildFiles& in, std::string language, std::string build_system) {
  ProjectProfile p;
  p.name = in.root_name;
  p.language = std::move(language);
  p.build_system = std::move(build_system);
  return p;
}

// The first dependency in `deps` (compared lower-cased) that `rules` names,
// as that rule's framework.
std::optional<std::string> framework_of(const Strings& deps,
                                        std::initializer_list<std::pair<const char*, const char*>> rules) {
  // The order of the rules decides the result, not the order of the deps: with deps {"NUnit",
  // "xunit"} the xunit rule is tried first and gives "xUnit". Only the dependency is lower-cased,
  // so the rule keys must already be lower case.
  for (const auto& [dep, framework] : rules) {
    for (const auto& d : deps) {
      if (text::lower(d) == dep) return std::string(framework);
    }
  }
  return std::nullopt;
}

}  // namespace

const Strings& all_source_endings() {
  static const Strings all = {".js", ".jsx", ".ts", ".tsx", ".py", ".go", ".rs", ".java", ".kt", ".c", ".h",
                              ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx", ".cs", ".fs", ".rb", ".php", ".swift",
                              ".ex", ".exs", ".scala", ".dart"};
  return all;
}

// Returns a reference into a static map and throws logic_error for a name the table lacks.
const Strings& ecosystem_endings(const std::string& ecosystem) {
  static const std::map<std::string, Strings> table = {
      {"javascript", {".js", ".jsx", ".ts", ".tsx"}},
      {"python", {".py"}},
      {"go", {".go"}},
      {"rust", {".rs"}},
      {"jvm", joined({kJava, kKotlin})},
      {"native", joined({kC, {".h"}, kCpp})},
      {"dotnet", joined({kCSharp, kFSharp})},
      {"ruby", {".rb"}},
      {"php", {".php"}},
      {"swift", {".swift"}},
      {"elixir", {".ex", ".exs"}},
      {"scala", {".scala"}},
      {"dart", {".dart"}},
  };
  const auto it = table.find(ecosystem);
  if (it == table.end()) throw std::logic_error("unknown ecosystem " + ecosystem);
  return it->second;
}

// A tie goes to the second language: 3 .kt and 3 .java files give "java". For "native", C wins
// only if there are more .c files than all C++ endings together, and ".h" counts toward neither.
// Other ecosystems use their own name as the language.
std::string ecosystem_language(const std::string& ecosystem, EndingCounts& counts) {
  if (ecosystem == "jvm") return counts.count(kKotlin) > counts.count(kJava) ? "kotlin" : "java";
  if (ecosystem == "native") return counts.count(kC) > counts.count(kCpp) ? "c" : "cpp";
  if (ecosystem == "dotnet") return counts.count(kFSharp) > counts.count(kCSharp) ? "fsharp" : "csharp";
  return ecosystem;
}

// ---- Maven and Gradle ----

ProjectProfile jvm_profile(const BuildFiles& in) {
  // artifact_re takes the first <artifactId> anywhere in pom.xml, wherever it appears.
  static const Regex artifact_re(R"(<artifactId>([^<]+)</artifactId>)");
  static const Regex root_name_re(R"re(rootProject\.name\s*=\s*['"]([^'"]+)['"])re");
  static const Regex version_re(R"re(^\s*version\s*=?\s*['"]([^'"]+)['"])re", RegexOptions{.multiline = true});

  // Gradle is assumed whenever pom.xml is absent, even if no Gradle file is present.
  const bool maven = has_marker(in, "pom.xml");
  ProjectProfile p = base(in, ecosystem_language("jvm", in.counts), maven ? "maven" : "gradle");
  std::string build_text;
  if (maven) {
    if (auto content = marker_text(in, "pom.xml")) {
      if (auto artifact = first_group(artifact_re, *content)) p.name = *artifact;
      build_text = *content;
    }
  } else {
    // The Kotlin-script file is checked first, and the loop stops at the first file present even
    // if reading it failed.
    for (const char* settings : {"settings.gradle.kts", "settings.gradle"}) {
      if (!has_marker(in, settings)) continue;
      if (auto content = marker_text(in, settings)) {
        if (auto name = first_group(root_name_re, *content)) p.name = *name;
      }
      break;
    }
    for (const char* build : {"build.gradle.kts", "build.gradle"}) {
      if (!has_marker(in, build)) continue;
      if (auto content = marker_text(in, build)) {
        // Only Gradle sets a version; a Maven profile leaves it unset.
        p.version = first_group(version_re, *content);
        build_text = *content;
      }
      break;
    }
  }
  // Checked in order, so Spring Boot wins over Android and Android over Ktor. Empty build_text
  // matches none of them.
  if (build_text.find("spring-boot") != std::string::npos ||
      build_text.find("org.springframework.boot") != std::string::npos) {
    p.framework = "Spring Boot";
  } else if (build_text.find("com.android.") != std::string::npos) {
    p.framework = "Android";
  } else if (build_text.find("io.ktor") != std::string::npos) {
    p.framework = "Ktor";
  }
  // Maven's entry point is set even if that directory does not exist, while Gradle keeps only the
  // directories that exist.
  if (maven) {
    p.entry_points = {"src/main/java"};
  } else {
    add_existing(in, p, {"src/main/java", "src/main/kotlin", "app/src/main/java", "app/src/main/kotlin"});
  }
  p.test_framework = "JUnit";
  p.test_dirs = {"src/test"};
  // Index 0 holds the extensions and index 1 the excludes; the Kotlin widening below relies on
  // this order.
  p.scan_patterns = {{"extensions", maven ? Strings{".java"} : Strings{".java", ".kt"}},
                     {"exclude", maven ? Strings{"target", "build"} : Strings{"build", ".gradle", "target"}}};
  if (maven && p.language == "kotlin") p.scan_patterns[0].second = {".java", ".kt"};
  return p;
}

// ---- CMake, Meson, Autotools, Make ----

ProjectProfile native_profile(const BuildFiles& in) {
  // Group 2 holds the rest of the arguments up to the first ")", and the version is sought only
  // there. For example, "project(foo VERSION 1.2.3 LANGUAGES CXX)" gives the name foo and the
  // version 1.2.3.
  static const Regex cmake_project_re(R"(^\s*project\s*\(\s*([A-Za-z0-9_.+-]+)([^)]*)\))",
                                      RegexOptions{.caseless = true, .multiline = true});
  static const Regex cmake_version_re(R"(\bVERSION\s+([0-9][0-9A-Za-z.]*))");
  static const Regex find_package_re(R"(find_package\s*\(\s*([A-Za-z0-9_]+))", RegexOptions{.caseless = true});
  static const Regex meson_project_re(R"(project\s*\(\s*'([^']+)')");
  static const Regex meson_version_re(R"(\bversion\s*:\s*'([^']+)')");
  static const Regex meson_dependency_re(R"(dependency\s*\(\s*'([^']+)')");
  static const Regex ac_init_re(R"(AC_INIT\(\s*\[?([^\],)]+)\]?\s*(?:,\s*\[?([^\],)]+)\]?)?)");

  // When several markers exist, CMake takes precedence over Meson, Meson over Autotools, and make
  // is the fallback.
  const std::string build_system = has_marker(in, "CMakeLists.txt") ? "cmake"
                                   : has_marker(in, "meson.build")   ? "meson"
                                   : has_marker(in, "configure.ac")  ? "autotools"
                                                                     : "make";
  ProjectProfile p = base(in, ecosystem_language("native", in.counts), build_system);
  Strings deps;
  if (build_system == "cmake") {
    if (auto content = marker_text(in, "CMakeLists.txt")) {
      if (auto m = cmake_project_re.search(*content)) {
        p.name = m->str(1);
        p.version = first_group(cmake_version_re, m->str(2));
      }
      deps = all_first_groups(find_package_re, *content);
      const std::string lower = text::lower(*content);
      // Searching the lower-cased text lets "ENABLE_TESTING" and "include(CTest)" match as well.
      if (lower.find("enable_testing") != std::string::npos || lower.find("include(ctest)") != std::string::npos) {
        p.test_framework = "CTest";
      }
    }
  } else if (build_system == "meson") {
    if (auto content = marker_text(in, "meson.build")) {
      if (auto name = first_group(meson_project_re, *content)) p.name = *name;
      p.version = first_group(meson_version_re, *content);
      deps = all_first_groups(meson_dependency_re, *content);
      // Set whenever meson.build could be read, whatever its contents.
      p.test_framework = "meson test";
    }
  } else if (build_system == "autotools") {
    if (auto content = marker_text(in, "configure.ac")) {
      // Brackets are optional and both parts are trimmed: "AC_INIT([hello], [2.1])" gives the name
      // hello and the version 2.1. The version is set only when the second argument is present.
      if (auto m = ac_init_re.search(*content)) {
        p.name = text::trim(m->str(1));
        if (m->matched(2)) p.version = text::trim(m->str(2));
      }
    }
  }
  // Autotools and make profiles set no test framework.
  add_existing(in, p, {"main.c", "main.cpp", "main.cc", "src/main.c", "src/main.cpp", "src/main.cc"});
  p.test_dirs = {"test", "tests"};
  p.scan_patterns = {{"extensions", {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp"}},
                     {"exclude", {"build", "builddir", "cmake-build-debug", "cmake-build-release", "third_party"}}};
  p.dependencies = first_dependencies(deps);
  return p;
}

// ---- .NET ----

ProjectProfile dotnet_profile(const BuildFiles& in) {
  static const Regex version_re(R"(<Version>([^<]+)</Version>)");
  static const Regex package_re(R"re(<PackageReference\s+Include\s*=\s*"([^"]+)")re");

  ProjectProfile p = base(in, ecosystem_language("dotnet", in.counts), "dotnet");
  // A solution file names the project. A .csproj is preferred over a .fsproj as the file to read.
  const auto solution = marker_ending_in(in, ".sln");
  auto project = marker_ending_in(in, ".csproj");
  if (!project) project = marker_ending_in(in, ".fsproj");
  // F# is forced only when there is no solution, the project file is a .fsproj and no C# files
  // were counted; otherwise the count-based choice stays.
  if (project && !solution && project->ends_with(".fsproj") && in.counts.count(kCSharp) == 0) p.language = "fsharp";
  if (solution) {
    p.name = fs::path(*solution).stem().string();
  } else if (project) {
    p.name = fs::path(*project).stem().string();
  }
  Strings deps;
  if (project) {
    // Version, packages and the web SDK are read only from the project file, never from the
    // solution.
    if (auto content = marker_text(in, *project)) {
      p.version = first_group(version_re, *content);
      deps = all_first_groups(package_re, *content);
      if (content->find("Microsoft.NET.Sdk.Web") != std::string::npos) p.framework = "ASP.NET Core";
    }
  }
  // Matches only whole, lower-cased package names: "xUnit" matches, but
  // "xunit.runner.visualstudio" does not.
  p.test_framework = framework_of(deps, {{"xunit", "xUnit"}, {"nunit", "NUnit"}, {"mstest.testframework", "MSTest"}});
  add_existing(in, p, {"Program.cs", "Program.fs"});
  p.test_dirs = {"tests", "test"};
  p.scan_patterns = {{"extensions", {".cs", ".fs"}}, {"exclude", {"bin", "obj"}}};
  p.dependencies = first_dependencies(deps);
  return p;
}

// ---- Ruby ----

ProjectProfile ruby_profile(const BuildFiles& in) {
  static const Regex gem_re(R"re(^\s*gem\s+['"]([^'"]+)['"])re", RegexOptions{.multiline = true});
  static const Regex spec_name_re(R"re(\.name\s*=\s*['"]([^'"]+)['"])re");
  static const Regex spec_version_re(R"re(\.version\s*=\s*['"]([^'"]+)['"])re");
  static const Regex spec_dependency_re(R"re(add_(?:development_|runtime_)?dependency\s*\(?\s*['"]([^'"]+)['"])re");

  // If both files exist, Gemfile takes precedence over a .gemspec, and rake is the fallback.
  const bool bundler = has_marker(in, "Gemfile");
  const auto gemspec = marker_ending_in(in, ".gemspec");
  ProjectProfile p = base(in, "ruby", bundler ? "bundler" : gemspec ? "gem" : "rake");
  Strings deps;
  if (bundler) {
    if (auto content = marker_text(in, "Gemfile")) deps = all_first_groups(gem_re, *content);
  }
  if (gemspec) {
    if (auto content = marker_text(in, *gemspec)) {
      if (auto name = first_group(spec_name_re, *content)) p.name = *name;
      p.version = first_group(spec_version_re, *content);
      // Gemspec dependencies are added after the Gemfile ones, skipping duplicates, so Gemfile
      // order comes first.
      for (auto& d : all_first_groups(spec_dependency_re, *content)) {
        if (!contains(deps, d)) deps.push_back(std::move(d));
      }
    }
  }
  p.framework = framework_of(deps, {{"rails", "Rails"}, {"sinatra", "Sinatra"}, {"hanami", "Hanami"}});
  // With the error_code overload, a failed check counts as "not a directory". RSpec is checked
  // first, and a spec directory alone is enough for it.
  std::error_code ec;
  if (contains(deps, "rspec") || contains(deps, "rspec-rails") || fs::is_directory(in.root / "spec", ec)) {
    p.test_framework = "RSpec";
  } else if (contains(deps, "minitest") || fs::is_directory(in.root / "test", ec)) {
    p.test_framework = "Minitest";
  }
  add_existing(in, p, {"config.ru", "app.rb", "main.rb", "lib"});
  p.test_dirs = {"spec", "test"};
  p.scan_patterns = {{"extensions", {".rb"}}, {"exclude", {"vendor", ".bundle", "tmp", "log"}}};
  p.dependencies = first_dependencies(deps);
  return p;
}

// ---- PHP ----

ProjectProfile php_profile(const BuildFiles& in) {
  ProjectProfile p = base(in, "php", "composer");
  Strings deps;
  // Any parse or shape error is logged, and fields set before the error are kept.
  if (auto content = marker_text(in, "composer.json")) {
    try {
      const Json data = parse_json(*content);
      if (!data.is_object()) throw std::runtime_error("composer.json does not hold an object");
      if (auto it = data.find("name"); it != data.end() && it->is_string()) p.name = it->get<std::string>();
      if (auto it = data.find("version"); it != data.end() && it->is_string()) p.version = it->get<std::string>();
      for (const char* section : {"require", "require-dev"}) {
        const auto it = data.find(section);
        if (it == data.end() || !it->is_object()) continue;
        for (const auto& [key, value] : it->items()) {
          // Skips the php version requirement and ext- extension requirements. The require section
          // comes before require-dev, so its order is kept first.
          if (key != "php" && !key.starts_with("ext-") && !contains(deps, key)) deps.push_back(key);
        }
      }
    } catch (const std::exception& e) {
      logger().warning(std::string("Failed to parse composer.json: ") + e.what());
    }
  }
  p.framework = framework_of(deps, {{"laravel/framework", "Laravel"},
                                    {"symfony/framework-bundle", "Symfony"},
                                    {"slim/slim", "Slim"}});
  p.test_framework = framework_of(deps, {{"pestphp/pest", "Pest"}, {"phpunit/phpunit", "PHPUnit"}});
  add_existing(in, p, {"index.php", "public/index.php", "artisan"});
  p.test_dirs = {"tests"};
  p.scan_patterns = {{"extensions", {".php"}}, {"exclude", {"vendor", "storage", "cache"}}};
  p.dependencies = first_dependencies(deps);
  return p;
}

// ---- Swift, Elixir, Scala, Dart ----

ProjectProfile swift_profile(const BuildFiles& in) {
  // Takes the first "name:" in the manifest, wherever it appears.
  static const Regex name_re(R"re(\bname\s*:\s*"([^"]+)")re");
  // Captures the url argument of each .package(...), allowing an optional name: before it, so the
  // dependencies are URLs.
  static const Regex package_url_re(R"re(\.package\s*\(\s*(?:name\s*:\s*"[^"]*"\s*,\s*)?url\s*:\s*"([^"]+)")re");
  ProjectProfile p = base(in, "swift", "swiftpm");
  if (auto content = marker_text(in, "Package.swift")) {
    if (auto name = first_group(name_re, *content)) p.name = *name;
    p.dependencies = first_dependencies(all_first_groups(package_url_re, *content));
    if (content->find("vapor/vapor") != std::string::npos) p.framework = "Vapor";
  }
  add_existing(in, p, {"Sources"});
  p.test_framework = "XCTest";
  p.test_dirs = {"Tests"};
  p.scan_patterns = {{"extensions", {".swift"}}, {"exclude", {".build", ".swiftpm"}}};
  return p;
}

ProjectProfile elixir_profile(const BuildFiles& in) {
  static const Regex app_re(R"(\bapp\s*:\s*:([A-Za-z0-9_]+))");
  static const Regex version_re(R"re(\bversion\s*:\s*"([^"]+)")re");
  static const Regex dep_re(R"(\{\s*:([A-Za-z0-9_]+)\s*,)");
  ProjectProfile p = base(in, "elixir", "mix");
  if (auto content = marker_text(in, "mix.exs")) {
    if (auto app = first_group(app_re, *content)) p.name = *app;
    p.version = first_group(version_re, *content);
    // Dependency tuples are collected from "defp deps" to the end of the file. Phoenix is then
    // detected only if it remains in p.dependencies after first_dependencies.
    const auto deps_at = content->find("defp deps");
    if (deps_at != std::string::npos) {
      p.dependencies = first_dependencies(all_first_groups(dep_re, std::string_view(*content).substr(deps_at)));
    }
  }
  p.framework = framework_of(p.dependencies, {{"phoenix", "Phoenix"}});
  p.test_framework = "ExUnit";
  add_existing(in, p, {"lib"});
  p.test_dirs = {"test"};
  p.scan_patterns = {{"extensions", {".ex", ".exs"}}, {"exclude", {"_build", "deps"}}};
  return p;
}

ProjectProfile scala_profile(const BuildFiles& in) {
  static const Regex name_re(R"re(\bname\s*:=\s*"([^"]+)")re");
  static const Regex version_re(R"re(\bversion\s*:=\s*"([^"]+)")re");
  ProjectProfile p = base(in, "scala", "sbt");
  if (auto content = marker_text(in, "build.sbt")) {
    if (auto name = first_group(name_re, *content)) p.name = *name;
    p.version = first_group(version_re, *content);
    if (content->find("scalatest") != std::string::npos) {
      p.test_framework = "ScalaTest";
    } else if (content->find("munit") != std::string::npos) {
      p.test_framework = "MUnit";
    }
    if (content->find("com.typesafe.play") != std::string::npos || content->find("PlayScala") != std::string::npos) {
      p.framework = "Play";
    }
  }
  add_existing(in, p, {"src/main/scala"});
  p.test_dirs = {"src/test"};
  p.scan_patterns = {{"extensions", {".scala"}}, {"exclude", {"target", "project/target"}}};
  return p;
}

ProjectProfile dart_profile(const BuildFiles& in) {
  // The name must start a line and may be quoted; the version runs up to whitespace or a quote.
  static const Regex name_re(R"(^name:\s*['"]?([A-Za-z0-9_]+))", RegexOptions{.multiline = true});
  static const Regex version_re(R"(^version:\s*['"]?([^\s'"]+))", RegexOptions{.multiline = true});
  // Matches an indented "sdk: flutter" line.
  static const Regex flutter_re(R"(^\s+sdk:\s*flutter\b)", RegexOptions{.multiline = true});
  ProjectProfile p = base(in, "dart", "pub");
  if (auto content = marker_text(in, "pubspec.yaml")) {
    if (auto name = first_group(name_re, *content)) p.name = *name;
    p.version = first_group(version_re, *content);
    if (flutter_re.contains(*content)) p.framework = "Flutter";
  }
  // The test command follows the Flutter detection above.
  p.test_framework = p.framework ? "flutter test" : "dart test";
  add_existing(in, p, {"lib/main.dart", "bin"});
  p.test_dirs = {"test"};
  p.scan_patterns = {{"extensions", {".dart"}}, {"exclude", {".dart_tool", "build"}}};
  return p;
}

}  // namespace brivet::detector
