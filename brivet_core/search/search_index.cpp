#include "brivet_core/search/search_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "brivet_core/index/source_files.h"
#include "brivet_core/search/internal/term_table.h"
#include "brivet_core/search/terms.h"
#include "util/parallel.h"
#include "util/text.h"

namespace brivet::search {
namespace fs = std::filesystem;
namespace {

enum Field : std::uint8_t { kName, kQualified, kPath, kSignature, kDoc, kBody, kFields };
// Field weights and length normalisation of BM25F.
constexpr std::array<double, kFields> kWeight = {6.0, 3.0, 1.0, 2.0, 2.5, 1.0};
constexpr std::array<double, kFields> kB = {0.3, 0.3, 0.5, 0.5, 0.75, 0.75};
constexpr double kK1 = 1.2;
// A function defined inside another function (a closure) ranks below it.
constexpr float kClosurePrior = 0.7f;

struct Posting {
  std::uint32_t term;
  std::uint16_t doc;  // 0: the file itself; k: its symbol k - 1
  std::array<std::uint8_t, kFields> tf;
};

struct DocInfo {
  std::array<std::uint16_t, kFields> length{};
  float prior = 1.0f;
  std::int32_t container = -1;  // the symbol (index) of the class-like symbol it stands in, or -1
};

struct FileEntry {
  std::shared_ptr<const FileRecord> record;  // null for a free slot
  std::vector<DocInfo> docs;
  std::vector<Posting> postings;  // by term, then doc
};

// One file's documents with their terms, before the terms get global ids.
struct Extracted {
  std::vector<DocInfo> docs;
  std::vector<std::string> vocabulary;
  struct Occurrence {
    std::uint32_t term;  // in vocabulary
    std::uint16_t doc;
    std::uint8_t field;
    bool operator<(const Occurrence& o) const {
      return term != o.term ? term < o.term : doc != o.doc ? doc < o.doc : field < o.field;
    }
  };
  std::vector<Occurrence> occurrences;
};

bool is_class_like(const std::string& type) {
  static const char* const kinds[] = {"class", "struct", "interface", "trait", "enum", "impl", "object",
                                      "module", "namespace", "protocol", "record", "union"};
  return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return type == k; });
}

bool is_function_like(const std::string& type) {
  return type == "function" || type == "method" || type == "constructor" || type == "arrow_function";
}

int end_of(const scanners::SymbolInfo& s) { return std::max(s.line_start, s.line_end); }

// For every symbol, the innermost other symbol whose lines hold it; and for
// every line, the innermost symbol that holds it (-1: the file's own lines).
void nesting(const std::vector<scanners::SymbolInfo>& symbols, int line_count, std::vector<int>& parent,
             std::vector<int>& owner) {
  std::vector<int> order(symbols.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (symbols[a].line_start != symbols[b].line_start) return symbols[a].line_start < symbols[b].line_start;
    return end_of(symbols[a]) > end_of(symbols[b]);
  });
  parent.assign(symbols.size(), -1);
  std::vector<int> stack;
  for (const int i : order) {
    while (!stack.empty() && end_of(symbols[stack.back()]) < symbols[i].line_start) stack.pop_back();
    if (!stack.empty()) parent[i] = stack.back();
    stack.push_back(i);
  }
  owner.assign(static_cast<std::size_t>(std::max(line_count, 0)) + 2, -1);
  // Outer symbols first, so inner ones overwrite their lines.
  for (const int i : order) {
    const int from = std::max(symbols[i].line_start, 1);
    const int to = std::min(end_of(symbols[i]), line_count);
    for (int line = from; line <= to; ++line) owner[line] = i;
  }
}

// The class-like symbol a symbol stands in (directly or through others), or -1.
int container_of(const std::vector<scanners::SymbolInfo>& symbols, const std::vector<int>& parent, int i) {
  for (int p = parent[i]; p >= 0; p = parent[p]) {
    if (is_class_like(symbols[p].type)) return p;
    if (is_function_like(symbols[p].type)) return -1;  // a closure's class is not its own
  }
  return -1;
}

