/*
 * Ranks file and symbol documents for a text query and finds symbol definitions by name. sync
 * keeps the internal index in step with the file records: it tries an on-disk image once, removes
 * gone files, extracts terms in parallel batches of 512 applied one at a time under the exclusive
 * lock, then compacts and may save an image. search adds idf-weighted impacts per document in a
 * thread-local accumulator, gives symbols a share of their file's path matches, multiplies by the
 * document's prior and keeps the best `limit` in a heap. Writers hold sync_mutex_; readers take
 * mutex_ shared.
 */
#include "brivet_core/search/search_index.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "brivet_core/index/source_files.h"
#include "brivet_core/search/internal/file_terms.h"
#include "brivet_core/search/internal/index_image.h"
#include "brivet_core/search/internal/index_impl.h"
#include "brivet_core/search/internal/nesting.h"
#include "brivet_core/search/internal/per_root.h"
#include "brivet_core/search/internal/synced_records.h"
#include "brivet_core/search/internal/term_table.h"
#include "brivet_core/search/terms.h"
#include "util/parallel.h"
#include "util/text.h"

namespace brivet::search {
namespace fs = std::filesystem;
using internal::FileTerms;
using internal::Posting;
using internal::Document;
namespace {

// A symbol whose file's path holds a query word gains this share of the
// word's weight (the file's own document has the path as a field).
constexpr double kPathShare = 0.25;
// Files extracted between two applications to the index: bounds the memory
// of a large sync.
constexpr std::size_t kSyncBatch = 512;

// Clamps an end line before the start to the start.
int end_of(const scanners::SymbolInfo& s) { return std::max(s.line_start, s.line_end); }

// Cuts at the first blank line, or just after a period followed by a space or newline, capped at
// 200 characters, with newlines turned into spaces. Example: "Load config. Reads env." gives "Load
// config.".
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

// The term a name is found under: the last term of its last identifier
// ("Config.from_envvar" -> "from_envvar", "copytree" -> its stem).
std::optional<std::string> name_key(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  std::optional<std::string> key;
  for_each_term(name, [&](std::string_view t) { key = std::string(t); });
  return key;
}

// Folds ASCII A-Z only; other bytes must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// The symbol's name is `wanted`, or ends in ".wanted" (in any ASCII case
// unless `exact_case`).
bool names_match(std::string_view symbol, std::string_view wanted, bool exact_case) {
  if (symbol.size() > wanted.size() && symbol[symbol.size() - wanted.size() - 1] == '.') {
    symbol.remove_prefix(symbol.size() - wanted.size());
  }
  return exact_case ? symbol == wanted : same_ignoring_case(symbol, wanted);
}

// Scores of one search, kept per thread and cleared after use.
struct Accumulator {
  // Every entry is zero between searches: touched and path_files list exactly the slots that were
  // set, so clearing costs as much as the hits, not the index size. Being thread_local, searches
  // running together under the shared lock never share one.
  std::vector<float> score;       // by document
  std::vector<std::uint32_t> touched;
  std::vector<float> path_weight;  // by file slot
  std::vector<std::uint32_t> path_files;
};

}  // namespace

// The leading '/' lets a top-level directory match "/tests/". Example: "tests/test_app.py" gives
// 0.6, "README.md" 0.35 (the extension is checked first), "src/app.py" 1.0.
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

SearchIndex::SearchIndex() : impl_(std::make_unique<internal::IndexImpl>()) {}
SearchIndex::~SearchIndex() = default;

std::shared_ptr<SearchIndex> SearchIndex::for_root(const fs::path& root) { return internal::per_root<SearchIndex>(root); }

bool SearchIndex::current_for(const FileRecords& records) const {
  // try_to_lock makes a sync in progress report "not current" instead of blocking, and keeps
  // synced from being read while a sync changes it.
  std::unique_lock one_at_a_time(sync_mutex_, std::try_to_lock);
  return one_at_a_time.owns_lock() && impl_->synced.same_as(records);
}

// The image is read into a separate index without locking and moved in under the exclusive lock
// only when read_index_image adopts it; the adopted records are returned.
std::optional<FileRecords> SearchIndex::load_image(const FileRecords& records, const fs::path& root) {
  internal::IndexImpl loaded;
  auto adopted = internal::read_index_image(internal::index_image_file(root), records, root, loaded);
  if (!adopted) return std::nullopt;
  std::unique_lock lock(mutex_);
  *impl_ = std::move(loaded);
  return adopted;
}

void SearchIndex::save_image_if_due(const fs::path& root, std::size_t files_changed) {
  // SIZE_MAX means no image matches this process's index; it is never incremented and always makes
  // a save due.
  if (changed_since_image_ != SIZE_MAX) changed_since_image_ += files_changed;
  std::size_t files = 0;
  {
    std::shared_lock lock(mutex_);
    files = impl_->slot_of_path.size();
  }
  // Written again once a tenth of the files changed: a file's part of a
  // stale image is only read again, never wrong.
  const bool due = changed_since_image_ == SIZE_MAX || changed_since_image_ * 10 >= files;
  if (!due || files == 0) return;
  std::error_code ec;
  if (!fs::is_directory(internal::index_image_file(root).parent_path(), ec)) return;
  try {
    // A shared lock is enough: sync, the only caller here, already holds sync_mutex_, so no writer
    // runs, and searches may continue during the write.
    std::shared_lock lock(mutex_);
    internal::write_index_image(*impl_, internal::index_image_file(root));
    changed_since_image_ = 0;
  } catch (const std::exception&) {
    // Kept in memory only: the next process indexes the files again.
  }
}

std::size_t SearchIndex::sync(const FileRecords& records, const fs::path& root, const std::atomic<bool>* stop) {
  std::lock_guard one_at_a_time(sync_mutex_);
  // The image is tried once per instance and loaded only into an empty index; unless it loads, the
  // SIZE_MAX mark makes the first save due.
  if (!image_tried_ && !root.empty()) {
    image_tried_ = true;
    changed_since_image_ = SIZE_MAX;
    std::error_code ec;
    if (impl_->files.empty() && fs::is_regular_file(internal::index_image_file(root), ec) && load_image(records, root)) {
      changed_since_image_ = 0;
    }
  }
  auto [changed, gone] = impl_->synced.take(records);
  if (changed.empty() && gone.empty()) return 0;
  {
    std::unique_lock lock(mutex_);
    for (const std::string& path : gone) {
      const auto it = impl_->slot_of_path.find(path);
      if (it != impl_->slot_of_path.end()) impl_->remove(it->second);
    }
  }
  for (std::size_t begin = 0; begin < changed.size(); begin += kSyncBatch) {
    const std::size_t count = std::min(kSyncBatch, changed.size() - begin);
    // Checked between batches only; returns the number of records applied. Example: 1300 changed
    // files with stop set after the first batch returns 512. forget is needed because take already
    // consumed this sync's differences.
    if (stop && stop->load()) {
      impl_->synced.forget();  // the next sync compares every record
      return begin;
    }
    std::vector<FileTerms> extracted(count);
    std::vector<internal::SourceStamp> stamps(count);
    parallel_for(count, [&](std::size_t i) {
      const FileRecord& record = *changed[begin + i];
      // Taken before the file is read: a write in between makes the image's stamp stale, never wrong.
      stamps[i] = internal::stamp_of(record, root);
      try {
        std::string text;
        if (!root.empty()) {
          std::string error;
          if (auto read = read_source_text(root / record.relative_path, error)) text = std::move(*read);
        }
        extracted[i] = internal::file_terms(record, text);
      } catch (...) {
        // Keeps one empty document so the file still has an entry in the index.
        extracted[i] = FileTerms{};  // indexed without words rather than not at all
        extracted[i].docs.resize(1);
      }
    });
    // Each batch takes its own exclusive lock, so searches can run between batches and see a
    // partly applied sync.
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& record = changed[begin + i];
      const auto it = impl_->slot_of_path.find(record->relative_path);
      if (it != impl_->slot_of_path.end()) impl_->remove(it->second);
      impl_->add(record, extracted[i], stamps[i]);
    }
  }
  {
    std::unique_lock lock(mutex_);
    impl_->compact_if_worth_it();
    // trim runs only after syncs of at least one full batch.
    if (changed.size() >= kSyncBatch) impl_->trim();
  }
  if (!root.empty()) save_image_if_due(root, changed.size() + gone.size());
  return changed.size();
}

