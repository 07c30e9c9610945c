#include "brivet_core/index/project_detector.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "brivet_core/index/source_files.h"
#include "util/json_io.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

using Strings = std::vector<std::string>;

const log::Logger& logger() {
  static const log::Logger l("brivet_core.project_detector");
  return l;
}

struct Marker {
  const char* file;
  const char* language;
};
// Checked in this order; the first one present decides a single-marker project.
constexpr std::array<Marker, 5> kProjectMarkers{{{"package.json", "javascript"},
                                                 {"requirements.txt", "python"},
                                                 {"go.mod", "go"},
                                                 {"Cargo.toml", "rust"},
                                                 {"pom.xml", "java"}}};

struct MonorepoMarker {
  const char* path;
  const char* tool;
};
constexpr std::array<MonorepoMarker, 5> kMonorepoMarkers{{{"lerna.json", "lerna"},
                                                          {"pnpm-workspace.yaml", "pnpm"},
                                                          {"nx.json", "nx"},
                                                          {"turbo.json", "turborepo"},
                                                          {"workspace", "cargo"}}};

constexpr std::size_t kMaxDependencies = 20;

Strings language_extensions(const std::string& language) {
  if (language == "javascript") return {".js", ".jsx", ".ts", ".tsx"};
  if (language == "python") return {".py"};
  if (language == "go") return {".go"};
  if (language == "rust") return {".rs"};
  if (language == "java") return {".java"};
  return {};
}

// For each suffix, the number of entries (files, directories, links) under
// `root` whose names end in it. One walk; links to directories are not
// entered and unreadable directories are passed over.
std::vector<std::size_t> count_name_endings(const fs::path& root, const Strings& suffixes) {
  std::vector<std::size_t> counts(suffixes.size(), 0);
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (std::size_t i = 0; i < suffixes.size(); ++i) {
        if (name.ends_with(suffixes[i])) ++counts[i];
      }
      std::error_code kind_ec;
      if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) pending.push_back(it->path());
    }
  }
  return counts;
}

// Names of the direct subdirectories of `dir`, sorted; none when it cannot be listed.
Strings subdirectory_names(const fs::path& dir) {
  Strings names;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A marker file's text; only a regular file inside the project is read.
std::string read_text(const fs::path& root, const fs::path& path) {
  if (!ProjectBounds(root).contains(path)) {
    throw std::runtime_error("'" + path.string() + "' leads outside the project root");
  }
  std::string error;
  auto text = read_source_text_strict(path, error);
  if (!text) throw std::runtime_error(error);
  return *text;
}

// A string member's value; `fallback` when it is absent or not a string.
std::string string_member(const Json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool contains(const Strings& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Strings first_dependencies(const Strings& all) {
  return Strings(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kMaxDependencies)));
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

std::optional<std::string> first_group(const Regex& regex, std::string_view text) {
  auto m = regex.search(text);
  if (!m) return std::nullopt;
  return m->str(1);
}

std::string strip_before(const std::string& s, std::string_view separator) {
  return s.substr(0, s.find(separator));
}

// `pattern` with every "/*" removed, in one left-to-right pass.
std::string without_slash_stars(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "/*") == 0) {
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
  if (absolute.filename().empty()) absolute = absolute.parent_path();  // "dir/" or "dir/."
  root_name_ = absolute.filename().string();
}

bool UniversalProjectDetector::exists(const std::string& rel) const {
  std::error_code ec;
  return fs::exists(root_ / rel, ec);
}

ProjectProfile UniversalProjectDetector::detect() {
  logger().info("Detecting project type in: " + root_.string());
  for (const auto& marker : kMonorepoMarkers) {
    if (!exists(marker.path)) continue;
    const std::string tool = marker.tool;
    logger().info("Detected " + tool + " monorepo");
    ProjectProfile profile = detect_by_markers();
    profile.is_monorepo = true;
    if (tool == "lerna" || tool == "pnpm") profile.sub_packages = find_npm_packages();
    return profile;
  }
  return detect_by_markers();
}

ProjectProfile UniversalProjectDetector::detect_by_markers() const {
  Strings present;
  for (const auto& marker : kProjectMarkers) {
    if (exists(marker.file)) present.emplace_back(marker.file);
  }
  if (present.empty()) return generic_detection();
  if (present.size() > 1) {
    logger().info("Multiple project markers found: " + quoted_list(present));
    return dominant_language_profile(present);
  }
  ProjectProfile profile = parse_marker(present.front());
  logger().info("Detected " + profile.language + " project: " + profile.name);
  return profile;
}

ProjectProfile UniversalProjectDetector::parse_marker(const std::string& marker) const {
  if (marker == "package.json") return parse_node();
  if (marker == "requirements.txt") return parse_python();
  if (marker == "go.mod") return parse_go();
  if (marker == "Cargo.toml") return parse_rust();
  return parse_java();
}

ProjectProfile UniversalProjectDetector::dominant_language_profile(const Strings& markers) const {
  // One entry per marker, in marker order; each language has one marker.
  Strings languages;
  Strings suffixes;
  std::vector<std::size_t> first_suffix;
  for (const auto& marker : markers) {
    for (const auto& m : kProjectMarkers) {
      if (marker != m.file) continue;
      languages.emplace_back(m.language);
      first_suffix.push_back(suffixes.size());
      for (auto& ext : language_extensions(m.language)) suffixes.push_back(std::move(ext));
    }
  }
  first_suffix.push_back(suffixes.size());
  const auto counts = count_name_endings(root_, suffixes);

  std::size_t best = 0;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < languages.size(); ++i) {
    std::size_t count = 0;
    for (std::size_t j = first_suffix[i]; j < first_suffix[i + 1]; ++j) count += counts[j];
    if (i == 0 || count > best_count) {  // strictly more: the earlier marker keeps a tie
      best = i;
      best_count = count;
    }
  }
  logger().info("Dominant language by file count: " + languages[best] + " (" + std::to_string(best_count) +
                " files)");
  return parse_marker(markers[best]);
}

