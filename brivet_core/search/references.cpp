/*
 * Finds where an identifier is used across a project's code files. for_each_occurrence picks a
 * lexer by language family and reports each identifier with its line, whether a "(" follows it,
 * whether it is a definition, and the name before a '.'. ReferenceIndex::sync reads changed files
 * in parallel into per-file lists of distinct names, then, under the exclusive lock, swaps them
 * into a name-to-file-slot table whose freed slots are reused. find takes the files holding a name
 * under a shared lock, then rereads those files without the lock to filter occurrences and collect
 * lines. sync_mutex_ serialises writers; readers share mutex_.
 */
#include "brivet_core/search/references.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "brivet_core/index/python_tokenizer.h"
#include "brivet_core/index/scanners/code_text.h"
#include "brivet_core/index/source_files.h"
#include "brivet_core/search/internal/comment_lexers.h"
#include "brivet_core/search/internal/per_root.h"
#include "brivet_core/search/internal/synced_records.h"
#include "brivet_core/search/internal/term_table.h"
#include "util/parallel.h"
#include "util/text.h"

namespace brivet::search {
namespace fs = std::filesystem;
namespace {

// Keywords of the languages themselves, never a name anyone asks about
// (built-in functions such as print or range are names, and kept).
bool reserved(std::string_view w) {
  // The keys are views of string literals, so a lookup needs no allocation; the set is built once,
  // on the first call.
  static const std::unordered_set<std::string_view> words = {
      "if", "else", "for", "while", "return", "import", "from", "as", "in", "is", "not", "and", "or", "def",
      "class", "self", "cls", "this", "None", "True", "False", "null", "true", "false", "nil", "var", "let",
      "const", "function", "func", "fn", "new", "try", "catch", "except", "finally", "raise", "throw", "pass",
      "break", "continue", "with", "yield", "await", "async", "lambda", "package", "public", "private",
      "protected", "static", "void", "struct", "interface", "switch", "case", "elif", "then", "defer", "export",
      "typeof", "instanceof", "extends", "implements", "mut", "pub", "impl", "nonlocal", "del", "assert"};
  return words.count(w) > 0;
}

// Files read for a name before the rest may be counted without reading.
constexpr std::size_t kMinFilesRead = 200;

// A language that lands in none yields no occurrences, so its files enter the index with no names.
enum class Family { none, python, javascript, go, commented };

Family family_of(std::string_view language) {
  if (language == "python") return Family::python;
  if (language == "javascript" || language == "typescript") return Family::javascript;
  if (language == "go") return Family::go;
  return internal::has_comment_family(language) ? Family::commented : Family::none;
}

// Python that its tokenizer refuses: '#' comments and '...' / "..." strings
// blanked, line ends kept.
std::string blank_hash_comments(std::string_view text) {
  // The copy keeps every byte's position, so offsets and line numbers still match the original
  // text. Example: `x = "a#b"  # note` becomes `x = "   "` followed by spaces; the quote marks
  // stay and the '#' inside the string does not start a comment. Quote state ends at each newline,
  // so an unclosed quote blanks only the rest of its line.
  std::string out(text);
  char quote = 0;
  bool comment = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\n') {
      comment = false;
      quote = 0;
      continue;
    }
    if (comment) {
      out[i] = ' ';
    } else if (quote) {
      // A backslash and the character after it are blanked together, so \" does not close the
      // string; a backslash before a newline is left alone so the line end survives.
      if (c == '\\' && i + 1 < out.size() && out[i + 1] != '\n') {
        out[i] = out[i + 1] = ' ';
        ++i;
      } else if (c == quote) {
        quote = 0;
      } else {
        out[i] = ' ';
      }
    } else if (c == '#') {
      comment = true;
      out[i] = ' ';
    } else if (c == '"' || c == '\'') {
      quote = c;
    }
  }
  return out;
}

// Returns false when the tokenizer refuses the text, and for_each_occurrence then falls back to
// the generic scan. The qualifier is set only for the pattern name '.' name, so in a.b.c the c
// occurrence gets qualifier b. o.name is a view into `text` and lasts only as long as it.
bool scan_python(std::string_view text, const std::function<void(const Occurrence&)>& visit) {
  std::vector<python::Token> tokens;
  if (!python::tokenize(text, tokens)) return false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const python::Token& t = tokens[i];
    if (t.kind != python::Tok::name) continue;
    Occurrence o;
    o.name = text.substr(t.begin, t.end - t.begin);
    o.line = static_cast<int>(t.line);
    o.call = i + 1 < tokens.size() && tokens[i + 1].kind == python::Tok::lpar;
    if (i > 0) {
      const python::Tok before = tokens[i - 1].kind;
      o.definition = before == python::Tok::kw_def || before == python::Tok::kw_class;
      if (before == python::Tok::dot && i > 1 && tokens[i - 2].kind == python::Tok::name) {
        o.qualifier = text.substr(tokens[i - 2].begin, tokens[i - 2].end - tokens[i - 2].begin);
      }
    }
    visit(o);
  }
  return true;
}

