/*
 * Runs one Universal Ctags child over two nonblocking pipes and speaks its interactive JSON
 * protocol. The constructor spawns it and waits for the "program" greeting. generate sends one
 * request line followed by the file's raw bytes. read_until both feeds that pending input and
 * collects output lines until a line of the wanted "_type" arrives. Tag lines are kept as raw
 * strings during the exchange and parsed afterwards, first by a small flat-object reader and, when
 * it declines, by nlohmann::json. buffer_ keeps bytes read past an answer for the next call, and
 * any failed exchange kills the child, after which alive() is false.
 */
#include "brivet_core/index/scanners/ctags_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/process.h"

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace brivet::scanners {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// How ctags writes a tag line in JSON.
constexpr std::string_view kTagLinePrefix = "{\"_type\": \"tag\"";

// Milliseconds until `deadline`, for poll: 0 once it has passed, capped at 2^30 so the int
// conversion cannot overflow; a deadline 1500 ms ahead gives 1500.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Empty when the key is absent or not a string, so such a tag ends up with an empty field rather
// than an exception.
std::string text_field(const json& tag, const char* key) {
  const auto it = tag.find(key);
  return it != tag.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 0 when absent or not an integer; for "line" that 0 makes generate drop the tag through its line
// <= 0 check.
int int_field(const json& tag, const char* key) {
  const auto it = tag.find(key);
  return it != tag.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Reads a JSON string at `p` (at its opening quote) into `out`; false when
// it is not one this reader takes (then the line goes to the full parser).
bool read_string(std::string_view line, std::size_t& p, std::string& out) {
  // Cleared first because one `key` and one `value` buffer are reused for every member of a line.
  out.clear();
  // Steps past the opening quote; the caller has already checked that it is one.
  ++p;
  while (p < line.size()) {
    const char c = line[p++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last byte is an incomplete escape.
    if (p >= line.size()) return false;
    const char e = line[p++];
    switch (e) {
      case '"': case '\\': case '/': out += e; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      default: return false;  // \u escapes: the full parser
    }
  }
  // The line ended before a closing quote.
  return false;
}

// A tag line is one flat object of strings, integers and booleans; read
// directly, as it is read for every tag of every file.
bool read_flat_tag(std::string_view line, CtagsTag& t) {
  // Fields of `t` whose keys are absent keep their defaults; keys other than the six strings and
  // "line"/"end" are read and dropped. Nested objects, arrays and null return false, which sends
  // the line to the full parser.
  std::size_t p = 0;
  auto skip = [&] {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  };
  skip();
  if (p >= line.size() || line[p] != '{') return false;
  ++p;
  std::string key, value;
  while (true) {
    skip();
    // Returns at the first "}", so anything after the object on the line is not looked at.
    if (p < line.size() && line[p] == '}') return true;
    if (p >= line.size() || line[p] != '"' || !read_string(line, p, key)) return false;
    skip();
    if (p >= line.size() || line[p] != ':') return false;
    ++p;
    skip();
    if (p >= line.size()) return false;
    if (line[p] == '"') {
      if (!read_string(line, p, value)) return false;
      if (key == "name") t.name = value;
      else if (key == "kind") t.kind = value;
      else if (key == "scope") t.scope = value;
      else if (key == "scopeKind") t.scope_kind = value;
      else if (key == "signature") t.signature = value;
      else if (key == "typeref") t.typeref = value;
    } else if (line[p] == '-' || (line[p] >= '0' && line[p] <= '9')) {
      // Only plain digits are taken: "1.5" stops at ".", fails the "," or "}" check below and goes
      // to the full parser; "line": 42 gives 42.
      long long v = 0;
      const bool negative = line[p] == '-';
      if (negative) ++p;
      while (p < line.size() && line[p] >= '0' && line[p] <= '9') v = v * 10 + (line[p++] - '0');
      // A value above 2^30 becomes 0, so such a "line" is later dropped by generate's line <= 0
      // check.
      if (v > (1 << 30)) v = 0;
      const int n = static_cast<int>(negative ? -v : v);
      if (key == "line") t.line = n;
      else if (key == "end") t.end = n;
    } else if (line.substr(p, 4) == "true") {
      // Booleans are skipped; no CtagsTag field holds one.
      p += 4;
    } else if (line.substr(p, 5) == "false") {
      p += 5;
    } else {
      return false;
    }
    skip();
    // After a value only "," (another member) or "}" (the end) may follow.
    if (p < line.size() && line[p] == ',') {
      ++p;
    } else if (!(p < line.size() && line[p] == '}')) {
      return false;
    }
  }
}

// A write to a pipe whose reader died must fail with EPIPE rather than end
// this process: SIGPIPE is blocked for the write and a pending one consumed.
class SigpipeBlock {
 public:
  // Blocks SIGPIPE for the calling thread only and saves its previous mask in old_ for the
  // destructor.
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeBlock() {
    // A write that failed with EPIPE left a SIGPIPE pending on this thread; the zero-timeout
    // sigtimedwait removes it, since restoring the old mask with it still pending would deliver
    // it.
    if (broke) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // Set by read_until when a write fails with EPIPE.
  bool broke = false;

 private:
  sigset_t old_;
};

}  // namespace

// Both pipes are close-on-exec so no other child inherits these ends; the dup2 copies on the
// child's 0 and 1 do not carry that flag, so ctags keeps them.
CtagsProcess::CtagsProcess(const std::string& executable, std::chrono::milliseconds limit) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // A failure on the second pipe closes the first, so no descriptor leaks.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const OwnGroupSpawnAttributes attr;

  // C and C++ declarations (prototypes) are tagged too: a declaration is
  // then a definition of the index, never taken for a call. The RPM macro
  // parser is off: it claims every file named "macros.*" (macros.rs, macros.h).
  std::vector<std::string> args = {executable,      "--_interactive=sandbox", "--output-format=json",
                                   "--fields=+nesSt-P", "--sort=no",         "--kinds-C=+p",
                                   "--kinds-C++=+p",    "--languages=-RpmMacros"};
  // The char* entries point into `args`, which has to stay alive until posix_spawn returns.
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, attr.get(), c_args.data(), environ);
  // The parent closes the child's ends: with out_pipe[1] still open here, read would never see end
  // of file when the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start " + executable + ": " + std::strerror(rc));
  }
  // Only now does the object own the child and its pipes; from here kill_child cleans up.
  pid_ = pid;
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  // Large pipes: a whole file and its answer pass in few system calls.
  ::fcntl(in_, F_SETPIPE_SZ, 1 << 20);
  ::fcntl(out_, F_SETPIPE_SZ, 1 << 20);
  ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  // The greeting: {"_type": "program", ...}.
  std::vector<std::string> lines;
  std::string error;
  // Empty pending input, so only the output pipe is polled while waiting for the greeting.
  const bool greeted = read_until(Clock::now() + limit, {}, lines, "program", error);
  if (!greeted) {
    // The destructor does not run for a constructor that throws, so the child is killed and reaped
    // here.
    kill_child();
    throw std::runtime_error(executable + " did not start in interactive mode (" + error + ")");
  }
}

CtagsProcess::~CtagsProcess() { kill_child(); }

// Closing the pipes, killing the whole group -pid_ and reaping it (retrying waitpid on EINTR)
// leaves no zombie; resetting the fields makes a second call do nothing.
void CtagsProcess::kill_child() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

bool CtagsProcess::read_until(Clock::time_point deadline, std::string_view pending_input,
                              std::vector<std::string>& lines, std::string_view end_type, std::string& error) {
  // Keeps SIGPIPE blocked for the whole exchange, so a child that dies mid-write yields EPIPE
  // instead of ending this process.
  SigpipeBlock sigpipe;
  char chunk[65536];
  // `consumed` marks how much of buffer_ is whole lines already handled, so the scan resumes
  // without copying.
  std::size_t consumed = 0;  // of buffer_, in whole lines
  while (true) {
    // Whole lines already read first: the answer may be in the buffer.
    for (std::size_t nl = buffer_.find('\n', consumed); nl != std::string::npos; nl = buffer_.find('\n', consumed)) {
      std::string_view line(buffer_.data() + consumed, nl - consumed);
      consumed = nl + 1;
      // Tag lines are read later, once; other lines are parsed here.
      if (line.starts_with(kTagLinePrefix)) {
        lines.emplace_back(line);
        continue;
      }
      const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (j.is_discarded() || !j.is_object()) {
        error = "unreadable answer";
        return false;
      }
      // Only the lines up to this one are erased: bytes after it stay in buffer_ for the next
      // exchange.
      if (j.value("_type", "") == end_type) {
        buffer_.erase(0, consumed);
        return true;
      }
      if (j.value("_type", "") == "tag") lines.emplace_back(line);
    }
    // A partial last line stays in buffer_ until the rest of it is read.
    buffer_.erase(0, consumed);
    consumed = 0;
    const int wait = millis_left(deadline);
    if (wait == 0) {
      error = "no answer in time";
      return false;
    }
    // An fd of -1 makes poll ignore the second entry, so once all input is written only the output
    // is waited on. Writing and reading in one loop lets the child's output drain while its input
    // is still being sent.
    pollfd fds[2] = {{out_, POLLIN, 0}, {pending_input.empty() ? -1 : in_, POLLOUT, 0}};
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    // POLLERR and POLLHUP are included so a closed reader shows up as a failing write.
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A nonblocking write may take only part of the input; remove_prefix moves past what was
      // taken and the rest goes on a later turn.
      const ssize_t n = ::write(in_, pending_input.data(), pending_input.size());
      if (n > 0) {
        pending_input.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sigpipe.broke = errno == EPIPE;
        error = "the process stopped reading";
        return false;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // A read of 0 means the child closed its standard output, usually because it exited.
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        error = "the process ended";
        return false;
      } else if (errno != EAGAIN && errno != EINTR) {
        error = std::string("read: ") + std::strerror(errno);
        return false;
      }
    }
  }
}

