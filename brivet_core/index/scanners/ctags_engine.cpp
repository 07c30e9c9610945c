/*
 * Connects the scanners to Universal Ctags through a per-executable language table and a pool of
 * interactive processes. create checks the availability flag, then under cache_mutex looks up or
 * builds the table from ctags's map list; a failure is cached as a null table, so it is probed and
 * warned about once per executable in a process. It then starts one process to prove interactive
 * mode works, and if that fails it resets the cached table so later calls return null at once.
 * tags takes an idle process or starts a new one, runs it on one file, and returns it to the pool
 * only while it is alive.
 */
#include "brivet_core/index/scanners/ctags_engine.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>
#include <utility>

#include "brivet_core/index/scanners/scanner_availability.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

namespace brivet::scanners {
namespace {

const log::Logger& logger() {
  static const log::Logger l("brivet_core.scanners.ctags");
  return l;
}

// How long the language list and the first greeting may take.
constexpr std::chrono::milliseconds kCtagsStartLimit{10000};

// ctags languages that our own scanners or the generic groups handle.
const std::set<std::string>& own_languages() {
  // Any map whose ctags language is listed here is skipped whole in make_table, whatever
  // extensions it lists.
  static const std::set<std::string> s = {"Python", "JavaScript", "TypeScript", "Go", "JSON", "Yaml", "Markdown",
                                          "Iniconf"};
  return s;
}

// Extensions (lower-cased) that stay with our scanners or the generic groups.
const std::set<std::string>& own_extensions() {
  static const std::set<std::string> s = {".py",   ".js",   ".jsx",  ".ts",  ".tsx", ".mjs", ".mts", ".cts",
                                          ".go",   ".json", ".yaml", ".yml", ".toml", ".ini", ".conf", ".md",
                                          ".txt",  ".rst",  ".adoc"};
  return s;
}

// A "*.ext" pattern's extension; nullopt for names and globs.
std::optional<std::string> plain_extension(const std::string& pattern) {
  // "*.rs" gives ".rs" and "*.h++" gives ".h++"; "Makefile", "*." and "*.[ch]" give nullopt.
  if (pattern.size() < 3 || pattern[0] != '*' || pattern[1] != '.') return std::nullopt;
  for (std::size_t i = 2; i < pattern.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (!std::isalnum(c) && c != '_' && c != '+' && c != '-') return std::nullopt;
  }
  return pattern.substr(1);
}

struct CachedTable {
  std::shared_ptr<const CtagsEngine::Table> table;  // null when ctags is unusable
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, CachedTable>& table_cache() {
  // The map is allocated and never destroyed, so it stays valid even for code running during
  // static destruction.
  static auto& c = *new std::map<std::string, CachedTable>();
  return c;
}

}  // namespace

// The loop keeps letters, digits and "_", lower-cased, and drops other signs: "Objective-C" gives
// "objectivec" and "F#" gives "fsharp". A name of signs only gives "", which make_table skips.
std::string language_name_for_ctags(const std::string& ctags_language) {
  if (ctags_language == "C++") return "cpp";
  if (ctags_language == "C#") return "csharp";
  std::string out;
  for (const char c : ctags_language) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c == '+') {
      out += 'p';
    } else if (c == '#') {
      out += "sharp";
    }
  }
  return out;
}

std::string configured_ctags() {
  const auto env = paths::env("BRIVET_CTAGS");
  // An empty BRIVET_CTAGS counts as unset.
  return env && !env->empty() ? *env : "ctags";
}

CtagsEngine::Table CtagsEngine::make_table(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& maps) {
  Table t;
  for (const auto& [ctags_language, patterns] : maps) {
    if (own_languages().count(ctags_language) > 0) continue;
    const std::string language = language_name_for_ctags(ctags_language);
    if (language.empty()) continue;
    for (const std::string& pattern : patterns) {
      const auto ext = plain_extension(pattern);
      if (!ext) continue;
      const std::string lower = text::lower(*ext);
      // Lookups use the lower-cased form, while the per-language list keeps the case ctags wrote.
      if (own_extensions().count(lower) > 0) continue;
      // Headers are C++ as before (ObjectiveC also claims them); elsewhere
      // the first language listed keeps an extension.
      if (lower == ".h" && language != "cpp") continue;
      // If C is listed before C++ with "*.c" and C++ then maps "*.C", the lower-cased ".c" is
      // already taken by "c", so C++ does not get it. The same language adding the extension again
      // only falls through to the duplicate check below.
      const auto [it, added] = t.by_extension.emplace(lower, language);
      if (!added && it->second != language) continue;
      auto& list = t.extensions[language];
      if (std::find(list.begin(), list.end(), *ext) == list.end()) list.push_back(*ext);
      // The first ctags name seen for a language is kept.
      t.ctags_names.emplace(language, ctags_language);
    }
  }
  // C headers are scanned under c too, as they always were.
  if (t.extensions.count("c") > 0 && t.extensions.count("cpp") > 0) {
    auto& c = t.extensions["c"];
    if (std::find(c.begin(), c.end(), ".h") == c.end()) c.push_back(".h");
  }
  return t;
}

