/*
 * Builds CodeAnswers from a CodeBase's file records and its search and reference indexes. Each
 * answer function writes its entries through BudgetedText and keeps in its structured fields only
 * the entries that fit, so those fields match the text, and it records the files it cites. When
 * nothing is found, the answer's kind becomes "none" and its text explains why. symbol_body_answer
 * resolves a name and then reuses read_lines_answer for the body, and answer_question classifies a
 * question with understand and dispatches it by intent.
 */
#include "brivet_core/search/code_answers.h"

#include <fmt/core.h>

#include <algorithm>

#include "brivet_core/index/source_files.h"
#include "brivet_core/search/internal/nesting.h"
#include "brivet_core/search/question.h"
#include "util/text.h"

namespace brivet::search {
namespace fs = std::filesystem;
namespace {

// Result count for a search whose caller passes a limit of 0, and for concept questions.
constexpr std::size_t kListLimit = 10;
// References fetched when the caller passes a limit of 0.
constexpr std::size_t kReferenceLimit = 50;

// Appends entries while they fit the budget; counts the rest.
class BudgetedText {
 public:
  // A max_tokens of 0 gives a budget of 0, which add treats as no limit; 100 tokens give 400
  // characters.
  explicit BudgetedText(std::size_t max_tokens) : budget_(max_tokens * kCharsPerToken) {}
  // False (and counted as left out) when the entry does not fit.
  bool add(const std::string& entry) {
    // An entry costs its length plus its newline, and headers already in text_ count against the
    // budget. With a budget of 400 and 390 characters written, a 9-character entry fits (390+9+1 =
    // 400). Once one entry is refused, full_ stays set, so later shorter entries are refused too
    // and the text stops at a whole entry instead of skipping one.
    if (full_ || (budget_ > 0 && text_.size() + entry.size() + 1 > budget_)) {
      full_ = true;
      ++omitted_;
      return false;
    }
    text_ += entry;
    text_ += '\n';
    return true;
  }
  // Counts entries that were never offered to add, such as references beyond the fetched limit.
  void omit(std::size_t n) { omitted_ += n; }
  std::size_t omitted() const { return omitted_; }
  std::string finish(const std::string& what) {
    if (omitted_ > 0) {
      // The trailer is written after the budget checks, so the final text can exceed the budget by
      // this line.
      text_ += fmt::format("… {} more {} (raise max_tokens or narrow the question to see them)\n", omitted_, what);
    }
    // Only the last newline is dropped, so the text does not end in an empty line.
    if (!text_.empty() && text_.back() == '\n') text_.pop_back();
    return std::move(text_);
  }
  // Headers bypass the budget and the omitted count.
  void header(const std::string& line) { text_ += line + "\n"; }