std::string line_at(std::string_view text, int line) {
  std::size_t start = 0;
  for (int n = 1; n < line; ++n) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return "";
    ++start;
  }
  const std::size_t end = text.find('\n', start);
  std::string out = text::trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  if (out.size() > 200) out = out.substr(0, 200) + "…";
  return out;
}

// The identifiers a file holds, once each.
std::vector<std::string> identifiers_of(const FileRecord& record, const fs::path& root) {
  std::vector<std::string> out;
  // An empty root or a language without a lexer gives an empty list, so the file is still indexed,
  // holding no names.
  if (family_of(record.language) == Family::none || root.empty()) return out;
  std::string error;
  const auto text = read_source_text(root / record.relative_path, error);
  if (!text) return out;
  std::unordered_set<std::string_view> seen;
  for_each_occurrence(*text, record.language, [&](const Occurrence& o) {
    // Definitions and keywords are left out, and each name is kept once. Views in `seen` point
    // into *text, which outlives the loop; out takes copies.
    if (!o.definition && !reserved(o.name) && seen.insert(o.name).second) out.emplace_back(o.name);
  });
  return out;
}

}  // namespace

void for_each_occurrence(std::string_view text, std::string_view language,
                         const std::function<void(const Occurrence&)>& visit) {
  switch (family_of(language)) {
    case Family::python:
      // If the tokenizer fails, the generic scanner runs on text with '#' comments and quoted
      // strings blanked.
      if (!scan_python(text, visit)) internal::scan_code_names(blank_hash_comments(text), visit);
      break;
    case Family::javascript:
      internal::scan_code_names(scanners::blank_non_code(text, scanners::CodeSyntax::javascript), visit);
      break;
    case Family::go:
      internal::scan_code_names(scanners::blank_non_code(text, scanners::CodeSyntax::go), visit);
      break;
    case Family::commented:
      internal::for_each_family_occurrence(text, language, visit);
      break;
    case Family::none:
      break;
  }
}

// names maps each identifier to a dense id; files_of[id] lists the slots of the files holding it,
// and files[slot].names is the reverse, used by remove. Freed slots stay as empty entries until
// add reuses them; slot_of_path maps a relative path to its live slot.
struct ReferenceIndex::Impl {
  internal::TermTable names;
  std::vector<std::vector<std::uint32_t>> files_of;  // name -> slots
  struct File {
    std::shared_ptr<const FileRecord> record;
    std::vector<std::uint32_t> names;
  };
  std::vector<File> files;
  std::vector<std::uint32_t> free_slots;
  std::unordered_map<std::string, std::uint32_t> slot_of_path;
  internal::SyncedRecords synced;  // under sync_mutex_

  // Requires a live slot. Each id's list loses the slot by swapping in its last element, so list
  // order is not kept, which is why find sorts files by path.
  void remove(std::uint32_t slot) {
    File& f = files[slot];
    for (const std::uint32_t n : f.names) {
      auto& list = files_of[n];
      const auto it = std::find(list.begin(), list.end(), slot);
      if (it != list.end()) {
        *it = list.back();
        list.pop_back();
      }
    }
    // Must come before the reset below, which drops the record the path is read from.
    slot_of_path.erase(f.record->relative_path);
    f = File{};
    free_slots.push_back(slot);
  }

  // identifiers are already distinct, so a slot appears at most once in each name's list.
  // slot_of_path is overwritten, so callers remove any old slot for the path first.
  void add(std::shared_ptr<const FileRecord> record, const std::vector<std::string>& identifiers) {
    std::uint32_t slot;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(files.size());
      files.emplace_back();
    }
    File& f = files[slot];
    f.names.reserve(identifiers.size());
    for (const std::string& id : identifiers) {
      const std::uint32_t n = names.intern(id);
      if (n >= files_of.size()) files_of.resize(n + 1);
      files_of[n].push_back(slot);
      f.names.push_back(n);
    }
    slot_of_path[record->relative_path] = slot;
    // Moved only after the line above has read record->relative_path.
    f.record = std::move(record);
  }
};

ReferenceIndex::ReferenceIndex() : impl_(std::make_unique<Impl>()) {}
ReferenceIndex::~ReferenceIndex() = default;

std::shared_ptr<ReferenceIndex> ReferenceIndex::for_root(const fs::path& root) {
  return internal::per_root<ReferenceIndex>(root);
}

// take yields the changed records and the gone paths; when both are empty it returns 0 without
// locking. Files are read in parallel before the exclusive lock, so readers wait only for the
// table edits. A file whose read throws is kept with no names instead of aborting the sync.
// Returns the number of changed records.
std::size_t ReferenceIndex::sync(const FileRecords& records, const fs::path& root) {
  std::lock_guard one_at_a_time(sync_mutex_);
  auto [changed, gone] = impl_->synced.take(records);
  if (changed.empty() && gone.empty()) return 0;
  std::vector<std::vector<std::string>> identifiers(changed.size());
  parallel_for(changed.size(), [&](std::size_t i) {
    try {
      identifiers[i] = identifiers_of(*changed[i], root);
    } catch (...) {
      identifiers[i].clear();
    }
  });
  std::unique_lock lock(mutex_);
  for (const std::string& path : gone) {
    const auto it = impl_->slot_of_path.find(path);
    if (it != impl_->slot_of_path.end()) impl_->remove(it->second);
  }
  for (std::size_t i = 0; i < changed.size(); ++i) {
    // A changed file already indexed is removed first, so names it no longer holds leave files_of.
    const auto it = impl_->slot_of_path.find(changed[i]->relative_path);
    if (it != impl_->slot_of_path.end()) impl_->remove(it->second);
    impl_->add(changed[i], identifiers[i]);
  }
  return changed.size();
}