std::shared_ptr<CtagsEngine> CtagsEngine::create() {
  if (!scanner_available("ctags")) return nullptr;
  const std::string configured = configured_ctags();
  std::shared_ptr<const Table> table;
  std::string executable;
  {
    // The lock is held while ctags reads its maps, so concurrent callers for one executable build
    // the table only once.
    std::lock_guard lock(cache_mutex());
    auto found = table_cache().find(configured);
    if (found == table_cache().end()) {
      CachedTable entry;
      try {
        const auto program = find_program(configured);
        if (!program) throw std::runtime_error("program not found: " + configured);
        // A missing program, an unreadable map list or a table with no usable extensions all throw
        // into the catch, which leaves the entry's table null.
        auto made = std::make_shared<Table>(make_table(read_ctags_maps(program->string(), kCtagsStartLimit)));
        if (made->by_extension.empty()) throw std::runtime_error(configured + " maps no usable extensions");
        entry.table = std::move(made);
      } catch (const std::exception& e) {
        logger().warning(std::string("Universal Ctags not usable (") + e.what() +
                         "); Rust, Java, C/C++ and other such files are indexed by the generic scanner");
      }
      // The entry is stored even when its table is null, so a failing executable is not tried
      // again in this process.
      found = table_cache().emplace(configured, std::move(entry)).first;
    }
    table = found->second.table;
  }
  if (!table) return nullptr;
  // Only the table is cached, so the program path is looked up again on each create.
  const auto program = find_program(configured);
  if (!program) return nullptr;
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<CtagsEngine> engine(new CtagsEngine(program->string(), table));
  // The first process proves that interactive mode works.
  try {
    // The probe process goes straight into the idle pool, so the first take reuses it; give_back
    // does not count processes, hence started_ is set by hand.
    engine->give_back(std::make_unique<CtagsProcess>(engine->executable_, kCtagsStartLimit));
    engine->started_ = 1;
  } catch (const std::exception& e) {
    std::lock_guard lock(cache_mutex());
    // Clearing the cached table makes every later create for this executable return null without
    // starting ctags.
    table_cache()[configured].table.reset();
    logger().warning(std::string("Universal Ctags could not start (") + e.what() +
                     "); Rust, Java, C/C++ and other such files are indexed by the generic scanner");
    return nullptr;
  }
  return engine;
}

CtagsEngine::CtagsEngine(std::string executable, std::shared_ptr<const Table> table)
    : executable_(std::move(executable)), table_(std::move(table)) {}

CtagsEngine::~CtagsEngine() = default;

std::optional<std::string> CtagsEngine::language_of(const std::string& lowercase_extension) const {
  const auto it = table_->by_extension.find(lowercase_extension);
  if (it == table_->by_extension.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> CtagsEngine::extensions_of(const std::string& language) const {
  const auto it = table_->extensions.find(language);
  return it == table_->extensions.end() ? std::vector<std::string>{} : it->second;
}

std::string CtagsEngine::ctags_name(const std::string& language) const {
  const auto it = table_->ctags_names.find(language);
  // A language missing from the table is returned under its own name.
  return it == table_->ctags_names.end() ? language : it->second;
}

std::size_t CtagsEngine::processes_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

// The most recently returned process is reused first. A new one is counted under the lock but
// started outside it, so a slow start does not block other threads using the pool.
std::unique_ptr<CtagsProcess> CtagsEngine::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto p = std::move(idle_.back());
      idle_.pop_back();
      return p;
    }
    ++started_;
  }
  return std::make_unique<CtagsProcess>(executable_, kCtagsStartLimit);
}

void CtagsEngine::give_back(std::unique_ptr<CtagsProcess> process) {
  // Null or dead processes are not pooled; dropping the pointer here ends them, so the pool holds
  // only live ones.
  if (!process || !process->alive()) return;
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(process));
}

std::optional<std::vector<CtagsTag>> CtagsEngine::tags(std::string_view filename, std::string_view content,
                                                       std::string& error) {
  std::unique_ptr<CtagsProcess> process;
  try {
    process = take();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  // The per-file time limit applies here; on failure generate fills `error` and the process no
  // longer counts as alive.
  auto tags = process->generate(filename, content, kCtagsFileTimeLimit, error);
  give_back(std::move(process));  // a failed one is dropped (killed and reaped already)
  return tags;
}

}  // namespace brivet::scanners
