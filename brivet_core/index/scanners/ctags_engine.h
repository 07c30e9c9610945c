// Universal Ctags as the symbol source for the languages that have no
// scanner of their own: which file extensions it takes (from its own
// "--list-maps", read once per process and executable) under which language
// names, and a small pool of interactive ctags processes shared by the
// scanners of one build. Thread-safe: each thread takes a process from the
// pool for one file (starting one when none is free); the processes end with
// the engine. A file that hangs or crashes ctags is given up after
// kCtagsFileTimeLimit, its process killed, and the next file gets a new one.
//
// The executable is the environment variable BRIVET_CTAGS when set, else
// "ctags" from PATH.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivet_core/index/scanners/ctags_process.h"

namespace brivet::scanners {

// How long ctags may take over one file before it is killed.
inline constexpr std::chrono::milliseconds kCtagsFileTimeLimit{5000};

class CtagsEngine {
 public:
  // The engine for the configured executable, or null (with one warning per
  // process and executable) when ctags is missing, cannot start, or its
  // language list cannot be read, or the "ctags" availability flag is off.
  static std::shared_ptr<CtagsEngine> create();

  ~CtagsEngine();

  // Our language name for a lower-cased surveyed extension (".rs" -> "rust");
  // nullopt for extensions ctags does not take here.
  std::optional<std::string> language_of(const std::string& lowercase_extension) const;
  // The extensions (as ctags writes them, case kept) scanned for a language.
  std::vector<std::string> extensions_of(const std::string& language) const;
  // The ctags name of one of our languages ("cpp" -> "C++").
  std::string ctags_name(const std::string& language) const;

  // One file's tags; nullopt with `error` set when ctags failed on it.
  std::optional<std::vector<CtagsTag>> tags(std::string_view filename, std::string_view content,
                                            std::string& error);

  // Processes started so far (for tests: one per worker, not one per file).
  std::size_t processes_started() const;

  // The language table: every "*.ext" pattern ctags maps, minus the
  // languages and extensions our own scanners and the configuration and
  // documentation groups take. Public for tests.
  struct Table {
    std::map<std::string, std::string> by_extension;                // lower-cased ext -> language
    std::map<std::string, std::vector<std::string>> extensions;     // language -> exts as written
    std::map<std::string, std::string> ctags_names;                 // language -> ctags name
  };
  static Table make_table(const std::vector<std::pair<std::string, std::vector<std::string>>>& maps);

 private:
  CtagsEngine(std::string executable, std::shared_ptr<const Table> table);
  std::unique_ptr<CtagsProcess> take();
  void give_back(std::unique_ptr<CtagsProcess> process);

  std::string executable_;
  std::shared_ptr<const Table> table_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CtagsProcess>> idle_;
  std::size_t started_ = 0;
};

// Our name for a ctags language: "C++" -> "cpp", "C#" -> "csharp", others
// lower-cased ("Rust" -> "rust").
std::string language_name_for_ctags(const std::string& ctags_language);

// The configured executable name (BRIVET_CTAGS or "ctags").
std::string configured_ctags();

}  // namespace brivet::scanners
