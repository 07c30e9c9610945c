// Child processes started from an argument list (never through a shell),
// with standard output and error captured as text, an optional working
// directory and environment additions, and a time limit after which the
// whole process group is killed.
#pragma once

#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivet {

struct ProcessOptions {
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env;  // set on top of this process's environment
  std::chrono::milliseconds timeout{10000};
};

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;     // standard output (ill-formed UTF-8 repaired)
  std::string err;     // standard error (ill-formed UTF-8 repaired)
  bool timed_out = false;
};

class ProgramNotFound : public std::runtime_error {
 public:
  explicit ProgramNotFound(const std::string& program)
      : std::runtime_error("program not found on the search path: " + program) {}
};

// posix_spawn attributes for a child in a process group of its own (so that
// a kill of the group reaches whatever it starts), with no signal blocked
// and SIGPIPE, SIGINT and SIGTERM at their default actions.
class OwnGroupSpawnAttributes {
 public:
  OwnGroupSpawnAttributes();
  ~OwnGroupSpawnAttributes();
  OwnGroupSpawnAttributes(const OwnGroupSpawnAttributes&) = delete;
  OwnGroupSpawnAttributes& operator=(const OwnGroupSpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The executable `name` on PATH (or `name` itself when it holds a "/").
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs argv[0] (looked up on PATH) with argv[1..]. Throws ProgramNotFound
// when the program does not exist, std::runtime_error when it cannot start.
// A run past the time limit is killed and reported with timed_out.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace brivet
