// The command that runs a project's own test suite, chosen from what the
// project detector found: pytest for Python (with the project's own Python
// environment, python_environment.h), `go test` for Go, the
// package's "test" script for JavaScript and TypeScript, `cargo test` for
// Rust, and the build tools' runners of test_runners.h (Maven, Gradle,
// ctest, meson, make, dotnet, rspec, rake, phpunit, swift, mix, sbt, dart).
// A target narrows the run: an existing file or directory of the project is
// the single target; an identifier selects tests by name where the runner
// can (pytest -k, go test -run, jest and vitest -t, mocha --grep, cargo's
// filter, Maven -Dtest, Gradle --tests, ctest -R, ...). A runner that cannot
// select as asked is an error, never a run of everything. Nothing taken from
// the target is ever read as an option.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brivet {

struct ProjectProfile;

struct TestCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // set on top of the environment
  // "pytest", "go", "npm", "cargo", "maven", "gradle", "ctest", "meson",
  // "make", "dotnet", "rspec", "rake", "phpunit", "pest", "swift", "mix",
  // "sbt", "dart", "flutter"
  std::string runner;
  std::string selection;  // what narrows the run, as passed ("-k name", "./tests/x.py"); "" for all
  std::string toolchain;  // what to install when argv[0] is missing ("Rust's toolchain")
};

// Whether `target` (relative to `root`, or absolute) leads outside the
// project: ".." and symbolic links resolved as far as the path exists.
bool target_outside_project(const std::filesystem::path& root, const std::string& target);

// The command for the project at `root` (run there), or, in `error`, why
// there is none: no runner for the project, a target outside the project,
// or a target that is neither a project path nor a test name.
std::optional<TestCommand> test_command(const std::filesystem::path& root, const ProjectProfile& profile,
                                        const std::optional<std::string>& target, std::string& error);

}  // namespace brivet