Extracted extract(const FileRecord& record, const fs::path& root) {
  Extracted out;
  std::unordered_map<std::string, std::uint32_t> ids;
  const auto& symbols = record.symbols;
  const std::size_t docs = std::min<std::size_t>(symbols.size() + 1, 65535);
  out.docs.resize(docs);
  auto add = [&](std::uint16_t doc, Field field, std::string_view text) {
    for_each_term(text, [&](std::string_view t) {
      auto [it, added] = ids.try_emplace(std::string(t), static_cast<std::uint32_t>(out.vocabulary.size()));
      if (added) out.vocabulary.emplace_back(t);
      out.occurrences.push_back({it->second, doc, field});
      auto& length = out.docs[doc].length[field];
      if (length < 65535) ++length;
    });
  };

  std::string text;
  if (!root.empty()) {
    std::string error;
    if (auto read = read_source_text(root / record.relative_path, error)) text = std::move(*read);
  }
  std::vector<int> parent, owner;
  int line_count = record.line_count;
  if (!text.empty()) line_count = std::max<int>(line_count, static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1);
  nesting(symbols, line_count, parent, owner);

  const float prior = static_cast<float>(path_prior(record.relative_path));
  // The file itself.
  std::string stem = record.filename.substr(0, record.filename.rfind('.'));
  add(0, kName, stem);
  add(0, kPath, record.relative_path);
  add(0, kDoc, record.summary);
  out.docs[0].prior = prior;
  for (std::size_t k = 1; k < docs; ++k) {
    const auto& s = symbols[k - 1];
    const auto doc = static_cast<std::uint16_t>(k);
    add(doc, kName, s.name);
    const int container = container_of(symbols, parent, static_cast<int>(k - 1));
    out.docs[k].container = container;
    if (container >= 0) add(doc, kQualified, symbols[container].name);
    add(doc, kPath, record.relative_path);
    std::string signature;
    if (s.args) {
      for (const auto& a : *s.args) signature += a + ' ';
    }
    if (s.return_type) signature += *s.return_type + ' ';
    if (s.decorators) {
      for (const auto& d : *s.decorators) signature += d + ' ';
    }
    add(doc, kSignature, signature);
    if (s.docstring) add(doc, kDoc, *s.docstring);
    float p = prior;
    if (is_function_like(s.type) && parent[k - 1] >= 0 && is_function_like(symbols[parent[k - 1]].type)) {
      p *= kClosurePrior;
    }
    out.docs[k].prior = p;
  }
  // Each line's words go to the innermost symbol holding it.
  std::size_t start = 0;
  int line = 1;
  while (start <= text.size() && !text.empty()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const int o = line < static_cast<int>(owner.size()) ? owner[line] : -1;
    const std::size_t doc = o < 0 ? 0 : static_cast<std::size_t>(o) + 1;
    if (doc < docs) add(static_cast<std::uint16_t>(doc), kBody, std::string_view(text).substr(start, end - start));
    if (end == text.size()) break;
    start = end + 1;
    ++line;
  }
  std::sort(out.occurrences.begin(), out.occurrences.end());
  return out;
}

std::string first_sentence(const std::string& text) {
  std::string t = text::trim(text);
  std::size_t cut = t.size();
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] == '\n' && t[i + 1] == '\n') {
      cut = i;
      break;
    }
    if (t[i] == '.' && (t[i + 1] == ' ' || t[i + 1] == '\n')) {
      cut = i + 1;
      break;
    }
  }
  t = t.substr(0, std::min<std::size_t>(cut, 200));
  for (char& c : t) {
    if (c == '\n') c = ' ';
  }
  return t;
}

}  // namespace

double path_prior(std::string_view path) {
  const std::string p = "/" + text::lower(path);
  const std::size_t dot = p.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : p.substr(dot);
  if (ext == ".md" || ext == ".rst" || ext == ".txt" || ext == ".adoc") return 0.35;
  const std::size_t slash = p.rfind('/');
  const std::string name = p.substr(slash + 1);
  for (const char* dir : {"/test/", "/tests/", "/testing/", "/__tests__/", "/spec/", "/examples/", "/example/",
                          "/docs/", "/doc/", "/samples/", "/benchmarks/", "/bench/", "/fixtures/", "/testdata/"}) {
    if (p.find(dir) != std::string::npos) return 0.6;
  }
  if (name.starts_with("test_") || name.find("_test.") != std::string::npos ||
      name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos ||
      name.starts_with("conftest.")) {
    return 0.6;
  }
  return 1.0;
}

struct SearchIndex::Impl {
  internal::TermTable terms;
  std::vector<std::vector<std::uint32_t>> files_of;  // term -> files holding it
  std::vector<std::uint32_t> doc_frequency;          // term -> documents holding it
  std::vector<std::uint32_t> name_frequency;         // term -> documents naming it
  std::vector<FileEntry> files;
  std::vector<std::uint32_t> free_slots;
  std::unordered_map<std::string, std::uint32_t> slot_of_path;
  std::array<double, kFields> total_length{};
  std::size_t documents = 0;

