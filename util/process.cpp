/*
 * Finds programs on PATH and runs them to completion within a time limit. run_process spawns the
 * program in a new process group, with standard input from /dev/null and standard output and error
 * on two pipes. It reads both pipes with poll until they close or the deadline passes, then waits
 * for the exit status, killing the whole group when time runs out. Output is gathered raw and its
 * UTF-8 repaired at the end.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/paths.h"
#include "util/text.h"

extern char** environ;

namespace brivet {
namespace fs = std::filesystem;
namespace {

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Both ends are close-on-exec, so the child keeps only the write ends that are duplicated onto
    // descriptors 1 and 2.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Variables named in extra are skipped here and appended below with their new values, so extra
    // wins.
    if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

OwnGroupSpawnAttributes::OwnGroupSpawnAttributes() {
  posix_spawnattr_init(&attr_);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Process group 0 makes the child the leader of a new group, which kill(-pid) can later reach as
  // a whole.
  posix_spawnattr_setpgroup(&attr_, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child starts with no blocked signals, and with SIGPIPE, SIGINT and SIGTERM at their
  // default action whatever this process set for them.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
}

OwnGroupSpawnAttributes::~OwnGroupSpawnAttributes() { posix_spawnattr_destroy(&attr_); }

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    // A name with a slash is checked as given, without a PATH search.
    return is_executable_file(name) ? std::optional<fs::path>(name) : std::nullopt;
  }
  const std::string path = paths::env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH entry means the current directory, so a::b searches a, then ., then b.
    if (dir.empty()) dir = ".";
    const fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  const auto program = find_program(argv[0]);
  if (!program) throw ProgramNotFound(argv[0]);

  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  const OwnGroupSpawnAttributes attr;

  // posix_spawn takes non-const char pointers, so the arguments are copied into strings it can
  // point into.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> c_env;
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, attr.get(), c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  // The parent closes its write ends, so a read returns 0 once the child and anything it started
  // have closed theirs.
  out.close_end(1);
  err.close_end(1);

  ProcessResult result;
  std::string raw_out, raw_err;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&raw_out, &raw_err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    // The poll timeout is the time left to the deadline, recomputed each round.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has fd -1, which poll skips. POLLHUP and POLLERR also lead to a read, so
      // end of file is seen.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Both pipes are closed (or time is up); the program may still run.
  int status = 0;
  while (!result.timed_out) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Polled every 2 ms up to the deadline rather than blocking, so a program that closed its
    // pipes but keeps running is still bounded.
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A program ended by a signal reports 128 plus the signal number, so SIGKILL gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = text::repair_utf8(raw_out);
  result.err = text::repair_utf8(raw_err);
  return result;
}

}  // namespace brivet