std::optional<std::vector<CtagsTag>> CtagsProcess::generate(std::string_view filename, std::string_view content,
                                                            std::chrono::milliseconds limit, std::string& error) {
  if (!alive()) {
    error = "the process is not running";
    return std::nullopt;
  }
  // The request line; "size" tells ctags how many raw bytes follow its newline.
  json request = json::object();
  request["command"] = "generate-tags";
  request["filename"] = std::string(filename);
  request["size"] = content.size();
  // The replace handler turns ill-formed UTF-8 in a file name into replacement characters instead
  // of throwing.
  std::string message = request.dump(-1, ' ', false, json::error_handler_t::replace);
  message += '\n';
  message.append(content);
  std::vector<std::string> lines;
  // One deadline covers sending the content and receiving the whole answer.
  const bool complete = read_until(Clock::now() + limit, message, lines, "completed", error);
  if (!complete) {
    // After a failed exchange the position in the protocol is unknown, so the child is killed
    // rather than reused.
    kill_child();
    return std::nullopt;
  }
  std::vector<CtagsTag> tags;
  tags.reserve(lines.size());
  for (const std::string& line : lines) {
    CtagsTag t;
    if (read_flat_tag(line, t)) {
      // Tags with no name or no usable line are dropped.
      if (t.name.empty() || t.line <= 0) continue;
      tags.push_back(std::move(t));
      continue;
    }
    // Reset because read_flat_tag may have filled some fields before giving up.
    t = CtagsTag();
    const json j = json::parse(line, nullptr, false);
    // Non-tag lines and unparseable ones are skipped.
    if (!j.is_object() || j.value("_type", "") != "tag") continue;
    t.name = text_field(j, "name");
    t.kind = text_field(j, "kind");
    t.line = int_field(j, "line");
    t.end = int_field(j, "end");
    t.scope = text_field(j, "scope");
    t.scope_kind = text_field(j, "scopeKind");
    t.signature = text_field(j, "signature");
    t.typeref = text_field(j, "typeref");
    if (t.name.empty() || t.line <= 0) continue;
    tags.push_back(std::move(t));
  }
  return tags;
}

