#include "brivet_core/search/internal/file_terms.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "brivet_core/search/internal/nesting.h"
#include "brivet_core/search/search_index.h"
#include "brivet_core/search/terms.h"

namespace brivet::search::internal {
namespace {

enum Field : std::uint8_t { kName, kQualified, kPath, kSignature, kDoc, kBody, kFields };
// BM25F: field weights, length normalisation, and the field lengths taken
// as average (fixed, so that a document's impacts do not depend on the rest
// of the index and one changed file is weighed alone).
constexpr std::array<double, kFields> kWeight = {6.0, 3.0, 1.0, 2.0, 2.5, 1.0};
constexpr std::array<double, kFields> kB = {0.3, 0.3, 0.5, 0.5, 0.75, 0.75};
constexpr std::array<double, kFields> kAverageLength = {2.0, 1.0, 4.0, 3.0, 12.0, 60.0};
constexpr double kK1 = 1.2;
// A function defined inside another function (a closure) ranks below it.
constexpr float kClosurePrior = 0.7f;
constexpr std::size_t kMaxDocuments = 65535;

// Counts one document's terms per field, then weighs them into postings.
class DocumentCounter {
 public:
  explicit DocumentCounter(FileTerms& out) : out_(out) {}

  // Counts the terms of `text` in `field`. Each distinct identifier of the
  // file is split into terms once; its repeats cost one lookup.
  void add(Field field, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (!is_word_char(text[i])) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < text.size() && is_word_char(text[j])) ++j;
      const std::uint32_t id = identifiers_.intern(text.substr(i, j - i));
      if (id + 1 >= term_spans_.size()) {
        // A new identifier: its terms, once.
        for_each_term(text.substr(i, j - i), [&](std::string_view t) { identifier_terms_.push_back(out_.vocabulary.intern(t)); });
        term_spans_.push_back(static_cast<std::uint32_t>(identifier_terms_.size()));
      }
      for (std::uint32_t k = term_spans_[id]; k < term_spans_[id + 1]; ++k) count(field, identifier_terms_[k]);
      i = j;
    }
  }

  void count(Field field, std::uint32_t id) {
    if (id >= stamp_.size()) {
      stamp_.resize(id + 1, 0);
      at_.resize(id + 1, 0);
    }
    if (stamp_[id] != generation_) {
      stamp_[id] = generation_;
      at_[id] = static_cast<std::uint32_t>(counts_.size());
      counts_.push_back({id, {}});
    }
    auto& tf = counts_[at_[id]].tf[field];
    if (tf < 255) ++tf;
    if (length_[field] < 65535) ++length_[field];
  }

  // Writes the document's postings and starts the next one.
  void finish(std::uint16_t doc) {
    std::array<double, kFields> norm{};
    for (int k = 0; k < kFields; ++k) norm[k] = 1.0 - kB[k] + kB[k] * length_[k] / kAverageLength[k];
    for (const Count& c : counts_) {
      double weighted = 0;
      for (int k = 0; k < kFields; ++k) {
        if (c.tf[k] > 0) weighted += kWeight[k] * c.tf[k] / norm[k];
      }
      const double saturated = weighted / (kK1 + weighted);
      auto impact = static_cast<std::uint16_t>(std::clamp(std::lround(saturated * kImpactScale), 1L, long{kImpactMask}));
      if (c.tf[kName] > 0) impact |= kInName;
      if (c.tf[kPath] > 0) impact |= kInPath;
      out_.postings.push_back({c.term, doc, impact});
    }
    counts_.clear();
    length_ = {};
    ++generation_;
  }

 private:
  struct Count {
    std::uint32_t term;
    std::array<std::uint8_t, kFields> tf;
  };
  FileTerms& out_;
  TermTable identifiers_;                     // the file's distinct identifiers
  std::vector<std::uint32_t> term_spans_{0};  // identifier id -> its first term in identifier_terms_ (and next id's)
  std::vector<std::uint32_t> identifier_terms_;
  std::vector<Count> counts_;
  std::vector<std::uint32_t> stamp_;  // local term -> the generation that last counted it
  std::vector<std::uint32_t> at_;     // local term -> its place in counts_
  std::uint32_t generation_ = 1;
  std::array<std::uint32_t, kFields> length_{};
};

}  // namespace

FileTerms file_terms(const FileRecord& record, std::string_view text) {
  FileTerms out;
  const auto& symbols = record.symbols;
  const std::size_t docs = std::min(symbols.size() + 1, kMaxDocuments);

  // Where each line starts, and which document owns it.
  std::vector<std::uint32_t> line_at{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_at.push_back(static_cast<std::uint32_t>(i + 1));
  }
  if (line_at.back() < text.size()) line_at.push_back(static_cast<std::uint32_t>(text.size()));
  const int lines = static_cast<int>(line_at.size()) - 1;
  const SymbolNesting nesting = nesting_of(symbols, lines);
  // The runs of lines [first, last] each document owns, by document.
  struct Run {
    std::uint32_t doc;
    int first, last;
  };
  std::vector<Run> runs;
  for (int line = 1; line <= lines;) {
    const int owner = nesting.owner[line];
    int last = line;
    while (last < lines && nesting.owner[last + 1] == owner) ++last;
    const std::size_t doc = owner < 0 ? 0 : static_cast<std::size_t>(owner) + 1;
    if (doc < docs) runs.push_back({static_cast<std::uint32_t>(doc), line, last});
    line = last + 1;
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.doc < b.doc; });
  auto next_run = runs.begin();
  auto body = [&](DocumentCounter& counter, std::size_t doc) {
    for (; next_run != runs.end() && next_run->doc == doc; ++next_run) {
      const std::uint32_t from = line_at[next_run->first - 1], to = line_at[next_run->last];
      counter.add(kBody, text.substr(from, to - from));
    }
  };

  DocumentCounter counter(out);
  out.docs.resize(docs);
  const auto prior = static_cast<float>(path_prior(record.relative_path));
  // The file itself: its name, path, summary and the lines outside its symbols.
  counter.add(kName, std::string_view(record.filename).substr(0, record.filename.rfind('.')));
  counter.add(kPath, record.relative_path);
  counter.add(kDoc, record.summary);
  body(counter, 0);
  counter.finish(0);
  out.docs[0].prior = prior;
  std::string signature;
  for (std::size_t k = 1; k < docs; ++k) {
    const int i = static_cast<int>(k - 1);
    const auto& s = symbols[i];
    DocumentInfo& info = out.docs[k];
    info.symbol = i;
    info.container = nesting.container[i];
    if (nesting.duplicate[i]) continue;  // a document without terms: never found
    counter.add(kName, s.name);
    if (info.container >= 0) counter.add(kQualified, symbols[info.container].name);
    signature.clear();
    if (s.args) {
      for (const auto& a : *s.args) signature.append(a).push_back(' ');
    }
    if (s.return_type) signature.append(*s.return_type).push_back(' ');
    if (s.decorators) {
      for (const auto& d : *s.decorators) signature.append(d).push_back(' ');
    }
    counter.add(kSignature, signature);
    if (s.docstring) counter.add(kDoc, *s.docstring);
    body(counter, k);
    counter.finish(static_cast<std::uint16_t>(k));
    const int parent = nesting.parent[i];
    info.prior = prior;
    if (is_function_like(s.type) && parent >= 0 && is_function_like(symbols[parent].type)) info.prior *= kClosurePrior;
  }
  return out;
}

}  // namespace brivet::search::internal
