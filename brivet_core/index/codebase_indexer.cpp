/*
 * Builds the version "1.0" Python code index and answers lookups over it. build_index first asks
 * _current_stored_index whether the stored document is newer than every Python file; if so it
 * returns that document and keeps its directory walk for reuse. Otherwise it indexes each file on
 * all cores through index_one, which reads and parses the file and makes its record and symbol-map
 * entries. It then assembles the document serially in walk order, saves it and runs the post-build
 * steps held in one process-wide registry. get_file_index and get_index_stats read index_data, or
 * built_index when index_data is empty.
 */
#include "brivet_core/index/codebase_indexer.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "brivet_core/index/built_index.h"
#include "brivet_core/index/index_document_io.h"
#include "brivet_core/index/scanners/scan_record.h"
#include "brivet_core/index/python_file_indexer.h"
#include "brivet_core/index/python_syntax.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/paths.h"
#include "util/time_format.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

// A function-local static, built on first use, so no logger exists before it is needed.
const log::Logger& logger() {
  static const log::Logger l("brivet_core.indexer");
  return l;
}

// Directory names under which Python files are not indexed.
const std::vector<std::string> kExcludedDirs = {"__pycache__", ".git", "node_modules", ".pytest_cache", "logs",
                                                "data", ".vscode", ".idea", "venv", "env"};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The post-build steps registered by the layers above the index.
struct StepRegistry {
  // The mutex guards both steps and next_id. The registry is shared by every indexer in the
  // process. Ids start at 1 and only grow, so an id is never reused.
  std::mutex mutex;
  int next_id = 1;
  std::vector<std::tuple<int, std::string, CodebaseIndexer::PostBuildStep>> steps;
};
StepRegistry& registry() {
  static StepRegistry r;
  return r;
}

Json symbol_entry(const Json& file, const Json& symbol) { return CodebaseIndexer::_symbol_map_entry(file, symbol); }

// Outcome of indexing one file on a worker: a record or the reason for none.
struct FileOutcome {
  // When this is null, assembly skips the file, and symbol_entries is not read.
  Json record;  // null when the file yields none
  std::vector<Json> symbol_entries;  // the record's symbol-map entries, in symbol order
  log::Level level = log::Level::debug;
  std::string message;
  // This worker's seconds per phase; build_index adds them into the timing.
  double read = 0, parse = 0, walk = 0;
};

// Never throws: a read failure, a syntax error or any std::exception becomes a warning outcome
// with a null record. The parser reports its own parse time, and the rest of parse_module's time
// counts as walk. For example, 0.05 s in parse_module with parse_seconds 0.03 gives a walk of
// 0.02, and record building adds to that.
FileOutcome index_one(const SourceFile& file) {
  FileOutcome out;
  const std::string path = file.path.string();
  try {
    auto t0 = Clock::now();
    std::string error;
    const std::optional<std::string> text = read_source_text(file.path, error);
    out.read = seconds_since(t0);
    if (!text) {
      out.level = log::Level::warning;
      out.message = "Could not read " + path + ": " + error;
      return out;
    }
    t0 = Clock::now();
    const python::ParsedModule parsed = python::parse_module(*text);
    const double parse_and_walk = seconds_since(t0);
    out.parse = parsed.parse_seconds;
    out.walk = parse_and_walk - parsed.parse_seconds;
    if (parsed.syntax_error) {
      out.level = log::Level::warning;
      out.message = "Syntax error in " + path;
      return out;
    }
    t0 = Clock::now();
    out.record = to_json(make_python_file_index(parsed, *text, file.filename, file.relative,
                                                timefmt::local_iso(file.mtime)));
    // The entries are made on the worker, so the serial assembly only has to move them. They
    // follow symbol order, which assembly relies on when it pairs entry i with symbol i.
    for (const Json& symbol : out.record["symbols"]) out.symbol_entries.push_back(symbol_entry(out.record, symbol));
    out.walk += seconds_since(t0);
    out.message = "Indexed: " + path;
  } catch (const std::exception& e) {
    // The exception may come after the record was set, for instance while the entries are being
    // made. Nulling it keeps a half-built record and its entries out of the index.
    out.record = nullptr;
    out.level = log::Level::warning;
    out.message = "Failed to index " + path + ": " + e.what();
  }
  return out;
}

// Indexes every file on all cores; outcomes stay in the order of `files`.
std::vector<FileOutcome> index_all(const std::vector<SourceFile>& files, int& threads_used) {
  std::vector<FileOutcome> outcomes(files.size());
  // Each task writes only its own outcomes[i], so no locking is needed, and the outcomes keep the
  // order of `files`.
  threads_used = parallel_for(files.size(), [&](std::size_t i) { outcomes[i] = index_one(files[i]); });
  return outcomes;
}

}  // namespace

