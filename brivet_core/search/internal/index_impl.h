// Internal to the search library. Do not include from outside search/.
// The inverted index behind SearchIndex: term lists of postings by
// document id, the documents, and the file slots that hold them, with the
// operations a sync applies. Not thread-safe: SearchIndex locks around it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "brivet_core/index/file_record.h"
#include "brivet_core/search/internal/file_terms.h"
#include "brivet_core/search/internal/synced_records.h"
#include "brivet_core/search/internal/term_table.h"

namespace brivet::search::internal {

#pragma pack(push, 2)
struct Posting {
  std::uint32_t doc;
  std::uint16_t impact;  // internal::kInName | kInPath | value
};
#pragma pack(pop)
static_assert(sizeof(Posting) == 6);

struct Document {
  std::uint32_t file;           // slot of its file
  std::int32_t symbol;          // -1 for the file itself
  std::int32_t container;
  float prior;
};

// What a file's documents were made from: its record and the file's size
// and modification time when its words were read (an image of the index
// is reused for a file only while all three are the same).
struct SourceStamp {
  std::uint64_t record_hash = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const SourceStamp&) const = default;
};

struct FileEntry {
  std::shared_ptr<const FileRecord> record;  // null for a free slot
  std::uint32_t first_doc = 0;
  std::uint32_t doc_count = 0;
  std::vector<std::uint32_t> terms;  // the terms its documents hold, once each
  SourceStamp stamp;
};

// A hash of everything in a record that the documents are made of.
std::uint64_t record_hash(const FileRecord& record);
// The stamp of `record`'s file under `root` now (size and time 0 when it
// cannot be read).
SourceStamp stamp_of(const FileRecord& record, const std::filesystem::path& root);

struct IndexImpl {
  internal::TermTable terms;
  // term -> the documents holding it, by id (removed ones until compaction)
  std::vector<std::vector<Posting>> postings;
  std::vector<std::uint32_t> removed;     // term -> its postings of removed documents
  std::vector<std::uint32_t> name_count;  // term -> its live postings naming it
  std::vector<Document> docs;                  // by id; ids are not reused until compaction
  std::vector<std::uint8_t> dead;              // by document id
  std::size_t dead_docs = 0;
  std::vector<FileEntry> files;
  std::vector<std::uint32_t> free_slots;
  std::unordered_map<std::string, std::uint32_t> slot_of_path;
  internal::SyncedRecords synced;  // under sync_mutex_

  std::size_t live_docs() const { return docs.size() - dead_docs; }

  // Documents holding a term (removed ones left out).
  std::size_t frequency(std::uint32_t term) const { return postings[term].size() - removed[term]; }

  void remove(std::uint32_t slot) {
    FileEntry& f = files[slot];
    const std::uint32_t end = f.first_doc + f.doc_count;
    for (const std::uint32_t term : f.terms) {
      const auto& list = postings[term];
      auto p = std::lower_bound(list.begin(), list.end(), f.first_doc,
                                [](const Posting& a, std::uint32_t doc) { return a.doc < doc; });
      for (; p != list.end() && p->doc < end; ++p) {
        ++removed[term];
        if (p->impact & internal::kInName) --name_count[term];
      }
    }
    for (std::uint32_t d = f.first_doc; d < end; ++d) dead[d] = 1;
    dead_docs += f.doc_count;
    slot_of_path.erase(f.record->relative_path);
    f = FileEntry{};
    free_slots.push_back(slot);
  }

  void add(std::shared_ptr<const FileRecord> record, const FileTerms& t, const SourceStamp& stamp) {
    std::uint32_t slot;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(files.size());
      files.emplace_back();
    }
    FileEntry& f = files[slot];
    f.first_doc = static_cast<std::uint32_t>(docs.size());
    f.doc_count = static_cast<std::uint32_t>(t.docs.size());
    for (const auto& d : t.docs) docs.push_back({slot, d.symbol, d.container, d.prior});
    dead.resize(docs.size(), 0);
    std::vector<std::uint32_t> global(t.vocabulary.size());
    for (std::uint32_t i = 0; i < global.size(); ++i) global[i] = terms.intern(t.vocabulary.text(i));
    if (terms.size() > postings.size()) {
      postings.resize(terms.size());
      removed.resize(terms.size(), 0);
      name_count.resize(terms.size(), 0);
    }
    f.terms = global;  // the vocabulary holds each term once
    for (const auto& p : t.postings) {
      const std::uint32_t term = global[p.term];
      auto& list = postings[term];
      // Lists grow by a quarter rather than double: a million lists of
      // doubled capacity would hold much memory for nothing.
      if (list.size() == list.capacity()) list.reserve(list.size() + list.size() / 4 + 2);
      list.push_back({f.first_doc + p.doc, p.impact});
      if (p.impact & internal::kInName) ++name_count[term];
    }
    slot_of_path[record->relative_path] = slot;
    f.record = std::move(record);
    f.stamp = stamp;
  }

  // Drops removed documents from every list and numbers the rest again (in
  // the same order, so lists stay sorted), once they are a quarter of all.
  void compact_if_worth_it() {
    if (dead_docs < 1024 || dead_docs * 4 < docs.size()) return;
    std::vector<std::uint32_t> new_id(docs.size(), UINT32_MAX);
    std::vector<Document> kept;
    kept.reserve(live_docs());
    for (std::uint32_t d = 0; d < docs.size(); ++d) {
      if (dead[d]) continue;
      new_id[d] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(docs[d]);
    }
    for (FileEntry& f : files) {
      if (f.record) f.first_doc = new_id[f.first_doc];
    }
    for (std::size_t t = 0; t < postings.size(); ++t) {
      auto& list = postings[t];
      std::size_t out = 0;
      for (const Posting& p : list) {
        if (new_id[p.doc] != UINT32_MAX) list[out++] = {new_id[p.doc], p.impact};
      }
      list.resize(out);
      list.shrink_to_fit();
      removed[t] = 0;
    }
    docs = std::move(kept);
    dead.assign(docs.size(), 0);
    dead_docs = 0;
  }

  void trim() {
    for (auto& list : postings) {
      if (list.capacity() > list.size() + list.size() / 4 + 4) list.shrink_to_fit();
    }
  }
};

}  // namespace brivet::search::internal
