// search_symbols: the code index first (with suffix variants of the term),
// then rg, then grep. The searched text is always passed as an operand that
// the tools never read as an option.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "brivet_core/actions/ctas.h"
#include "brivet_core/index/index_refresh.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("mini_rag.ctas");
constexpr std::size_t kListedIndexMatches = 15;
constexpr std::size_t kListedToolLines = 10;

// A member of an index record: `fallback` when absent; any other type than
// the expected one makes the index unusable.
std::string text_field(const Json& obj, const char* key, const char* fallback) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_string()) throw std::runtime_error(fmt::format("'{}' is not text", key));
  return it->get<std::string>();
}

const Json& list_field(const Json& obj, const char* key) {
  static const Json empty = Json::array();
  const auto it = obj.find(key);
  if (it == obj.end()) return empty;
  if (!it->is_array()) throw std::runtime_error(fmt::format("'{}' is not a list", key));
  return *it;
}

struct Match {
  std::string name, type, file;
  std::string line;
  bool reference = false;
};

// What the search reads from the index: per file its path, lower-cased
// summary and symbols (name, lower-cased name, type, line).
struct SearchView {
  struct Symbol {
    std::string name, lower, type, line;
  };
  struct File {
    std::string path, summary_lower;
    std::vector<Symbol> symbols;
  };
  std::vector<File> files;
};

// The view of file records held in memory.
std::shared_ptr<const SearchView> view_of(const FileRecords& records) {
  auto view = std::make_shared<SearchView>();
  for (const auto& r : records) {
    if (!r) continue;
    SearchView::File f{r->relative_path, text::lower(r->summary), {}};
    for (const auto& sym : r->symbols) {
      f.symbols.push_back({sym.name, text::lower(sym.name), sym.type, std::to_string(sym.line_start)});
    }
    view->files.push_back(std::move(f));
  }
  return view;
}

std::shared_ptr<const SearchView> build_view(const fs::path& index_file) {
  const Json index = read_json_file(index_file);
  if (!index.is_object()) throw std::runtime_error("the index is not a JSON object");
  auto view = std::make_shared<SearchView>();
  for (const Json& file : list_field(index, "files")) {
    if (!file.is_object()) throw std::runtime_error("a file record is not an object");
    SearchView::File f{text_field(file, "relative_path", ""), text::lower(text_field(file, "summary", "")), {}};
    for (const Json& sym : list_field(file, "symbols")) {
      if (!sym.is_object()) throw std::runtime_error("a symbol record is not an object");
      std::string name = text_field(sym, "name", "");
      const auto line = sym.find("line_start");
      f.symbols.push_back({name, text::lower(name), text_field(sym, "type", "function"),
                           line == sym.end() ? "0" : json_to_text(*line)});
    }
    view->files.push_back(std::move(f));
  }
  return view;
}

// The index as the search reads it, made once per version of the file
// (path, size and modification time) and shared between threads: from
// `held`, the records this process refreshed the file to, when it has them,
// else parsed from the file.
std::shared_ptr<const SearchView> load_view(const fs::path& index_file, const FileRecords& held) {
  struct Cached {
    fs::path path;
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    std::shared_ptr<const SearchView> view;
  };
  static std::mutex mutex;
  static Cached cached;
  const auto size = fs::file_size(index_file);
  const auto mtime = fs::last_write_time(index_file);
  {
    std::lock_guard lock(mutex);
    if (cached.view && cached.path == index_file && cached.size == size && cached.mtime == mtime) return cached.view;
  }
  auto view = held.empty() ? build_view(index_file) : view_of(held);
  std::lock_guard lock(mutex);
  cached = {index_file, size, mtime, view};
  return view;
}

