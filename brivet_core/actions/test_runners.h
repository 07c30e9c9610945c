// Test commands for the projects of the build tools: Maven and Gradle
// (the project's ./mvnw or ./gradlew wrapper first), CMake (ctest in a
// configured build folder), Meson, Make and Autotools, .NET, RSpec and Rake,
// PHPUnit, Swift packages, Mix, sbt, and Dart or Flutter. Part of
// test_command.h; nothing here runs a program or reads a question.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "brivet_core/actions/test_command.h"

namespace brivet {

// What narrows a run, already checked: a "./"-prefixed path of the project,
// or a plain identifier taken from the code index.
struct TestTarget {
  std::optional<std::string> path;
  std::optional<std::string> name;
};

// The command for a project of one of those build tools. nullopt with
// `error` set when its runner cannot run as asked (no configured build
// folder, a target that runner cannot select by); nullopt with `error`
// empty when the project is none of them.
std::optional<TestCommand> build_tool_test_command(const std::filesystem::path& root, const ProjectProfile& profile,
                                                   const TestTarget& target, std::string& error);

}  // namespace brivet