CodebaseIndexer::CodebaseIndexer(fs::path repo, const std::string& index_name)
    : repo_path(std::move(repo)), index_file(repo_path / index_name) {
  paths::create_data_directories(index_file.parent_path());
  logger().info("Codebase indexer initialized for: " + repo_path.string());
}

int CodebaseIndexer::add_post_build_step(std::string name, PostBuildStep step) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.steps.emplace_back(r.next_id, std::move(name), std::move(step));
  // Returns the id just stored and then advances it, both under the lock.
  return r.next_id++;
}

void CodebaseIndexer::remove_post_build_step(int id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.steps, [id](const auto& s) { return std::get<0>(s) == id; });
}

// The steps are copied under the lock and run after it is released. A step can therefore add or
// remove steps without deadlocking on the non-recursive mutex; such changes take effect from the
// next build.
void CodebaseIndexer::_run_post_build_steps() {
  std::vector<std::pair<std::string, PostBuildStep>> steps;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, name, step] : r.steps) steps.emplace_back(name, step);
  }
  for (const auto& [name, step] : steps) {
    try {
      step(*this);
    } catch (const std::exception& e) {
      logger().warning("Post-build step " + name + " failed: " + e.what());
    }
  }
}

std::vector<SourceFile> CodebaseIndexer::_find_python_files() const {
  // Only ".py" files are searched, outside the excluded directories and no larger than
  // kMaxPythonFileSize.
  return find_source_files(repo_path, SourceSearch{{".py"}, kExcludedDirs, kMaxPythonFileSize});
}

Json CodebaseIndexer::_symbol_map_entry(const Json& file, const Json& symbol) {
  Json entry = Json::object();
  entry["file"] = file.value("relative_path", Json());
  for (const char* key : {"type", "line_start", "line_end", "docstring", "args"}) entry[key] = symbol.value(key, Json());
  entry["summary"] = file.value("summary", Json());
  return entry;
}

// Lenient with documents read from disk: a non-array "files" gives an empty map, and non-object
// files, a missing or non-array "symbols", non-object symbols and names that are not strings are
// all skipped. Entries are appended per name in file and symbol order.
Json CodebaseIndexer::_build_symbol_map(const Json& files) {
  JsonObjectBuilder map;
  if (!files.is_array()) return map.take();
  for (const Json& file : files) {
    if (!file.is_object()) continue;
    const auto symbols = file.find("symbols");
    if (symbols == file.end() || !symbols->is_array()) continue;
    for (const Json& symbol : *symbols) {
      if (!symbol.is_object()) continue;
      const auto name = symbol.find("name");
      if (name == symbol.end() || !name->is_string()) continue;
      map.append(name->get_ref<const std::string&>(), symbol_entry(file, symbol));
    }
  }
  return map.take();
}

void CodebaseIndexer::_save_index() {
  write_index_document(index_file, index_data);
  logger().info("Index saved to: " + index_file.string());
}

// The stored document is current only when no found file's modification time exceeds its
// timestamp. For example, a timestamp of 1000 and a file at 1001 make it stale. A missing
// timestamp counts as 0. On a stale index the walk stays in files_out for the caller to reuse; on
// any failure files_out is cleared so that the caller walks again.
Json CodebaseIndexer::_current_stored_index(std::vector<SourceFile>& files_out) {
  try {
    Json stored = read_index_document(index_file);
    if (!stored.is_object()) throw std::runtime_error("index document is not an object");
    double timestamp = 0;
    if (const auto it = stored.find("timestamp"); it != stored.end()) {
      if (!it->is_number()) throw std::runtime_error("index timestamp is not a number");
      timestamp = it->get<double>();
    }
    files_out = _find_python_files();
    const bool stale = std::any_of(files_out.begin(), files_out.end(),
                                   [&](const SourceFile& f) { return f.mtime > timestamp; });
    if (!stale) return stored;
  } catch (const std::exception& e) {
    logger().warning(std::string("Could not read existing index: ") + e.what());
    files_out.clear();
  }
  return nullptr;
}