std::optional<std::string> index_search(const std::string& symbol, const fs::path& index_file) {
  // A refresh of this process that could not write the index file holds it in memory.
  const auto refresher = IndexRefresher::existing(cta_project_root());
  const FileRecords unwritten = refresher ? refresher->records_not_on_disk() : FileRecords();
  const auto view =
      unwritten.empty() ? load_view(index_file, refresher ? refresher->records() : FileRecords()) : view_of(unwritten);
  const auto variants = symbol_search_variants(symbol);
  auto holds_variant = [&](const std::string& low) {
    for (const auto& v : variants) {
      if (low.find(v) != std::string::npos) return true;
    }
    return false;
  };

  std::vector<Match> matches;
  for (const auto& file : view->files) {
    bool file_matched = false;
    std::unordered_set<std::string_view> seen;
    for (const auto& sym : file.symbols) {
      if (!holds_variant(sym.lower)) continue;
      file_matched = true;
      if (!seen.insert(sym.name).second) continue;  // one match per name and file
      matches.push_back({sym.name, sym.type, file.path, sym.line, false});
    }
    if (!file_matched && holds_variant(file.summary_lower)) {
      matches.push_back({"(in file content)", "reference", file.path, "1", true});
    }
  }
  if (matches.empty()) return fmt::format("No matches found for '{}' in indexed symbols", symbol);
  // The symbol itself before the names that merely contain a variant of it.
  const std::string wanted = text::lower(symbol);
  auto closeness = [&](const Match& m) {
    if (m.reference) return 3;
    if (m.name == symbol) return 0;
    const std::string low = text::lower(m.name);
    if (low == wanted || low.ends_with("." + wanted)) return 1;
    return low.starts_with(wanted) ? 2 : 3;
  };
  std::stable_sort(matches.begin(), matches.end(),
                   [&](const Match& a, const Match& b) { return closeness(a) < closeness(b); });

  std::string out = fmt::format("Found {} matches for '{}':\n\n", matches.size(), symbol);
  for (std::size_t i = 0; i < matches.size() && i < kListedIndexMatches; ++i) {
    const Match& m = matches[i];
    out += m.reference ? fmt::format("📄 {}\n", m.file)
                       : fmt::format("• {}() [{}] in {}:{}\n", m.name, m.type, m.file, m.line);
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

bool rg_available() {
  try {
    return run_process({"which", "rg"}).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::vector<std::string> symbol_search_variants(const std::string& symbol) {
  const std::string term = text::lower(symbol);
  std::vector<std::string> variants = {term};
  auto add = [&](std::string v) {
    for (const auto& existing : variants) {
      if (existing == v) return;
    }
    variants.push_back(std::move(v));
  };
  for (const std::string suffix : {"tion", "ation", "ment", "ness", "ing", "ed", "er", "s"}) {
    if (term.ends_with(suffix) && term.size() > suffix.size() + 2) add(term.substr(0, term.size() - suffix.size()));
  }
  if (text::char_count(term) >= 4) add(text::first_chars(term, 4));
  return variants;
}

std::string search_symbols(const std::string& symbol) {
  try {
    const fs::path root = cta_project_root();
    const fs::path index_file = root / "brivet" / "index.json";
    // A refresh of this process may still be writing the index it just built.
    IndexRefresher::wait_for_all_writes();
    std::error_code ec;
    if (fs::exists(index_file, ec)) {
      try {
        if (auto found = index_search(symbol, index_file)) return *found;
      } catch (const std::exception& e) {
        kLog.warning(fmt::format("Index search failed, falling back to grep: {}", e.what()));
      }
    }

    std::vector<std::string> argv;
    if (rg_available()) {
      argv = {"rg", "-n", "--no-heading", "--type", "js", "--type", "ts", "--type", "py", "--type", "go",
              "--type", "java", "--type", "rust", "--type", "ruby", "-e", symbol, "--", root.string()};
    } else {
      argv = {"grep", "-r", "-n", "--include=*.py", "--include=*.js", "--include=*.ts", "--include=*.go",
              "-e", symbol, "--", root.string()};
    }
    ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    const ProcessResult r = run_process(argv, options);
    if (r.timed_out) return fmt::format("Search timed out for '{}'", symbol);
    if (r.exit_code != 0) return fmt::format("No matches found for '{}'", symbol);

    std::vector<std::string> lines;
    const std::string out = text::trim(r.out);
    std::size_t start = 0;
    while (lines.size() < kListedToolLines && start <= out.size()) {
      const auto nl = out.find('\n', start);
      lines.push_back(out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return fmt::format("Found {} matches for '{}':\n{}", lines.size(), symbol, fmt::join(lines, "\n"));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Error searching for symbol {}: {}", symbol, e.what()));
    return fmt::format("Error searching: {}", e.what());
  }
}

}  // namespace brivet
