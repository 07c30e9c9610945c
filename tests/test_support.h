// Helpers shared by the tests: temporary directories, scoped environment
// variables and working directory, small file writers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brivet::testing {

// A fresh directory under the system's temporary directory, removed on exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory for its lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path old_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Puts into `project` entries that a reader of source files must not read
// through: "outside.py", a link to a file of `elsewhere` defining
// leaked_function ("secret doc"); "passwd.py", a link to /etc/passwd;
// "zero.py", a link to /dev/zero; "stuck.py", a FIFO (opening it for reading
// waits for a writer for ever). Also "pkg/real.py" defining real_function
// and "alias.py", a link to it inside the project, which must stay readable.
void add_unsafe_entries(const std::filesystem::path& project, const std::filesystem::path& elsewhere);

// Runs `f` on a thread of its own; when it has not returned after `seconds`
// (a reader blocked on a FIFO), reports the failure and ends the program.
void finish_within(double seconds, const std::function<void()>& f);

// The contents of the copies of `file` kept aside beside it as damaged
// ("<name>.corrupt-*"), in name order.
std::vector<std::string> damaged_copies(const std::filesystem::path& file);

}  // namespace brivet::testing

#include <map>
#include <vector>

namespace brivet::testing {

// Runs a program of the build (e.g. run_api_server) as a child process with
// extra environment variables and a working directory; standard output and
// error go to one file that output() returns. Stopped with SIGTERM when
// destroyed.
class ChildProcess {
 public:
  // `input`, when given, is the program's standard input (else it inherits the test's).
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
               const std::optional<std::string>& input = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string output() const;
  // Waits until output() contains `text`; false after `seconds`.
  bool wait_for_output(const std::string& text, double seconds = 20) const;
  // Sends SIGTERM and waits; returns the exit status (or 128+signal).
  int stop();
  // Waits for the program to end by itself; returns its exit status.
  int wait();
  bool running() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::filesystem::path log_;
  TempDir dir_;
};

// Starts build/run_api_server on a free loopback port in `project`; waits
// until it serves.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& project, std::map<std::string, std::string> env = {},
                std::vector<std::string> extra_args = {});
  int port() const { return port_; }
  ChildProcess& process() { return *child_; }
  std::string output() const { return child_->output(); }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// A small file system of its own (a tmpfs of `bytes`) mounted at a fresh
// directory, to fill up as a full disk would be; unmounted when destroyed.
// mounted() is false where mounting is not allowed (the test then skips).
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Writes a filler file until no byte is left; make_room() removes it.
  void fill();
  void make_room();

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace brivet::testing