std::vector<SearchHit> SearchIndex::search(std::string_view query, const SearchOptions& options) const {
  std::map<std::string, int> query_terms;
  // Counting repeats makes a word written twice weigh double. Terms are split before the lock is
  // taken.
  for_each_term(query, [&](std::string_view t) { ++query_terms[std::string(t)]; });
  std::shared_lock lock(mutex_);
  const internal::IndexImpl& ix = *impl_;
  if (ix.live_docs() == 0 || options.limit == 0) return {};
  thread_local Accumulator acc;
  if (acc.score.size() < ix.docs.size()) acc.score.resize(ix.docs.size(), 0.0f);
  if (acc.path_weight.size() < ix.files.size()) acc.path_weight.resize(ix.files.size(), 0.0f);
  const auto n = static_cast<double>(ix.live_docs());
  for (const auto& [text, count] : query_terms) {
    const auto id = ix.terms.find(text);
    if (!id) continue;
    const auto& list = ix.postings[*id];
    const auto df = static_cast<double>(ix.frequency(*id));
    // The BM25 idf form. Example: N=1000 live documents, df=10: log(1 + 990.5/10.5) = log(95.3),
    // about 4.56. max(0, ...) keeps the ratio from going negative.
    const double idf = std::log(1.0 + std::max(0.0, n - df + 0.5) / (df + 0.5));
    // The masked bits of an impact hold an integer scaled by kImpactScale; other bits are flags
    // such as kInPath and kInName.
    const auto weight = static_cast<float>(idf * count / internal::kImpactScale);
    for (const Posting& p : list) {
      if (ix.dead[p.doc]) continue;
      float& s = acc.score[p.doc];
      if (s == 0.0f) acc.touched.push_back(p.doc);
      s += weight * static_cast<float>(p.impact & internal::kImpactMask);
      // Path matches add unscaled idf×count to the file's slot, later shared with that file's
      // symbol documents.
      if (p.impact & internal::kInPath) {
        float& w = acc.path_weight[ix.docs[p.doc].file];
        if (w == 0.0f) acc.path_files.push_back(ix.docs[p.doc].file);
        w += static_cast<float>(idf * count);
      }
    }
  }
  // The best `limit` documents, kept in a heap whose top is the weakest.
  using Ranked = std::pair<float, std::uint32_t>;
  // Higher score first, ties to the lower document id; with this ordering the heap's front is the
  // weakest kept entry.
  auto better = [](const Ranked& a, const Ranked& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
  std::vector<Ranked> best;
  best.reserve(options.limit + 1);
  for (const std::uint32_t d : acc.touched) {
    const Document& doc = ix.docs[d];
    float s = acc.score[d];
    // Reset before the filters below, so skipped documents still leave the accumulator clean.
    acc.score[d] = 0.0f;
    if (doc.symbol < 0 ? !options.files : !options.symbols) continue;
    // Example: a query word of idf 2 found in the file's path adds 0.25 × 2 = 0.5 to each matching
    // symbol of that file before the prior multiplies.
    if (doc.symbol >= 0) s += static_cast<float>(kPathShare) * acc.path_weight[doc.file];
    s *= doc.prior;
    // With a full heap, a candidate no better than the weakest is dropped without a push.
    if (best.size() == options.limit && !better({s, d}, best.front())) continue;
    best.emplace_back(s, d);
    std::push_heap(best.begin(), best.end(), better);
    if (best.size() > options.limit) {
      std::pop_heap(best.begin(), best.end(), better);
      best.pop_back();
    }
  }
  acc.touched.clear();
  for (const std::uint32_t f : acc.path_files) acc.path_weight[f] = 0.0f;
  acc.path_files.clear();
  std::sort(best.begin(), best.end(), better);

  std::vector<SearchHit> hits;
  for (const auto& [score, d] : best) {
    const Document& doc = ix.docs[d];
    const FileRecord& r = *ix.files[doc.file].record;
    SearchHit h;
    h.record = ix.files[doc.file].record;
    h.path = r.relative_path;
    h.score = score;
    if (doc.symbol < 0) {
      h.kind = "file";
      h.line_start = 1;
      // A file hit spans its whole file; a line_count of 0 gives 1.
      h.line_end = std::max(r.line_count, 1);
      h.doc = r.summary;
    } else {
      const auto& s = r.symbols[doc.symbol];
      h.symbol = doc.container >= 0 ? r.symbols[doc.container].name + "." + s.name : s.name;
      // A function inside a container is named Container.name and reported as a method.
      h.kind = doc.container >= 0 && s.type == "function" ? "method" : s.type;
      h.line_start = s.line_start;
      h.line_end = end_of(s);
      if (s.docstring) h.doc = first_sentence(*s.docstring);
      h.symbol_index = doc.symbol;
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

// nullopt means the name yields no term; an empty vector means a term but no matching symbol. Only
// postings flagged kInName on live symbol documents are checked, then the full symbol name is
// matched.
std::optional<std::vector<SymbolRef>> SearchIndex::definitions(std::string_view name, bool exact_case) const {
  const auto key = name_key(name);
  if (!key) return std::nullopt;
  std::vector<SymbolRef> out;
  std::shared_lock lock(mutex_);
  const internal::IndexImpl& ix = *impl_;
  const auto id = ix.terms.find(*key);
  if (!id) return out;
  for (const Posting& p : ix.postings[*id]) {
    if (!(p.impact & internal::kInName) || ix.dead[p.doc]) continue;
    const Document& doc = ix.docs[p.doc];
    if (doc.symbol < 0) continue;
    const auto& record = ix.files[doc.file].record;
    const std::string& symbol = record->symbols[doc.symbol].name;
    if (names_match(symbol, name, exact_case)) {
      out.push_back({record, static_cast<std::size_t>(doc.symbol)});
    }
  }
  return out;
}

std::size_t SearchIndex::name_frequency(std::string_view term) const {
  std::shared_lock lock(mutex_);
  const auto id = impl_->terms.find(term);
  // name_count of a term; 0 for an unknown term.
  return id ? impl_->name_count[*id] : 0;
}

std::size_t SearchIndex::documents() const {
  std::shared_lock lock(mutex_);
  return impl_->live_docs();
}

std::size_t SearchIndex::memory_bytes() const {
  std::shared_lock lock(mutex_);
  // An estimate from container capacities and sizeofs; the file records and their strings are not
  // counted.
  const internal::IndexImpl& ix = *impl_;
  std::size_t bytes = ix.terms.memory_bytes();
  for (const auto& list : ix.postings) bytes += sizeof(list) + list.capacity() * sizeof(Posting);
  for (const auto& f : ix.files) bytes += sizeof(f) + f.terms.capacity() * sizeof(std::uint32_t);
  bytes += (ix.removed.capacity() + ix.name_count.capacity()) * sizeof(std::uint32_t) +
           ix.docs.capacity() * sizeof(Document) + ix.dead.capacity();
  return bytes;
}

}  // namespace brivet::search
