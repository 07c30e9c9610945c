// One Universal Ctags child process in interactive sandbox mode: the caller
// sends a file's name and bytes, the child answers with its tags. The child
// never opens a file itself, so a file name is only a JSON string to it.
// Started from an argument vector (never a shell), its pipes close-on-exec,
// its standard error discarded; it runs in a process group of its own and is
// killed and reaped when the object goes. One object serves one thread at a
// time (the engine's pool hands them out).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivet::scanners {

// One tag of a ctags answer; the fields the index uses.
struct CtagsTag {
  std::string name;
  std::string kind;        // long kind name ("function", "class", ...)
  int line = 0;
  int end = 0;             // 0 when ctags gives none
  std::string scope;       // "ns::Foo", "A.I", "" for none
  std::string scope_kind;  // "class", "namespace", ...
  std::string signature;   // "(int a, int b)", "(x: i32) -> T", "" for none
  std::string typeref;     // "typename:int", "" for none
};

class CtagsProcess {
 public:
  // Starts `executable` (a path). Throws std::runtime_error when it cannot
  // start or does not greet as ctags within `limit`.
  CtagsProcess(const std::string& executable, std::chrono::milliseconds limit);
  ~CtagsProcess();
  CtagsProcess(const CtagsProcess&) = delete;
  CtagsProcess& operator=(const CtagsProcess&) = delete;

  // The tags of one file's content, in the order ctags gives them. nullopt,
  // with `error` set, when the child hangs past `limit`, dies or answers
  // garbage; the process is then killed and this object is of no further use.
  std::optional<std::vector<CtagsTag>> generate(std::string_view filename, std::string_view content,
                                                std::chrono::milliseconds limit, std::string& error);

  bool alive() const { return pid_ > 0; }

 private:
  // Reads lines until `done` says a line ends the answer; false on time-out or EOF.
  template <typename Done>
  bool read_until(std::chrono::steady_clock::time_point deadline, std::string_view pending_input,
                  std::vector<std::string>& lines, Done done, std::string& error);
  void kill_child();

  pid_t pid_ = -1;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // the child's standard output
  std::string buffer_;
};

// Runs `executable --list-maps` and returns each language with its file
// name patterns ("*.rs", "Makefile"); throws std::runtime_error when the
// program cannot run or answers nothing usable.
std::vector<std::pair<std::string, std::vector<std::string>>> read_ctags_maps(const std::string& executable,
                                                                              std::chrono::milliseconds limit);

}  // namespace brivet::scanners