Json CodebaseIndexer::build_index(bool force_rebuild) {
  const auto start = Clock::now();
  logger().info("Building codebase index...");
  IndexBuildTiming timing;

  std::vector<SourceFile> files;
  bool found = false;
  std::error_code ec;
  // force_rebuild skips the freshness check. The error_code form keeps exists from throwing when
  // the path cannot be examined.
  if (!force_rebuild && fs::exists(index_file, ec)) {
    Json stored = _current_stored_index(files);
    if (!stored.is_null()) {
      logger().info("Index is up to date");
      index_data = std::move(stored);
      return index_data;
    }
    // Reuses the walk done by the freshness check. An empty result is not trusted, and the tree is
    // walked again.
    found = !files.empty();
  }
  auto t0 = Clock::now();
  if (!found) files = _find_python_files();
  timing.find = seconds_since(t0);

  t0 = Clock::now();
  std::vector<FileOutcome> outcomes = index_all(files, timing.threads);
  timing.index = seconds_since(t0);

  t0 = Clock::now();
  Json records = Json::array();
  JsonObjectBuilder symbols;
  std::size_t total_symbols = 0, functions = 0, classes = 0;
  // Serial and in walk order, so the records, the symbol map and the log lines all follow the
  // order of the files, whatever the order in which the workers finished.
  for (FileOutcome& o : outcomes) {
    logger().write(o.level, o.message);
    timing.read += o.read;
    timing.parse += o.parse;
    timing.walk += o.walk;
    if (o.record.is_null()) continue;
    const Json& file_symbols = o.record["symbols"];
    for (std::size_t i = 0; i < file_symbols.size(); ++i) {
      const Json& s = file_symbols[i];
      ++total_symbols;
      const std::string& type = s["type"].get_ref<const std::string&>();
      // Only the exact types "function" and "class" are counted here.
      functions += type == "function";
      classes += type == "class";
      // o.symbol_entries[i] belongs to symbol i because index_one made the entries in symbol
      // order.
      symbols.append(s["name"].get_ref<const std::string&>(), std::move(o.symbol_entries[i]));
    }
    records.push_back(std::move(o.record));
  }
  // Frees every worker outcome before the document is stored and written.
  outcomes.clear();

  Json doc = Json::object();
  // This is the time _current_stored_index later compares against file modification times.
  doc["timestamp"] = timefmt::now_epoch();
  doc["repo_path"] = repo_path.string();
  doc["total_files"] = records.size();
  doc["files"] = std::move(records);
  doc["symbol_map"] = symbols.take();
  doc["metadata"] = Json{{"total_symbols", total_symbols},
                         {"total_functions", functions},
                         {"total_classes", classes},
                         {"index_version", kIndexVersion}};
  // index_data must hold the new document before _save_index, which writes index_data.
  index_data = std::move(doc);
  timing.assemble = seconds_since(t0);

  t0 = Clock::now();
  _save_index();
  timing.write = seconds_since(t0);

  // Runs only after the index file is written. Each step receives this indexer.
  _run_post_build_steps();
  logger().info("Index built with " + std::to_string(index_data["total_files"].get<std::size_t>()) +
                " files and " + std::to_string(total_symbols) + " symbols");
  timing.total = seconds_since(start);
  last_build_timing = timing;
  return index_data;
}

Json CodebaseIndexer::get_file_index(const std::string& path) const {
  // With no document tree but a multi-language index, the built records are searched and the first
  // match is converted to record JSON.
  if (index_data.empty() && built_index) {
    for (const auto& f : built_index->files) {
      if (f->relative_path == path) return scanners::to_index_record(*f);
    }
    return nullptr;
  }
  const auto files = index_data.find("files");
  if (files == index_data.end() || !files->is_array()) return nullptr;
  for (const Json& f : *files) {
    if (!f.is_object()) continue;
    const auto rel = f.find("relative_path");
    if (rel != f.end() && rel->is_string() && rel->get_ref<const std::string&>() == path) return f;
  }
  return nullptr;
}

Json CodebaseIndexer::get_index_stats() const {
  const bool built = index_data.empty() && built_index;
  if (!built && (!index_data.is_object() || index_data.empty())) return Json{{"status", "no_index"}};
  const Json metadata = built ? built_index->metadata() : index_data.value("metadata", Json::object());
  auto meta = [&](const char* key) -> Json {
    // A missing metadata object or key reads as 0.
    return metadata.is_object() ? metadata.value(key, Json(0)) : Json(0);
  };
  const Json ts = built ? built_index->timestamp : index_data.value("timestamp", Json(0));
  const Json total_files = built ? Json(built_index->files.size()) : index_data.value("total_files", Json(0));
  Json size = 0;
  std::error_code ec;
  const auto bytes = fs::file_size(index_file, ec);
  // Converts bytes to mebibytes: 2621440 / 1048576 gives 2.5. If the file cannot be sized, the
  // value stays 0.
  if (!ec) size = static_cast<double>(bytes) / 1048576.0;
  return Json{{"total_files", total_files},
              {"total_symbols", meta("total_symbols")},
              {"total_functions", meta("total_functions")},
              {"total_classes", meta("total_classes")},
              {"last_updated", timefmt::local_iso(ts.is_number() ? ts.get<double>() : 0.0)},
              {"index_size_mb", size}};
}

}  // namespace brivet