ProjectProfile UniversalProjectDetector::parse_node() const {
  try {
    const Json data = parse_json(read_text(root_, root_ / "package.json"));
    if (!data.is_object()) throw std::runtime_error("package.json does not hold an object");

    Strings deps;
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
    p.version = string_member(data, "version", "0.0.0");
    if (contains(deps, "express")) {
      p.framework = "Express";
    } else if (contains(deps, "react") || contains(deps, "next")) {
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
    const std::string content = read_text(root_, root_ / "requirements.txt");
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      const std::string line = content.substr(start, end - start);
      start = end + 1;
      if (text::trim(line).empty() || line.front() == '#') continue;
      deps.push_back(text::trim(strip_before(strip_before(strip_before(line, "=="), ">="), "<=")));
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Failed to parse requirements.txt: ") + e.what());
  }

  Strings lowered;
  for (const auto& d : deps) lowered.push_back(text::lower(d));
  ProjectProfile p;
  p.name = root_name_;
  p.language = "python";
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
  static const Regex require_re(R"(require\s*\((.*?)\))", RegexOptions{.dotall = true});
  static const Regex first_word_re(R"(^\s*(\S+))", RegexOptions{.multiline = true});

  ProjectProfile p;
  p.name = root_name_;
  p.language = "go";
  Strings deps;
  try {
    const std::string content = read_text(root_, root_ / "go.mod");
    if (auto module = first_group(module_re, content)) p.name = module->substr(module->rfind('/') + 1);
    if (auto block = first_group(require_re, content)) {
      for (const auto& m : first_word_re.find_all(*block)) {
        std::string word = m.str(1);
        if (!word.starts_with("//")) deps.push_back(std::move(word));
      }
    }
    std::string joined;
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
  static const Regex name_re(R"re(name\s*=\s*"([^"]+)")re");
  static const Regex version_re(R"re(version\s*=\s*"([^"]+)")re");

  ProjectProfile p;
  p.name = root_name_;
  p.language = "rust";
  try {
    const std::string content = read_text(root_, root_ / "Cargo.toml");
    if (auto name = first_group(name_re, content)) p.name = *name;
    p.version = first_group(version_re, content);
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

ProjectProfile UniversalProjectDetector::parse_java() const {
  static const Regex artifact_re(R"(<artifactId>([^<]+)</artifactId>)");

  ProjectProfile p;
  p.name = root_name_;
  p.language = "java";
  try {
    const std::string content = read_text(root_, root_ / "pom.xml");
    if (auto artifact = first_group(artifact_re, content)) p.name = *artifact;
    if (content.find("spring-boot") != std::string::npos) p.framework = "Spring Boot";
  } catch (const std::exception& e) {
    logger().warning(std::string("Failed to parse pom.xml: ") + e.what());
  }
  p.entry_points = {"src/main/java"};
  p.test_framework = "JUnit";
  p.test_dirs = {"src/test"};
  p.scan_patterns = {{"extensions", {".java"}}, {"exclude", {"target", "build"}}};
  return p;
}

ProjectProfile UniversalProjectDetector::generic_detection() const {
  logger().info("Using generic detection - no specific project marker found");
  static const Strings extensions{".py", ".js", ".ts", ".go", ".rs", ".java", ".cpp", ".c"};
  static const Strings languages{"python", "javascript", "typescript", "go", "rust", "java", "cpp", "c"};
  const auto counts = count_name_endings(root_, extensions);

  ProjectProfile p;
  p.name = root_name_;
  const auto best = std::max_element(counts.begin(), counts.end());  // the first of equal maxima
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
    const Json data = parse_json(read_text(root_, manifest));
    if (!data.is_object()) throw std::runtime_error("package.json does not hold an object");
    Json workspaces = Json::array();
    if (const auto it = data.find("workspaces"); it != data.end()) {
      workspaces = *it;
      if (workspaces.is_object()) {
        const auto pkgs = workspaces.find("packages");
        workspaces = pkgs != workspaces.end() ? *pkgs : Json::array();
      }
    }
    if (!workspaces.is_array()) throw std::runtime_error("\"workspaces\" is not a list of patterns");

    for (const auto& entry : workspaces) {
      if (!entry.is_string()) throw std::runtime_error("workspace pattern is not text: " + json_to_text(entry));
      const std::string pattern = entry.get<std::string>();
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

bool is_detection_input(const std::string& root_file_name) {
  for (const auto& m : kProjectMarkers) {
    if (root_file_name == m.file) return true;
  }
  for (const auto& m : kMonorepoMarkers) {
    if (root_file_name == m.path) return true;
  }
  return false;
}

Json profile_to_index_json(const ProjectProfile& profile) {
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