  void remove(std::uint32_t slot) {
    FileEntry& f = files[slot];
    std::uint32_t last = UINT32_MAX;
    for (const Posting& p : f.postings) {
      --doc_frequency[p.term];
      if (p.tf[kName] > 0) --name_frequency[p.term];
      if (p.term == last) continue;
      last = p.term;
      auto& list = files_of[p.term];
      const auto it = std::find(list.begin(), list.end(), slot);
      if (it != list.end()) {
        *it = list.back();
        list.pop_back();
      }
    }
    for (const DocInfo& d : f.docs) {
      for (int k = 0; k < kFields; ++k) total_length[k] -= d.length[k];
    }
    documents -= f.docs.size();
    slot_of_path.erase(f.record->relative_path);
    f = FileEntry{};
    free_slots.push_back(slot);
  }

  void add(std::shared_ptr<const FileRecord> record, Extracted&& e) {
    std::uint32_t slot;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(files.size());
      files.emplace_back();
    }
    FileEntry& f = files[slot];
    std::vector<std::uint32_t> global(e.vocabulary.size());
    for (std::size_t i = 0; i < e.vocabulary.size(); ++i) {
      global[i] = terms.intern(e.vocabulary[i]);
      if (global[i] >= files_of.size()) {
        files_of.resize(global[i] + 1);
        doc_frequency.resize(global[i] + 1, 0);
        name_frequency.resize(global[i] + 1, 0);
      }
    }
    for (const auto& o : e.occurrences) {
      const std::uint32_t term = global[o.term];
      if (f.postings.empty() || f.postings.back().term != term || f.postings.back().doc != o.doc) {
        f.postings.push_back(Posting{term, o.doc, {}});
      }
      auto& tf = f.postings.back().tf[o.field];
      if (tf < 255) ++tf;
    }
    std::sort(f.postings.begin(), f.postings.end(),
              [](const Posting& a, const Posting& b) { return a.term != b.term ? a.term < b.term : a.doc < b.doc; });
    std::uint32_t last = UINT32_MAX;
    for (const Posting& p : f.postings) {
      ++doc_frequency[p.term];
      if (p.tf[kName] > 0) ++name_frequency[p.term];
      if (p.term != last) files_of[p.term].push_back(slot);
      last = p.term;
    }
    f.postings.shrink_to_fit();
    f.docs = std::move(e.docs);
    for (const DocInfo& d : f.docs) {
      for (int k = 0; k < kFields; ++k) total_length[k] += d.length[k];
    }
    documents += f.docs.size();
    slot_of_path[record->relative_path] = slot;
    f.record = std::move(record);
  }
};

SearchIndex::SearchIndex() : impl_(std::make_unique<Impl>()) {}
SearchIndex::~SearchIndex() = default;

std::shared_ptr<SearchIndex> SearchIndex::for_root(const fs::path& root) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<SearchIndex>> indexes;
  std::lock_guard lock(mutex);
  auto& index = indexes[root.lexically_normal().string()];
  if (!index) index = std::make_shared<SearchIndex>();
  return index;
}

std::size_t SearchIndex::sync(const FileRecords& records, const fs::path& root) {
  std::lock_guard one_at_a_time(sync_mutex_);
  // The same record objects as the last sync: nothing changed.
  if (records.size() == last_synced_.size() &&
      std::equal(records.begin(), records.end(), last_synced_.begin(),
                 [](const auto& r, const FileRecord* last) { return r.get() == last; })) {
    return 0;
  }
  last_synced_.clear();
  for (const auto& r : records) last_synced_.push_back(r.get());
  // What changed, under a shared lock: searches go on meanwhile.
  std::vector<std::shared_ptr<const FileRecord>> changed;
  std::vector<std::uint32_t> gone;
  {
    std::shared_lock lock(mutex_);
    std::unordered_map<std::string_view, const FileRecord*> wanted;
    wanted.reserve(records.size());
    for (const auto& r : records) {
      if (!r) continue;
      wanted.emplace(r->relative_path, r.get());
      const auto it = impl_->slot_of_path.find(r->relative_path);
      if (it == impl_->slot_of_path.end() || impl_->files[it->second].record != r) changed.push_back(r);
    }
    for (const auto& [path, slot] : impl_->slot_of_path) {
      const auto it = wanted.find(path);
      if (it == wanted.end()) gone.push_back(slot);
    }
  }
  if (changed.empty() && gone.empty()) return 0;
  std::vector<Extracted> extracted(changed.size());
  parallel_for(changed.size(), [&](std::size_t i) {
    try {
      extracted[i] = extract(*changed[i], root);
    } catch (...) {
      extracted[i] = Extracted{};  // indexed without words rather than not at all
      extracted[i].docs.resize(1);
    }
  });
  std::unique_lock lock(mutex_);
  for (const std::uint32_t slot : gone) {
    if (impl_->files[slot].record) impl_->remove(slot);
  }
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const auto it = impl_->slot_of_path.find(changed[i]->relative_path);
    if (it != impl_->slot_of_path.end()) impl_->remove(it->second);
    impl_->add(changed[i], std::move(extracted[i]));
  }
  return changed.size();
}

