/*
 * Decides whether a word from a question names a test, a test file or an indexed symbol, so that a
 * test run is narrowed only by real names. Every name is split into lower-cased parts, and the
 * word's parts must appear in it as one unbroken run, so whole parts match but fragments do not.
 * Records come from this process's index refresher when it holds some; otherwise they come from
 * the index file on disk. The parsed file is kept in one mutex-guarded static cache that is shared
 * by every caller and reused while the file's size and write time stay the same.
 */
#include "brivet_core/actions/test_subjects.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "brivet_core/index/built_index.h"
#include "brivet_core/index/index_refresh.h"
#include "util/log.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("mini_rag.ctas");

// The cast to unsigned char keeps bytes above 0x7f from reaching the ctype functions as negative
// values.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool is_lower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }

// The lower-cased parts of a name, split at every other character and at
// camelCase humps: "test_url_for" -> test, url, for; "HTTPServerTest" ->
// http, server, test.
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) parts.push_back(text::lower(current));
    current.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c)) {
      flush();
      continue;
    }
    // An upper-case letter starts a new part in two cases: after a lower-case letter or a digit
    // ("v2Api" gives v2, api), or when it is the last capital of an acronym followed by a
    // lower-case letter. For "HTTPServerTest", at the S, current is "HTTP" and the next character
    // is 'e', so "http" is flushed.
    if (is_upper(c) && !current.empty()) {
      const bool after_lower = is_lower(current.back()) || std::isdigit(static_cast<unsigned char>(current.back()));
      const bool ends_acronym = is_upper(current.back()) && i + 1 < name.size() && is_lower(name[i + 1]);
      if (after_lower || ends_acronym) flush();
    }
    current += c;
  }
  flush();
  return parts;
}

// True when `run` appears in `parts` in order and without gaps: {test, login, required} holds
// {login}, but not {log}; an empty run never matches.
bool holds_run(const std::vector<std::string>& parts, const std::vector<std::string>& run) {
  return !run.empty() && std::search(parts.begin(), parts.end(), run.begin(), run.end()) != parts.end();
}

bool is_test_word(const std::string& part) { return part == "test" || part == "tests" || part == "spec"; }

// test_app.py, app_test.go, app.test.js, AppTest.java, or any file under a
// tests/, test/, __tests__/ or spec/ folder.
bool is_test_file(const std::string& relative_path) {
  const fs::path path(relative_path);
  // Only the folders are checked here, case-insensitively; the file's own name is judged by its
  // stem parts below.
  for (const auto& folder : path.parent_path()) {
    const std::string f = text::lower(folder.string());
    if (f == "test" || f == "tests" || f == "__tests__" || f == "spec" || f == "specs") return true;
  }
  // "contest.py" gives the single part "contest", which is not a test word; "app.test.js" has the
  // stem "app.test", which gives app and test.
  const auto parts = name_parts(path.stem().string());
  return !parts.empty() && (is_test_word(parts.front()) || is_test_word(parts.back()));
}

// Documentation files: their headings are symbols of the index, but no
// test is named after one.
bool is_documentation(const std::string& relative_path) {
  const std::string ext = text::lower(fs::path(relative_path).extension().string());
  return ext == ".md" || ext == ".markdown" || ext == ".rst" || ext == ".txt" || ext == ".adoc";
}

}  // namespace

bool names_test_subject(const FileRecords& records, std::string_view word) {
  // The whole lower-cased word, punctuation included, is what exact symbol matches compare
  // against.
  const std::string wanted = text::lower(word);
  const std::vector<std::string> wanted_parts = name_parts(word);
  // A word with no letters or digits has no parts and names nothing.
  if (wanted_parts.empty()) return false;
  for (const auto& record : records) {
    if (!record || is_documentation(record->relative_path)) continue;
    const bool test_file = is_test_file(record->relative_path);
    // A test file names its subject by its stem: test_blueprints.py splits into test and
    // blueprints, which holds the word "blueprints".
    if (test_file && holds_run(name_parts(fs::path(record->relative_path).stem().string()), wanted_parts)) return true;
    for (const auto& symbol : record->symbols) {
      const std::string name = text::lower(symbol.name);
      const auto dot = name.rfind('.');
      // Exact match on the full symbol name or on its last dotted segment, so the word "method"
      // matches "Client.method" in any file.
      if (name == wanted || (dot != std::string::npos && name.substr(dot + 1) == wanted)) return true;
      // Part matching applies only to symbols of test files or to symbols whose lower-cased name
      // starts with "test" ("TestLogin" counts); any other symbol needs the exact match above.
      if (!test_file && !name.starts_with("test")) continue;
      if (holds_run(name_parts(symbol.name), wanted_parts)) return true;
    }
  }
  return false;
}

FileRecords indexed_file_records(const fs::path& root) {
  // A refresher with no records falls through to the index file.
  if (const auto refresher = IndexRefresher::existing(root)) {
    FileRecords records = refresher->records();
    if (!records.empty()) return records;
  }
  struct Cached {
    fs::path path;
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    FileRecords records;
  };
  // These statics hold a single entry, for the last index file read, and are shared by all threads
  // and roots.
  static std::mutex mutex;
  static Cached cached;
  const fs::path index_file = root / "brivet" / "index.json";
  std::error_code ec;
  // A missing or unreadable index file gives empty records and never touches the cache.
  const auto size = fs::file_size(index_file, ec);
  if (ec) return {};
  const auto mtime = fs::last_write_time(index_file, ec);
  if (ec) return {};
  {
    std::lock_guard lock(mutex);
    // A hit needs the same path, size and write time; the records are copied out while the lock is
    // held.
    if (cached.path == index_file && cached.size == size && cached.mtime == mtime) return cached.records;
  }
  try {
    // Parsing runs without the lock. Threads that see the same new version may each parse it, and
    // the last one to store its result keeps it.
    FileRecords records = read_index_file(index_file).files;
    std::lock_guard lock(mutex);
    cached = {index_file, size, mtime, records};
    return records;
  } catch (const std::exception& e) {
    // A parse failure is logged and gives empty records; the cache keeps its previous entry.
    kLog.warning("The code index could not be read for test names: " + std::string(e.what()));
    return {};
  }
}

}  // namespace brivet