std::vector<std::pair<std::string, std::vector<std::string>>> read_ctags_maps(const std::string& executable,
                                                                              std::chrono::milliseconds limit) {
  ProcessOptions options;
  options.timeout = limit;
  // Runs ctags once, outside the interactive child, with a time limit.
  const ProcessResult r = run_process({executable, "--list-maps"}, options);
  if (r.timed_out) throw std::runtime_error(executable + " --list-maps did not finish in time");
  if (r.exit_code != 0) throw std::runtime_error(executable + " --list-maps failed (exit " + std::to_string(r.exit_code) + ")");
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::size_t start = 0;
  // Splits the output into lines; a last line without "\n" is taken up to the end.
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string_view line(r.out.data() + start, end - start);
    start = end + 1;
    std::vector<std::string> words;
    std::size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      const std::size_t q = line.find_first_of(" \t", p);
      const std::size_t stop = q == std::string_view::npos ? line.size() : q;
      if (stop > p) words.emplace_back(line.substr(p, stop - p));
      p = stop;
    }
    // Blank lines and lines starting with "#" are skipped; "Rust *.rs" becomes {"Rust", {"*.rs"}}.
    if (words.empty() || words[0].starts_with("#")) continue;
    std::string language = std::move(words[0]);
    words.erase(words.begin());
    out.emplace_back(std::move(language), std::move(words));
  }
  // An answer with no language lines is treated as an error.
  if (out.empty()) throw std::runtime_error(executable + " --list-maps listed no languages");
  return out;
}

}  // namespace brivet::scanners