std::vector<SearchHit> SearchIndex::search(std::string_view query, const SearchOptions& options) const {
  std::map<std::string, int> query_terms;
  for_each_term(query, [&](std::string_view t) { ++query_terms[std::string(t)]; });
  std::shared_lock lock(mutex_);
  const Impl& ix = *impl_;
  if (ix.documents == 0 || options.limit == 0) return {};
  std::array<double, kFields> average{};
  for (int k = 0; k < kFields; ++k) average[k] = std::max(1.0, ix.total_length[k] / static_cast<double>(ix.documents));
  const auto n = static_cast<double>(ix.documents);

  std::unordered_map<std::uint64_t, double> scores;
  for (const auto& [text, count] : query_terms) {
    const auto id = ix.terms.find(text);
    if (!id) continue;
    const double df = ix.doc_frequency[*id];
    const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    for (const std::uint32_t slot : ix.files_of[*id]) {
      const FileEntry& f = ix.files[slot];
      auto range = std::equal_range(f.postings.begin(), f.postings.end(), Posting{*id, 0, {}},
                                    [](const Posting& a, const Posting& b) { return a.term < b.term; });
      for (auto p = range.first; p != range.second; ++p) {
        if (p->doc == 0 ? !options.files : !options.symbols) continue;
        const DocInfo& d = f.docs[p->doc];
        double weighted = 0;
        for (int k = 0; k < kFields; ++k) {
          if (p->tf[k] == 0) continue;
          weighted += kWeight[k] * p->tf[k] / (1.0 - kB[k] + kB[k] * d.length[k] / average[k]);
        }
        scores[(std::uint64_t{slot} << 16) | p->doc] += idf * weighted / (kK1 + weighted) * count;
      }
    }
  }
  std::vector<std::pair<double, std::uint64_t>> ranked;
  ranked.reserve(scores.size());
  for (const auto& [key, score] : scores) {
    const FileEntry& f = ix.files[key >> 16];
    ranked.emplace_back(score * f.docs[key & 0xffff].prior, key);
  }
  const std::size_t k = std::min(options.limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(k), ranked.end(),
                    [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<SearchHit> hits;
  for (std::size_t i = 0; i < k; ++i) {
    const FileEntry& f = ix.files[ranked[i].second >> 16];
    const auto doc = static_cast<std::size_t>(ranked[i].second & 0xffff);
    const FileRecord& r = *f.record;
    SearchHit h;
    h.path = r.relative_path;
    h.score = ranked[i].first;
    if (doc == 0) {
      h.kind = "file";
      h.line_start = 1;
      h.line_end = std::max(r.line_count, 1);
      h.doc = r.summary;
    } else {
      const auto& s = r.symbols[doc - 1];
      const int container = f.docs[doc].container;
      h.symbol = container >= 0 ? r.symbols[container].name + "." + s.name : s.name;
      h.kind = container >= 0 && s.type == "function" ? "method" : s.type;
      h.line_start = s.line_start;
      h.line_end = end_of(s);
      if (s.docstring) h.doc = first_sentence(*s.docstring);
      h.symbol_index = static_cast<int>(doc - 1);
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

std::size_t SearchIndex::name_frequency(std::string_view term) const {
  std::shared_lock lock(mutex_);
  const auto id = impl_->terms.find(term);
  return id ? impl_->name_frequency[*id] : 0;
}

std::size_t SearchIndex::documents() const {
  std::shared_lock lock(mutex_);
  return impl_->documents;
}

std::size_t SearchIndex::memory_bytes() const {
  std::shared_lock lock(mutex_);
  std::size_t bytes = impl_->terms.memory_bytes();
  for (const auto& list : impl_->files_of) bytes += sizeof(list) + list.capacity() * sizeof(std::uint32_t);
  bytes += (impl_->doc_frequency.capacity() + impl_->name_frequency.capacity()) * sizeof(std::uint32_t);
  for (const auto& f : impl_->files) {
    bytes += sizeof(f) + f.docs.capacity() * sizeof(DocInfo) + f.postings.capacity() * sizeof(Posting);
  }
  return bytes;
}

}  // namespace brivet::search