 private:
  std::size_t budget_;
  std::string text_;
  std::size_t omitted_ = 0;
  bool full_ = false;
};

// An absolute path inside the root is made relative and leading "./" is stripped. An exact
// relative_path wins at once; otherwise the shortest path ending in the wanted one is returned,
// and nullptr when there are no records or no match.
const FileRecord* record_of(const CodeBase& code, const std::string& path) {
  if (!code.records) return nullptr;
  std::string wanted = path;
  std::error_code ec;
  const fs::path p(path);
  if (p.is_absolute()) {
    const fs::path rel = p.lexically_relative(code.root);
    if (!rel.empty() && *rel.begin() != "..") wanted = rel.generic_string();
  }
  while (wanted.starts_with("./")) wanted.erase(0, 2);
  const FileRecord* by_suffix = nullptr;
  for (const auto& r : *code.records) {
    if (!r) continue;
    if (r->relative_path == wanted) return r.get();
    // "app.py" for "src/flask/app.py": the shortest path that ends in it.
    if (("/" + r->relative_path).ends_with("/" + wanted) &&
        (!by_suffix || r->relative_path.size() < by_suffix->relative_path.size())) {
      by_suffix = r.get();
    }
  }
  return by_suffix;
}

std::optional<std::string> read_project_file(const CodeBase& code, const std::string& relative) {
  const fs::path path = code.root / relative;
  // Nothing is read when ProjectBounds does not contain the joined path.
  if (!ProjectBounds(code.root).contains(path)) return std::nullopt;
  std::string error;
  return read_source_text(path, error);
}

// A symbol, given as its file and its index into that file's symbols; the shared_ptr keeps the
// record alive.
struct Found {
  std::shared_ptr<const FileRecord> file;
  std::size_t index;
};

// Symbols named `name`: "url_for", "Flask.url_for" (a method of Flask, or a
// symbol recorded under that name), "shutil.copytree" (in module shutil).
std::vector<Found> resolve(const CodeBase& code, const std::string& name) {
  std::vector<Found> out;
  if (!code.records) return out;
  // For "pkg.Flask.url_for", short_name is "url_for", owner is "pkg.Flask" and owner_last is
  // "Flask"; a name without a dot leaves owner and owner_last empty.
  const std::size_t dot = name.rfind('.');
  const std::string short_name = dot == std::string::npos ? name : name.substr(dot + 1);
  const std::string owner = dot == std::string::npos ? "" : name.substr(0, dot);
  const std::string owner_last = owner.substr(owner.rfind('.') == std::string::npos ? 0 : owner.rfind('.') + 1);
  auto consider = [&](const std::shared_ptr<const FileRecord>& r, std::size_t i) {
    const auto& s = r->symbols[i];
    // An exact match on the whole name is taken whatever contains it.
    if (s.name == name) {
      out.push_back({r, i});
      return;
    }
    // Otherwise the name needs an owner, the short name must match, and the owner is checked
    // below.
    if (owner.empty() || s.name != short_name) return;
    const internal::SymbolNesting nesting = internal::nesting_of(r->symbols);
    const int o = nesting.container[i];
    const std::string stem = r->filename.substr(0, r->filename.rfind('.'));
    std::string module = r->relative_path.substr(0, r->relative_path.rfind('.'));
    std::replace(module.begin(), module.end(), '/', '.');
    // A nested symbol needs its container (index o, negative for top level) to be named
    // owner_last. A top-level symbol needs the owner to name its module: the file stem, the dotted
    // path's tail, or a package's __init__ ("a/shutil/__init__.py" gives "a.shutil.__init__",
    // which ends with "shutil.__init__").
    if ((o >= 0 && r->symbols[o].name == owner_last) ||
        (o < 0 && (stem == owner_last || module.ends_with(owner) ||
                   (stem == "__init__" && module.ends_with(owner + ".__init__"))))) {
      out.push_back({r, i});
    }
  };
  // The symbols that bear the short name, from the search index; every
  // symbol when the name has no term to look it up by.
  if (const auto named = synced_search_index(code)->definitions(short_name, true)) {
    for (const SymbolRef& ref : *named) consider(ref.file, ref.symbol);
  } else {
    for (const auto& r : *code.records) {
      if (!r) continue;
      for (std::size_t i = 0; i < r->symbols.size(); ++i) consider(r, i);
    }
  }
  // Higher path_prior comes first, and the sort is stable, so equal priorities keep lookup order;
  // symbol_body_answer shows the first entry.
  std::stable_sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    return path_prior(a.file->relative_path) > path_prior(b.file->relative_path);
  });
  return out;
}

// Gives "a.py:3-7", or "a.py:3" when `to` is not past `from`.
std::string location(const std::string& path, int from, int to) {
  return to > from ? fmt::format("{}:{}-{}", path, from, to) : fmt::format("{}:{}", path, from);
}

}  // namespace

std::string nothing_found_text() {
  return "No model is configured to answer this question, and nothing in the code index matched it. Name a "
         "function, class or file, or configure a model (see the README's \"Local model\" section).";
}

std::shared_ptr<SearchIndex> synced_search_index(const CodeBase& code) {
  auto index = SearchIndex::for_root(code.root);
  // Without records, the index for the root is returned as it stands.
  if (code.records) index->sync(*code.records, code.root);
  return index;
}

std::shared_ptr<ReferenceIndex> synced_reference_index(const CodeBase& code) {
  auto index = ReferenceIndex::for_root(code.root);
  if (code.records) index->sync(*code.records, code.root);
  return index;
}

