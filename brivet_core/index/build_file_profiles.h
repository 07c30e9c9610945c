// Profiles from the build files of the ecosystems beyond the first five
// markers: Maven and Gradle (Java or Kotlin), CMake, Meson, Autotools and
// Make (C or C++), .NET project and solution files (C# or F#), Bundler,
// gemspecs and Rake (Ruby), Composer (PHP), Swift packages, Mix (Elixir),
// sbt (Scala) and pub (Dart). Each parser reads the ecosystem's markers at
// the root, logs a warning for one it cannot read or parse and still returns
// a profile. Used by the project detector only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "brivet_core/index/internal/detector_support.h"
#include "brivet_core/index/project_detector.h"

namespace brivet::detector {

struct BuildFiles {
  const std::filesystem::path& root;
  const std::string& root_name;  // the project's name when its files give none
  const Strings& markers;        // the ecosystem's marker files at the root, in table order
  EndingCounts& counts;          // source files by name ending (kAllEndings)
};

// Every name ending the parsers and the detector count.
const Strings& all_source_endings();

// The source-file endings of an ecosystem ("jvm", "native", "dotnet", "ruby",
// ...), and its main language judged by those counts.
const Strings& ecosystem_endings(const std::string& ecosystem);
std::string ecosystem_language(const std::string& ecosystem, EndingCounts& counts);

ProjectProfile jvm_profile(const BuildFiles& in);
ProjectProfile native_profile(const BuildFiles& in);
ProjectProfile dotnet_profile(const BuildFiles& in);
ProjectProfile ruby_profile(const BuildFiles& in);
ProjectProfile php_profile(const BuildFiles& in);
ProjectProfile swift_profile(const BuildFiles& in);
ProjectProfile elixir_profile(const BuildFiles& in);
ProjectProfile scala_profile(const BuildFiles& in);
ProjectProfile dart_profile(const BuildFiles& in);

}  // namespace brivet::detector
