/*
 * Works out a project's ecosystem, name, language, framework, entry points and scan patterns from
 * marker files at the project root. detect checks the monorepo markers first and then calls
 * detect_by_markers. detect_by_markers collects the build files from kProjectMarkers and picks one
 * ecosystem, by source-file counts when several are present, then hands that ecosystem's files to
 * a parser: node, python, go and rust are parsed here, and the rest in detector helpers. When no
 * marker counts, generic_detection picks the language with the most source files. Marker-parsing
 * failures are logged and fall back to defaults or to generic detection.
 */
#include "brivet_core/index/project_detector.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "brivet_core/index/build_file_profiles.h"
#include "brivet_core/index/internal/detector_support.h"
#include "util/json_io.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

using detector::contains;
using detector::first_dependencies;
using detector::first_group;
using detector::Strings;

// Function-local static logger under the "brivet_core.project_detector" name.
const log::Logger& logger() {
  static const log::Logger l("brivet_core.project_detector");
  return l;
}

// One row of the marker table; a "*.ext" row can contribute several build files.
struct Marker {
  const char* file;       // a root file's name, or "*.ext": every root file with that ending
  const char* ecosystem;  // see ecosystem_endings()
  bool needs_sources;     // a build file of many languages: counts only with sources of its ecosystem
};
// In this order: the first five are the classic markers, each its own
// ecosystem; an ecosystem's first marker decides a tie between ecosystems.
constexpr std::array<Marker, 25> kProjectMarkers{{
    {"package.json", "javascript", false},  {"requirements.txt", "python", false},
    {"go.mod", "go", false},                {"Cargo.toml", "rust", false},
    {"pom.xml", "jvm", false},              {"build.gradle", "jvm", false},
    {"build.gradle.kts", "jvm", false},     {"settings.gradle", "jvm", false},
    {"settings.gradle.kts", "jvm", false},  {"CMakeLists.txt", "native", false},
    {"meson.build", "native", false},       {"configure.ac", "native", false},
    {"Makefile", "native", true},           {"GNUmakefile", "native", true},
    {"*.sln", "dotnet", false},             {"*.csproj", "dotnet", false},
    {"*.fsproj", "dotnet", false},          {"Gemfile", "ruby", false},
    {"*.gemspec", "ruby", false},           {"Rakefile", "ruby", true},
    {"composer.json", "php", false},        {"Package.swift", "swift", false},
    {"mix.exs", "elixir", false},           {"build.sbt", "scala", false},
    {"pubspec.yaml", "dart", false},
}};

// Root paths whose presence marks a monorepo, checked in table order; the first one present names
// the tool.
struct MonorepoMarker {
  const char* path;
  const char* tool;
};
constexpr std::array<MonorepoMarker, 5> kMonorepoMarkers{{{"lerna.json", "lerna"},
                                                          {"pnpm-workspace.yaml", "pnpm"},
                                                          {"nx.json", "nx"},
                                                          {"turbo.json", "turborepo"},
                                                          {"workspace", "cargo"}}};

// The sources that make a generic build file count: code, not headers.
Strings needed_sources(const std::string& ecosystem) {
  // Native counts only real sources, so a Makefile in a tree of headers alone does not make a
  // native project; other ecosystems use their full ending list.
  if (ecosystem == "native") return {".c", ".cc", ".cpp", ".cxx"};
  return detector::ecosystem_endings(ecosystem);
}