std::size_t ReferenceIndex::files_holding(std::string_view identifier) const {
  std::shared_lock lock(mutex_);
  const auto n = impl_->names.find(identifier);
  // Exact-case count of files; 0 for a name never interned.
  return n ? impl_->files_of[*n].size() : 0;
}

// "pkg.Config.from_envvar" searches from_envvar with owner "Config", the last part before the
// final dot. A name whose dot is first or last, such as ".x" or "x.", is searched whole.
ReferenceResult ReferenceIndex::find(const ReferenceQuery& query, const fs::path& root) const {
  ReferenceResult result;
  // "Config.from_envvar": from_envvar, narrowed to Config's.
  std::string name = query.name, owner;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
    owner = name.substr(0, dot);
    owner = owner.substr(owner.rfind('.') == std::string::npos ? 0 : owner.rfind('.') + 1);
    name = name.substr(dot + 1);
  }
  std::vector<std::shared_ptr<const FileRecord>> files;
  {
    // The records are copied as shared_ptrs under the shared lock, so files are read after it is
    // released and a concurrent sync cannot free them.
    std::shared_lock lock(mutex_);
    const auto n = impl_->names.find(name);
    if (!n) return result;
    for (const std::uint32_t slot : impl_->files_of[*n]) files.push_back(impl_->files[slot].record);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a->relative_path < b->relative_path; });
  std::size_t scanned = 0;
  for (const auto& record : files) {
    // A name held by thousands of files: once the shown ones are found,
    // each file left counts as one use rather than being read.
    if (result.references.size() >= query.limit && scanned >= kMinFilesRead) {
      result.total += files.size() - scanned;
      result.total_is_lower_bound = true;
      break;
    }
    ++scanned;
    std::string error;
    const auto text = read_source_text(root / record->relative_path, error);
    // An unreadable file still counts as scanned.
    if (!text) continue;
    // Lines where a symbol of this name is defined, and the owner's ranges.
    std::unordered_set<int> definition_lines;
    std::vector<std::pair<int, int>> owner_ranges;
    for (const auto& s : record->symbols) {
      // When the name has no dot, rfind gives npos and npos+1 is 0, so the whole name is used. An
      // occurrence on a same-named symbol's first line is skipped, which covers definitions the
      // lexer does not flag.
      const std::string_view short_name = std::string_view(s.name).substr(s.name.rfind('.') + 1);
      if (short_name == name) definition_lines.insert(s.line_start);
      // Only symbols named exactly like the owner give ranges; an end line before the start is
      // clamped to the start.
      if (!owner.empty() && s.name == owner) owner_ranges.emplace_back(s.line_start, std::max(s.line_start, s.line_end));
    }
    std::vector<std::pair<int, bool>> found;  // line, call
    for_each_occurrence(*text, record->language, [&](const Occurrence& o) {
      if (o.name != name || o.definition || definition_lines.count(o.line) > 0) return;
      if (query.calls_only && !o.call) return;
      if (!owner.empty() && o.qualifier != owner) {
        // Narrowed to the owner's: through its own instance inside it, or
        // through a variable; not through another capitalised name (another
        // class), and not bare.
        const bool own = o.qualifier == "self" || o.qualifier == "cls" || o.qualifier == "this";
        const bool inside = std::any_of(owner_ranges.begin(), owner_ranges.end(),
                                        [&](const auto& r) { return o.line >= r.first && o.line <= r.second; });
        const bool variable = !o.qualifier.empty() && !own && !(o.qualifier.front() >= 'A' && o.qualifier.front() <= 'Z');
        // Example for Config.from_envvar: self.from_envvar inside Config's lines is kept;
        // app.config.from_envvar is kept (lowercase qualifier); Other.from_envvar and a bare
        // from_envvar are dropped.
        if (!(own && inside) && !variable) return;
      }
      // Consecutive occurrences on one line merge into a single reference, a call if any of them
      // is a call.
      if (!found.empty() && found.back().first == o.line) {
        found.back().second = found.back().second || o.call;
        return;
      }
      found.emplace_back(o.line, o.call);
    });
    // Every line counts toward total, but only the first `limit` become references; files go in
    // path order, lines in the lexer's order.
    for (const auto& [line, call] : found) {
      ++result.total;
      if (result.references.size() >= query.limit) continue;
      result.references.push_back({record->relative_path, line, call ? "call" : "use", line_at(*text, line)});
    }
  }
  return result;
}

}  // namespace brivet::search