CodeAnswer search_answer(const CodeBase& code, std::string_view query, std::size_t limit, std::size_t max_tokens) {
  CodeAnswer a;
  a.kind = "search";
  const auto index = synced_search_index(code);
  const std::vector<SearchHit> hits = index->search(query, {limit == 0 ? kListLimit : limit, true, true});
  if (hits.empty()) {
    a.kind = "none";
    a.text = nothing_found_text();
    return a;
  }
  BudgetedText out(max_tokens);
  out.header(fmt::format("Most relevant code for \"{}\":", text::trim(query)));
  for (const SearchHit& h : hits) {
    // A file hit shows only its path; a symbol hit shows its location, name and kind, and then its
    // doc after a dash.
    std::string entry = h.kind == "file" ? fmt::format("- {} (file)", h.path)
                                         : fmt::format("- {} {} ({})", location(h.path, h.line_start, h.line_end),
                                                       h.symbol, h.kind);
    if (!h.doc.empty()) entry += " — " + h.doc;
    // A refused hit also stays out of hits and cited_files.
    if (!out.add(entry)) continue;
    a.hits.push_back(h);
    if (std::find(a.cited_files.begin(), a.cited_files.end(), h.path) == a.cited_files.end()) {
      a.cited_files.push_back(h.path);
    }
  }
  a.omitted = out.omitted();
  a.text = out.finish("results");
  return a;
}

CodeAnswer references_answer(const CodeBase& code, const std::string& name, bool calls_only, std::size_t limit,
                             std::size_t max_tokens) {
  CodeAnswer a;
  a.kind = "references";
  const auto index = synced_reference_index(code);
  const ReferenceResult found = index->find({name, calls_only, limit == 0 ? kReferenceLimit : limit}, code.root);
  // total counts every reference found, while references holds at most the limit.
  if (found.total == 0) {
    a.kind = "none";
    a.text = fmt::format("No {} of {} found in the code index.", calls_only ? "calls" : "uses", name);
    return a;
  }
  BudgetedText out(max_tokens);
  // Reads, for example, "At least 12 calls of foo:" when the total is only a lower bound.
  out.header(fmt::format("{}{} {} of {}:", found.total_is_lower_bound ? "At least " : "", found.total,
                         calls_only ? (found.total == 1 ? "call" : "calls") : (found.total == 1 ? "use" : "uses"),
                         name));
  for (const Reference& r : found.references) {
    if (!out.add(fmt::format("{}:{}: {}", r.path, r.line, r.text))) continue;
    a.references.push_back(r);
    if (std::find(a.cited_files.begin(), a.cited_files.end(), r.path) == a.cited_files.end()) {
      a.cited_files.push_back(r.path);
    }
  }
  // References found but not fetched count as omitted: a total of 80 with 50 fetched adds 30 to
  // any that the budget cut.
  out.omit(found.total - found.references.size());
  a.omitted = out.omitted();
  a.text = out.finish("references");
  return a;
}

CodeAnswer outline_answer(const CodeBase& code, const std::string& path, std::size_t max_tokens) {
  CodeAnswer a;
  a.kind = "outline";
  const FileRecord* r = record_of(code, path);
  if (!r) {
    a.kind = "none";
    a.text = fmt::format("{} is not a file of the code index.", path);
    return a;
  }
  a.path = r->relative_path;
  a.cited_files.push_back(r->relative_path);
  BudgetedText out(max_tokens);
  out.header(fmt::format("{} ({}, {} lines, {} symbols):", r->relative_path, r->language, r->line_count,
                         r->symbols.size()));
  std::vector<std::size_t> order(r->symbols.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Symbols are listed by start line; the stable sort keeps record order among ties.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return r->symbols[x].line_start < r->symbols[y].line_start; });
  const internal::SymbolNesting nesting = internal::nesting_of(r->symbols);
  for (const std::size_t i : order) {
    // Duplicates are skipped silently and do not count as omitted.
    if (nesting.duplicate[i]) continue;
    const auto& s = r->symbols[i];
    const int at = static_cast<int>(i);
    OutlineEntry e{internal::qualified_name(r->symbols, nesting, at), std::string(internal::kind_of(r->symbols, nesting, at)),
                   s.line_start, std::max(s.line_start, s.line_end)};
    // Symbols that have a container are indented under it.
    const std::string indent = nesting.container[i] >= 0 ? "    " : "";
    if (!out.add(fmt::format("{}{}-{} {} {}", indent, e.line_start, e.line_end, e.kind, e.symbol))) continue;
    a.outline.push_back(std::move(e));
  }
  a.omitted = out.omitted();
  a.text = out.finish("symbols");
  return a;
}