// Names of the direct subdirectories of `dir`, sorted; none when it cannot be listed.
Strings subdirectory_names(const fs::path& dir) {
  Strings names;
  std::error_code ec;
  // An unreadable or missing directory gives an empty list rather than an exception, and an
  // iteration error stops the loop while keeping the names already gathered.
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // is_directory follows links, so a link to a directory is listed; an error on one entry only
    // skips that entry.
    if (it->is_directory(kind_ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A string member's value; `fallback` when it is absent or not a string.
std::string string_member(const Json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  // A non-string value also yields the fallback: "version": 2 gives the fallback text.
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// "['a', 'b']"
std::string quoted_list(const Strings& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// Everything before the first `separator`, or the whole string when it is absent: "flask>=2.0"
// with ">=" gives "flask".
std::string strip_before(const std::string& s, std::string_view separator) {
  return s.substr(0, s.find(separator));
}

// `pattern` with every "/*" removed, in one left-to-right pass.
std::string without_slash_stars(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "/*") == 0) {
      // Together with the loop's own increment, this skips both '/' and '*'.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

UniversalProjectDetector::UniversalProjectDetector(fs::path root) : root_(std::move(root)) {
  fs::path absolute = fs::absolute(root_).lexically_normal();
  // For example "/home/p/" has an empty filename, so its parent "/home/p" supplies "p".
  if (absolute.filename().empty()) absolute = absolute.parent_path();  // "dir/" or "dir/."
  root_name_ = absolute.filename().string();
}

// Filesystem errors, such as permission denied, read as absent.
bool UniversalProjectDetector::exists(const std::string& rel) const {
  std::error_code ec;
  return fs::exists(root_ / rel, ec);
}

ProjectProfile UniversalProjectDetector::detect() {
  logger().info("Detecting project type in: " + root_.string());
  // The profile still comes from detect_by_markers, so a monorepo without a project marker gets
  // the generic profile with is_monorepo set.
  for (const auto& marker : kMonorepoMarkers) {
    if (!exists(marker.path)) continue;
    const std::string tool = marker.tool;
    logger().info("Detected " + tool + " monorepo");
    ProjectProfile profile = detect_by_markers();
    profile.is_monorepo = true;
    // Only lerna and pnpm lead to package discovery; the other tools only set is_monorepo.
    if (tool == "lerna" || tool == "pnpm") profile.sub_packages = find_npm_packages();
    return profile;
  }
  return detect_by_markers();
}

ProjectProfile UniversalProjectDetector::detect_by_markers() const {
  // Walks the tree only when a needs_sources marker or a tie-break first asks for counts; one walk
  // then serves both.
  detector::EndingCounts counts(root_, detector::all_source_endings());
  // The build files present, in table order, each with its ecosystem.
  Strings files;
  Strings ecosystems;  // of each file
  for (const auto& marker : kProjectMarkers) {
    const std::string pattern = marker.file;
    // "*" rows list the matching root files, sorted; other rows test one path, where exists also
    // accepts a directory of that name.
    const Strings found = pattern.starts_with("*") ? detector::root_files_ending_in(root_, pattern.substr(1))
                          : exists(pattern)        ? Strings{pattern}
                                                   : Strings{};
    if (found.empty()) continue;
    // For example, a Makefile in a tree with no .c/.cc/.cpp/.cxx file is dropped entirely: it
    // neither joins build_files nor selects native.
    if (marker.needs_sources && counts.count(needed_sources(marker.ecosystem)) == 0) continue;
    for (const auto& f : found) {
      files.push_back(f);
      ecosystems.emplace_back(marker.ecosystem);
    }
  }
  if (files.empty()) return generic_detection();

  Strings distinct;  // ecosystems in order of their first build file
  for (const auto& e : ecosystems) {
    if (!contains(distinct, e)) distinct.push_back(e);
  }
  // Never empty here, since files was non-empty.
  std::string chosen = distinct.front();
  if (distinct.size() > 1) {
    logger().info("Multiple project markers found: " + quoted_list(files));
    std::size_t best_count = 0;
    // Example: with package.json and CMakeLists.txt present, 10 JavaScript against 40 native
    // sources picks native, while 10 against 10 keeps javascript.
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      const std::size_t count = counts.count(detector::ecosystem_endings(distinct[i]));
      if (i == 0 || count > best_count) {  // strictly more: the earlier ecosystem keeps a tie
        chosen = distinct[i];
        best_count = count;
      }
    }
    logger().info("Dominant language by file count: " + detector::ecosystem_language(chosen, counts) + " (" +
                  std::to_string(best_count) + " files)");
  }
  Strings own;  // the chosen ecosystem's build files
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (ecosystems[i] == chosen) own.push_back(files[i]);
  }
  // The parser gets only the chosen ecosystem's files and the shared counts, so no second walk
  // happens.
  ProjectProfile profile = parse_ecosystem(chosen, own, counts);
  // Overrides the parser's value with every marker file found, across all ecosystems.
  profile.build_files = files;
  if (distinct.size() == 1) logger().info("Detected " + profile.language + " project: " + profile.name);
  return profile;
}

ProjectProfile UniversalProjectDetector::parse_ecosystem(const std::string& ecosystem, const Strings& markers,
                                                         detector::EndingCounts& counts) const {
  // These four parsers read their own fixed marker file and ignore `markers`.
  if (ecosystem == "javascript") return parse_node();
  if (ecosystem == "python") return parse_python();
  if (ecosystem == "go") return parse_go();
  if (ecosystem == "rust") return parse_rust();
  const detector::BuildFiles in{root_, root_name_, markers, counts};
  if (ecosystem == "jvm") return detector::jvm_profile(in);
  if (ecosystem == "native") return detector::native_profile(in);
  if (ecosystem == "dotnet") return detector::dotnet_profile(in);
  if (ecosystem == "ruby") return detector::ruby_profile(in);
  if (ecosystem == "php") return detector::php_profile(in);
  if (ecosystem == "swift") return detector::swift_profile(in);
  if (ecosystem == "elixir") return detector::elixir_profile(in);
  if (ecosystem == "scala") return detector::scala_profile(in);
  if (ecosystem == "dart") return detector::dart_profile(in);
  // Reached only for a table ecosystem that has no branch here.
  throw std::logic_error("no parser for " + ecosystem);
}

ProjectProfile UniversalProjectDetector::parse_node() const {
  try {
    // Any failure here, including unreadable text, bad JSON or non-object sections, replaces the
    // whole profile with generic_detection.
    const Json data = parse_json(detector::read_text(root_, root_ / "package.json"));
    if (!data.is_object()) throw std::runtime_error("package.json does not hold an object");

    Strings deps;
    // dependencies come before devDependencies, and a name in both is kept once, at its first
    // place.
    for (const char* section : {"dependencies", "devDependencies"}) {
      const auto it = data.find(section);
      if (it == data.end()) continue;
      if (!it->is_object()) throw std::runtime_error(std::string("\"") + section + "\" is not an object");
      for (const auto& [key, value] : it->items()) {
        if (!contains(deps, key)) deps.push_back(key);
      }
    }

    ProjectProfile p;
    p.name = string_member(data, "name", root_name_);
    p.language = contains(deps, "typescript") ? "typescript" : "javascript";
    p.build_system = "npm";
    p.version = string_member(data, "version", "0.0.0");
    if (contains(deps, "express")) {
      p.framework = "Express";
    } else if (contains(deps, "react") || contains(deps, "next")) {
      // When both react and next are present, React wins.
      p.framework = contains(deps, "react") ? "React" : "Next.js";
    } else if (contains(deps, "vue")) {
      p.framework = "Vue.js";
    } else if (contains(deps, "@angular/core")) {
      p.framework = "Angular";
    }
    if (contains(deps, "jest")) {
      p.test_framework = "Jest";
    } else if (contains(deps, "mocha")) {
      p.test_framework = "Mocha";
    } else if (contains(deps, "vitest")) {
      p.test_framework = "Vitest";
    }
    // main is listed first, and the common entry files are added after it without repeating a name
    // equal to main, such as "index.js".
    const std::string main = string_member(data, "main", "");
    if (!main.empty()) p.entry_points.push_back(main);
    for (const char* entry : {"index.js", "server.js", "app.js", "src/index.js", "src/main.js"}) {
      if (exists(entry) && !contains(p.entry_points, entry)) p.entry_points.emplace_back(entry);
    }
    p.test_dirs = {"test", "tests", "__tests__", "spec"};
    p.scan_patterns = {{"extensions", {".js", ".jsx", ".ts", ".tsx", ".mjs"}},
                       {"exclude", {"node_modules", "dist", "build", ".next", "coverage"}}};
    p.dependencies = first_dependencies(deps);
    return p;
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to parse package.json: ") + e.what());
    return generic_detection();
  }
}

ProjectProfile UniversalProjectDetector::parse_python() const {
  Strings deps;
  try {
    // A missing or unreadable file only logs a warning, and the profile is still built with no
    // dependencies.
    const std::string content = detector::read_text(root_, root_ / "requirements.txt");
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      const std::string line = content.substr(start, end - start);
      start = end + 1;
      // Lines that are blank after trimming, or whose first character is '#', are skipped.
      if (text::trim(line).empty() || line.front() == '#') continue;
      // Each cut keeps the text before the operator: "Django==4.2" gives "Django", and "flask >=
      // 2.0" gives "flask" after trimming. Other operators stay in the name.
      deps.push_back(text::trim(strip_before(strip_before(strip_before(line, "=="), ">="), "<=")));
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Failed to parse requirements.txt: ") + e.what());
  }

  // Framework tests are case-insensitive, while the stored dependencies keep their original case.
  Strings lowered;
  for (const auto& d : deps) lowered.push_back(text::lower(d));
  ProjectProfile p;
  p.name = root_name_;
  p.language = "python";
  p.build_system = "pip";
  if (contains(lowered, "django")) {
    p.framework = "Django";
  } else if (contains(lowered, "flask")) {
    p.framework = "Flask";
  } else if (contains(lowered, "fastapi")) {
    p.framework = "FastAPI";
  }
  if (contains(lowered, "pytest")) {
    p.test_framework = "pytest";
  } else if (contains(lowered, "unittest")) {
    p.test_framework = "unittest";
  }
  for (const char* entry : {"main.py", "app.py", "server.py", "manage.py", "run.py"}) {
    if (exists(entry)) p.entry_points.emplace_back(entry);
  }
  p.test_dirs = {"tests", "test"};
  p.scan_patterns = {{"extensions", {".py"}}, {"exclude", {"__pycache__", "venv", "env", ".venv", ".pytest_cache"}}};
  p.dependencies = first_dependencies(deps);
  return p;
}

ProjectProfile UniversalProjectDetector::parse_go() const {
  static const Regex module_re(R"(module\s+(\S+))");
  // dotall lets the lazy group span the lines of a "require ( ... )" block; only the first block
  // is read.
  static const Regex require_re(R"(require\s*\((.*?)\))", RegexOptions{.dotall = true});
  // multiline makes ^ match at every line start, taking the first word of each line in the block.
  static const Regex first_word_re(R"(^\s*(\S+))", RegexOptions{.multiline = true});

  ProjectProfile p;
  p.name = root_name_;
  p.language = "go";
  p.build_system = "go";
  Strings deps;
  try {
    const std::string content = detector::read_text(root_, root_ / "go.mod");
    // Keeps the last path segment: "example.org/team/svc" gives "svc". With no '/', rfind returns
    // npos and npos + 1 wraps to 0, so the whole module name is kept.
    if (auto module = first_group(module_re, content)) p.name = module->substr(module->rfind('/') + 1);
    if (auto block = first_group(require_re, content)) {
      for (const auto& m : first_word_re.find_all(*block)) {
        std::string word = m.str(1);
        // Lines whose first word begins with "//" are skipped.
        if (!word.starts_with("//")) deps.push_back(std::move(word));
      }
    }
    std::string joined;
    // Joined with spaces so one substring search checks all module paths.
    for (const auto& d : deps) joined += (joined.empty() ? "" : " ") + d;
    if (joined.find("gin-gonic/gin") != std::string::npos) {
      p.framework = "Gin";
    } else if (joined.find("labstack/echo") != std::string::npos) {
      p.framework = "Echo";
    } else if (joined.find("gorilla/mux") != std::string::npos) {
      p.framework = "Gorilla Mux";
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Failed to parse go.mod: ") + e.what());
  }

  for (const char* entry : {"main.go", "cmd/main.go"}) {
    if (exists(entry)) p.entry_points.emplace_back(entry);
  }
  const fs::path cmd = root_ / "cmd";
  // These entries are joined onto root_, unlike the relative entries above.
  for (const auto& sub : subdirectory_names(cmd)) {
    const fs::path main = cmd / sub / "main.go";
    std::error_code ec;
    if (fs::exists(main, ec)) p.entry_points.push_back(main.string());
  }
  p.test_framework = "testing";
  p.test_dirs = {"*_test.go"};
  p.scan_patterns = {{"extensions", {".go"}}, {"exclude", {"vendor", "testdata"}}};
  p.dependencies = first_dependencies(deps);
  return p;
}

ProjectProfile UniversalProjectDetector::parse_rust() const {
  // The first name = "..." in the file wins, whichever table it sits in; version_re works the same
  // way.
  static const Regex name_re(R"re(name\s*=\s*"([^"]+)")re");
  static const Regex version_re(R"re(version\s*=\s*"([^"]+)")re");

  ProjectProfile p;
  p.name = root_name_;
  p.language = "rust";
  p.build_system = "cargo";
  try {
    const std::string content = detector::read_text(root_, root_ / "Cargo.toml");
    if (auto name = first_group(name_re, content)) p.name = *name;
    // Stays unset when no version line matches.
    p.version = first_group(version_re, content);
    // Substring tests over the whole file text; actix-web is checked before rocket.
    if (content.find("actix-web") != std::string::npos) {
      p.framework = "Actix";
    } else if (content.find("rocket") != std::string::npos) {
      p.framework = "Rocket";
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Failed to parse Cargo.toml: ") + e.what());
  }
  for (const char* entry : {"src/main.rs", "src/lib.rs"}) {
    if (exists(entry)) p.entry_points.emplace_back(entry);
  }
  p.test_framework = "cargo test";
  p.test_dirs = {"tests"};
  p.scan_patterns = {{"extensions", {".rs"}}, {"exclude", {"target"}}};
  return p;
}

ProjectProfile UniversalProjectDetector::generic_detection() const {
  logger().info("Using generic detection - no specific project marker found");
  // Parallel tables: extensions[i] gives languages[i]. ".cpp" and ".cc" both give "cpp", and ".ts"
  // gives "typescript".
  static const Strings extensions{".py", ".js", ".ts",  ".go", ".rs", ".java", ".cpp", ".c",
                                  ".rb", ".php", ".cs", ".kt", ".swift", ".cc"};
  static const Strings languages{"python", "javascript", "typescript", "go",     "rust",  "java",  "cpp",
                                 "c",      "ruby",       "php",        "csharp", "kotlin", "swift", "cpp"};
  const auto counts = detector::count_name_endings(root_, extensions);

  ProjectProfile p;
  p.name = root_name_;
  // Ties go to the earlier extension, so 5 ".py" files against 5 ".js" files gives python.
  const auto best = std::max_element(counts.begin(), counts.end());  // the first of equal maxima
  // counts has one entry per extension, so an all-zero result means no recognised source file
  // anywhere.
  if (*best == 0) {
    p.language = "unknown";
    p.scan_patterns = {{"extensions", {}}, {"exclude", {}}};
    return p;
  }
  const auto i = static_cast<std::size_t>(best - counts.begin());
  p.language = languages[i];
  p.scan_patterns = {{"extensions", {extensions[i]}}, {"exclude", {"node_modules", "venv", "target", "build"}}};
  return p;
}

std::vector<std::string> UniversalProjectDetector::find_npm_packages() const {
  Strings packages;
  const fs::path manifest = root_ / "package.json";
  if (!exists("package.json")) return packages;
  try {
    const Json data = parse_json(detector::read_text(root_, manifest));
    if (!data.is_object()) throw std::runtime_error("package.json does not hold an object");
    Json workspaces = Json::array();
    // "workspaces" may be a list or an object with a "packages" list; an object without "packages"
    // yields an empty list.
    if (const auto it = data.find("workspaces"); it != data.end()) {
      workspaces = *it;
      if (workspaces.is_object()) {
        const auto pkgs = workspaces.find("packages");
        workspaces = pkgs != workspaces.end() ? *pkgs : Json::array();
      }
    }
    // Malformed input ends the scan with a warning, keeping the packages found before the failure.
    if (!workspaces.is_array()) throw std::runtime_error("\"workspaces\" is not a list of patterns");

    for (const auto& entry : workspaces) {
      if (!entry.is_string()) throw std::runtime_error("workspace pattern is not text: " + json_to_text(entry));
      const std::string pattern = entry.get<std::string>();
      // Patterns without '*' are listed as written, without checking the path.
      if (pattern.find('*') == std::string::npos) {
        packages.push_back(pattern);
        continue;
      }
      const std::string base = without_slash_stars(pattern);
      std::error_code ec;
      if (!fs::is_directory(root_ / base, ec)) continue;
      for (const auto& sub : subdirectory_names(root_ / base)) {
        if (fs::exists(root_ / base / sub / "package.json", ec)) {
          packages.push_back((fs::path(base) / sub).lexically_normal().generic_string());
        }
      }
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Failed to parse workspaces: ") + e.what());
  }
  return packages;
}

// Compares a root file name with the markers. "*.sln" matches "app.sln" but not ".sln" alone,
// because the name must be longer than the ending; monorepo paths are compared whole.
bool is_detection_input(const std::string& root_file_name) {
  for (const auto& m : kProjectMarkers) {
    const std::string_view file = m.file;
    if (file.starts_with("*") ? root_file_name.size() > file.size() - 1 && root_file_name.ends_with(file.substr(1))
                              : root_file_name == file) {
      return true;
    }
  }
  for (const auto& m : kMonorepoMarkers) {
    if (root_file_name == m.path) return true;
  }
  return false;
}

Json profile_to_index_json(const ProjectProfile& profile) {
  // An unset framework or version becomes JSON null; build_files, dependencies and scan patterns
  // are not written.
  auto optional_text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json out = Json::object();
  out["name"] = profile.name;
  out["language"] = profile.language;
  out["framework"] = optional_text(profile.framework);
  out["version"] = optional_text(profile.version);
  out["entry_points"] = profile.entry_points;
  out["is_monorepo"] = profile.is_monorepo;
  return out;
}

}  // namespace brivet
