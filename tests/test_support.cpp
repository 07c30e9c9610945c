/*
 * Builds the fixtures the tests share: a temporary directory that is removed with its contents,
 * scoped changes to one environment variable or to the working directory that put back the earlier
 * state when destroyed, and small file helpers. A namespace-scope object set up before any test
 * gives the process a private HOME and clears credential and service variables. ChildProcess forks
 * a program into its own TempDir and sends its output to a log file there. ServerProcess builds on
 * it and reads back the port the server chose, and SmallDisk mounts a size-limited tmpfs over a
 * TempDir so that it can be filled.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>

namespace brivet::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp rewrites the trailing six X characters in place, so the template is kept in a mutable
  // std::string and its buffer is passed through data().
  std::string tmpl = (fs::temp_directory_path() / "brivet-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // canonical resolves symbolic links in the temporary root, so path() compares equal to paths
  // that the code under test resolves itself.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails, for example
  // while a tmpfs is still mounted inside.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value is captured before anything changes; an absent variable leaves old_ empty,
  // so the destructor unsets it instead of setting it to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// old_ is filled in the initialiser before the change; if current_path(dir) throws, construction
// fails and no destructor tries to go back.
ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The non-throwing overload leaves the working directory where it is when the old one has since
  // been removed.
  fs::current_path(old_, ec);
}

namespace {
// Every test process gets a HOME of its own (never the real one) and the
// source tree as installation root unless a test says otherwise. Keys and
// service addresses of the machine are dropped: no test reaches the
// internet, and one that forgets its fake service gets a refused connection.
struct ProcessEnvironment {
  TempDir home;
  // HOME is overwritten unconditionally, while BRIVET_HOME uses overwrite flag 0, so a value
  // already present in the environment wins over the source directory.
  ProcessEnvironment() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("BRIVET_HOME", BRIVET_SOURCE_DIR, 0);
    for (const char* name : {"OPENROUTER_API_KEY", "GROK_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "HF_TOKEN",
                             "FIREBASE_CREDENTIALS", "BRIVET_API_URL", "BRIVET_PROJECT_ROOT", "RENDER",
                             "RENDER_SERVICE_ID", "RENDER_INSTANCE_ID", "RENDER_EXTERNAL_HOSTNAME"}) {
      ::unsetenv(name);
    }
    ::setenv("OPENROUTER_BASE_URL", "http://127.0.0.1:9", 1);
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  }
};
// Being a namespace-scope object, it is constructed during static initialisation, before main and
// so before every test, and its home directory is removed at normal program exit.
const ProcessEnvironment process_environment;
}  // namespace

void write_file(const fs::path& path, const std::string& content) {
  // Parents are created first so tests can write nested paths such as "pkg/real.py" into an empty
  // tree; a bare file name has no parent path and skips this.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_file(const fs::path& path) {
  // A missing file gives a stream that yields no characters, so the result is an empty string
  // rather than an exception.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void add_unsafe_entries(const fs::path& project, const fs::path& elsewhere) {
  write_file(elsewhere / "secret.py", "def leaked_function():\n    \"\"\"secret doc\"\"\"\n    return 1\n");
  write_file(project / "pkg/real.py", "def real_function():\n    \"\"\"inside doc\"\"\"\n    return 2\n");
  fs::create_symlink(elsewhere / "secret.py", project / "outside.py");
  fs::create_symlink("/etc/passwd", project / "passwd.py");
  fs::create_symlink("/dev/zero", project / "zero.py");
  // create_symlink stores the target as given, so this relative target resolves against the link's
  // own directory and stays inside the project.
  fs::create_symlink("pkg/real.py", project / "alias.py");
  // create_symlink throws when an entry already exists, so this helper works once per project
  // directory.
  if (::mkfifo((project / "stuck.py").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

void finish_within(double seconds, const std::function<void()>& f) {
  // packaged_task stores any exception thrown by f in the future, where get() below rethrows it on
  // the calling thread.
  std::packaged_task<void()> task(f);
  std::future<void> done = task.get_future();
  // Detached rather than joined, because a thread blocked opening a FIFO would never return and a
  // join would hang the test.
  std::thread(std::move(task)).detach();
  if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: still running after %.0f s (blocked reading a file?)\n", seconds);
    std::fflush(stderr);
    // _Exit ends the process without unwinding, since the detached thread is still running f and
    // whatever f captured by reference from the caller.
    std::_Exit(1);
  }
  // Rethrows an exception raised inside f so the test sees it as its own.
  done.get();
}

std::vector<std::string> damaged_copies(const fs::path& file) {
  std::vector<fs::path> found;
  // For "index.json" the prefix is "index.json.corrupt-".
  const std::string prefix = file.filename().string() + ".corrupt-";
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    // rfind with start position 0 can only match at the beginning, so this is a prefix test.
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
  }
  // directory_iterator gives no defined order; sorting the paths makes the returned contents
  // follow name order.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(read_file(p));
  return out;
}

}  // namespace brivet::testing

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

namespace brivet::testing {

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const fs::path& cwd,
                           const std::optional<std::string>& input) {
  // dir_ is a member constructed before this body runs, so the log and the input file live in a
  // directory of this child alone.
  log_ = dir_ / "output.log";
  // The input file is written completely before fork, so the child reads all of it from offset
  // zero.
  if (input) write_file(dir_ / "input", *input);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (input) ::dup2(::open((dir_ / "input").c_str(), O_RDONLY), 0);
    // Opened once and duplicated onto both descriptors, so standard output and error share one
    // file offset and appear interleaved in write order.
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setpgid(0, 0);
    // Exit status 126 marks a bad working directory and 127 a failed exec, and wait() reports
    // both.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    std::string prog = program.string();
    argv.push_back(prog.data());
    // args is const, and execv needs mutable char pointers; the copies stay alive until execv
    // replaces the process image. execv does not search PATH, so program must be a path.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // pid_ is -1 once wait() or stop() has reaped the child, so an ended child is not signalled
  // again.
  if (pid_ > 0) stop();
}

std::string ChildProcess::output() const { return read_file(log_); }

// Polls by rereading the whole log every 20 ms until the text appears or the deadline passes.
bool ChildProcess::wait_for_output(const std::string& text, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child killed by SIGTERM (15) reports 128 + 15 = 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ChildProcess::running() const {
  if (pid_ <= 0) return false;
  // With WNOHANG, waitpid returns 0 while the child is still running.
  return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

int ChildProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 250 checks 20 ms apart allow about 5 seconds for a clean exit before SIGKILL.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // After SIGKILL the status is reported as 128 + 9 = 137 without reading it.
  return 128 + SIGKILL;
}

ServerProcess::ServerProcess(const fs::path& project, std::map<std::string, std::string> env,
                             std::vector<std::string> extra_args) {
  // Port 0 lets the server bind any free port; the port it actually got is read back from its
  // start-up line.
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  child_ = std::make_unique<ChildProcess>(fs::path(BRIVET_BINARY_DIR) / "run_api_server", args, env, project);
  // Uses the default 20 second timeout; a server that never prints the line fails construction
  // with its output attached.
  if (!child_->wait_for_output("Starting Brivet API server on ")) {
    throw std::runtime_error("server did not start:\n" + child_->output());
  }
  static const std::regex started(R"(Starting Brivet API server on [^\s:]+:(\d+))");
  std::smatch m;
  const std::string out = child_->output();
  if (!std::regex_search(out, m, started)) throw std::runtime_error("no port in:\n" + out);
  port_ = std::stoi(m[1]);
}

SmallDisk::SmallDisk(std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // Mounting usually needs privileges; on failure mounted_ stays false and the directory remains
  // an ordinary one.
  mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH detaches at once even while files are still open, and the TempDir member is
  // destroyed after this body, so its directory is removed afterwards.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const int fd = ::open((dir_.path() / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string block(65536, 'f');
  // Writes 64 KiB blocks until one comes back short, then halves the size (65536, 32768, … 1), so
  // the last free bytes smaller than a block are also used up.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

// Unlinking the filler releases its space for the code under test.
void SmallDisk::make_room() { ::unlink((dir_.path() / ".filler").c_str()); }

}  // namespace brivet::testing