CodeAnswer read_lines_answer(const CodeBase& code, const std::string& path, int from, int to, std::size_t max_tokens) {
  CodeAnswer a;
  a.kind = "code";
  const FileRecord* r = record_of(code, path);
  std::string relative = r ? r->relative_path : path;
  // A path that is not in the index is taken relative to the root; an absolute path outside the
  // root turns into "../…", which is rejected below.
  if (!r) {
    const fs::path p = fs::path(path).is_absolute() ? fs::path(path) : code.root / path;
    relative = p.lexically_relative(code.root).generic_string();
  }
  const auto text = read_project_file(code, relative);
  // An empty relative path (the root itself) and one leaving the root both count as not found.
  if (!text || relative.empty() || relative.starts_with("..")) {
    a.kind = "none";
    a.text = fmt::format("File not found in the project: {}", path);
    return a;
  }
  a.path = relative;
  a.cited_files.push_back(relative);
  const std::vector<std::string_view> lines = text::split(*text, '\n');
  // A trailing newline leaves an empty last piece that is not a line: "a\nb\n" splits into 3
  // pieces but counts 2.
  const int count = static_cast<int>(lines.size()) - (text->ends_with('\n') ? 1 : 0);
  from = std::max(from, 1);
  // A `to` of 0 or less, or one past the end, means the last line.
  if (to <= 0 || to > count) to = count;
  if (from > count) {
    a.kind = "none";
    a.text = fmt::format("{} has {} lines; line {} is past its end.", relative, count, from);
    return a;
  }
  BudgetedText out(max_tokens);
  out.header(fmt::format("{}:", location(relative, from, to)));
  // Because add refuses everything after its first refusal, the lines shown run from `from` to
  // `last` without gaps; `last` stays at from-1 when nothing fits.
  int last = from - 1;
  for (int n = from; n <= to; ++n) {
    // The number is right-aligned in five columns, as in "   42  code".
    if (!out.add(fmt::format("{:>5}  {}", n, lines[static_cast<std::size_t>(n - 1)]))) continue;
    last = n;
  }
  a.line_start = from;
  a.line_end = last;
  a.omitted = out.omitted();
  a.text = out.finish("lines");
  return a;
}

CodeAnswer symbol_body_answer(const CodeBase& code, const std::string& name, std::size_t max_tokens) {
  const std::vector<Found> found = resolve(code, name);
  if (found.empty()) {
    CodeAnswer a;
    a.kind = "none";
    a.text = fmt::format("No symbol named {} in the code index.", name);
    return a;
  }
  const auto& s = found.front().file->symbols[found.front().index];
  CodeAnswer a = read_lines_answer(code, found.front().file->relative_path, s.line_start,
                                   std::max(s.line_start, s.line_end), max_tokens);
  // The note is appended after finish, outside the budget, and only when the body was read.
  if (found.size() > 1 && a.found()) {
    a.text += fmt::format("\n({} other definitions of {}; the first is shown)", found.size() - 1, name);
  }
  return a;
}

std::optional<CodeAnswer> answer_question(const CodeBase& code, std::string_view question, std::size_t max_tokens) {
  const Question q = understand(question);
  CodeAnswer a;
  switch (q.intent) {
    case Intent::definition:
    case Intent::explanation:
      return std::nullopt;
    case Intent::usage: {
      // The spaces let " call" match at the start of the question and in "calls" or "called", but
      // not in "recall"; "caller" and "invoke" match anywhere.
      const std::string padded = " " + text::lower(question) + " ";
      const bool calls = padded.find(" call") != std::string::npos || padded.find("caller") != std::string::npos ||
                         padded.find("invoke") != std::string::npos;
      a = references_answer(code, q.subject, calls, 0, max_tokens);
      break;
    }
    case Intent::read_range:
      a = read_lines_answer(code, q.subject, q.line_from, q.line_to, max_tokens);
      break;
    case Intent::read_symbol:
      a = symbol_body_answer(code, q.subject, max_tokens);
      break;
    case Intent::outline:
      a = outline_answer(code, q.subject, max_tokens);
      break;
    case Intent::listing:
      // A listing searches its subject, or the whole question when there is none, for up to 20
      // results.
      a = search_answer(code, q.subject.empty() ? question : std::string_view(q.subject), 20, max_tokens);
      break;
    case Intent::concept_search:
      a = search_answer(code, question, kListLimit, max_tokens);
      break;
  }
  // Every "none" answer becomes nullopt, as for definition questions.
  if (!a.found()) return std::nullopt;
  return a;
}

}  // namespace brivet::search
