// Project detection: looks at the build files in a project root
// (package.json, requirements.txt, go.mod, Cargo.toml, Maven and Gradle
// files, CMake, Meson, Autotools and Make files, .NET project and solution
// files, Gemfile / gemspec / Rakefile, composer.json, Package.swift, mix.exs,
// build.sbt, pubspec.yaml, monorepo markers) and at the source files under
// it, and describes the project as a ProjectProfile: name, main language,
// framework, version, entry points, test set-up, dependencies, build system
// and monorepo layout. Where build files of several ecosystems coexist, the
// one whose language has the most files wins. Generic build files (Makefile,
// Rakefile) count only when sources of their languages exist. The
// multi-language index build stores part of the profile in the index.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brivet {

using Json = nlohmann::ordered_json;

// Keys "extensions" and "exclude", in that order, each with its list.
using ScanPatterns = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct ProjectProfile {
  std::string name;
  // "javascript", "typescript", "python", "go", "rust", "java", "kotlin",
  // "cpp", "c", "csharp", "fsharp", "ruby", "php", "swift", "elixir",
  // "scala", "dart" or "unknown"
  std::string language;
  std::optional<std::string> framework;
  std::optional<std::string> version;
  std::vector<std::string> entry_points;
  std::optional<std::string> test_framework;
  std::vector<std::string> test_dirs;
  ScanPatterns scan_patterns;
  std::vector<std::string> dependencies;  // at most 20 where a parser collects them
  bool is_monorepo = false;
  std::vector<std::string> sub_packages;  // npm-style workspace packages
  // "npm", "pip", "go", "cargo", "maven", "gradle", "cmake", "meson",
  // "autotools", "make", "dotnet", "bundler", "gem", "rake", "composer",
  // "swiftpm", "mix", "sbt", "pub"; "" when no build file decided.
  std::string build_system;
  // Every build file found at the root, the deciding ones and the others,
  // in the detector's order ("Cargo.toml", "package.json", "app.csproj").
  std::vector<std::string> build_files;
};

namespace detector {
class EndingCounts;
}

class UniversalProjectDetector {
 public:
  explicit UniversalProjectDetector(std::filesystem::path root);

  // Parsers handle their own read and parse failures; anything else that
  // goes wrong is thrown to the caller.
  ProjectProfile detect();

  const std::filesystem::path& root() const { return root_; }

 private:
  ProjectProfile detect_by_markers() const;
  ProjectProfile parse_ecosystem(const std::string& ecosystem, const std::vector<std::string>& markers,
                                 detector::EndingCounts& counts) const;
  ProjectProfile parse_node() const;
  ProjectProfile parse_python() const;
  ProjectProfile parse_go() const;
  ProjectProfile parse_rust() const;
  ProjectProfile generic_detection() const;
  std::vector<std::string> find_npm_packages() const;
  bool exists(const std::string& rel) const;

  std::filesystem::path root_;  // as given; joined into paths unchanged
  std::string root_name_;       // last component of the absolute root
};

// True for the names of the root files whose content detection reads
// (build files and monorepo markers): a change to any other file's content
// cannot change the profile.
bool is_detection_input(const std::string& root_file_name);

// The index's "project_profile" object: "name", "language", "framework",
// "version", "entry_points", "is_monorepo" (null for absent text).
Json profile_to_index_json(const ProjectProfile& profile);

}  // namespace brivet
