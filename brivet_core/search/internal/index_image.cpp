/*
 * Saves the search index as one binary image and loads it back, keeping only the documents of
 * files that have not changed. A file counts as unchanged when its SourceStamp equals the saved
 * one; the stamp is a hash of its record plus its size and modification time on disk. The image
 * holds, in order: the magic, the term texts, the live documents, the file entries (stamp,
 * document range, term ids), and then one posting list per term. Reading builds a whole new
 * IndexImpl, renumbering the kept documents in their saved order, and moves it into the caller's
 * index only after every check has passed.
 */
#include "brivet_core/search/internal/index_image.h"

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "util/atomic_file.h"
#include "util/byte_io.h"
#include "util/file_stamp.h"
#include "util/mapped_file.h"

namespace brivet::search::internal {
namespace fs = std::filesystem;
namespace {

// Bumped whenever the layout or the way documents are weighed changes.
constexpr char kMagic[8] = {'B', 'R', 'V', 'S', 'I', 'X', '0', '1'};

// FNV-1a over the bytes of s, then 0xff folded in as the field's end.
void fnv(std::uint64_t& h, std::string_view s) {
  for (const unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  h ^= 0xff;  // ends the field, so that "ab"+"c" differs from "a"+"bc"
  h *= 1099511628211ULL;
}

// Hashes the integer's own bytes in host order, so the resulting hash depends on the machine's
// byte order.
void fnv(std::uint64_t& h, long long v) { fnv(h, std::string_view(reinterpret_cast<const char*>(&v), sizeof v)); }

struct SavedFile {
  std::string_view path;
  SourceStamp stamp;
  std::uint32_t first_doc = 0, doc_count = 0;
  std::vector<std::uint32_t> terms;
};

}  // namespace

// A change to the record's path, language, summary or line count changes the hash, and so its
// stamp. So does a change to any symbol's name, type, lines, docstring, arguments or return type.
std::uint64_t record_hash(const FileRecord& r) {
  std::uint64_t h = 1469598103934665603ULL;
  fnv(h, r.relative_path);
  fnv(h, r.language);
  fnv(h, r.summary);
  fnv(h, static_cast<long long>(r.line_count));
  for (const auto& s : r.symbols) {
    fnv(h, s.name);
    fnv(h, s.type);
    fnv(h, static_cast<long long>(s.line_start) << 32 | static_cast<unsigned>(s.line_end));
    // "\x01" marks an absent docstring, so that a missing one does not hash the same as an empty
    // one.
    fnv(h, s.docstring ? *s.docstring : std::string_view("\x01"));
    if (s.args) {
      for (const auto& a : *s.args) fnv(h, a);
    }
    fnv(h, s.return_type ? *s.return_type : std::string_view("\x01"));
  }
  return h;
}

SourceStamp stamp_of(const FileRecord& record, const fs::path& root) {
  SourceStamp stamp;
  stamp.record_hash = record_hash(record);
  // With no root, or when the file cannot be stat'ed, size and mtime keep their defaults, and only
  // the record hash can tell two versions apart.
  if (const auto file = root.empty() ? std::nullopt : FileStamp::of(root / record.relative_path)) {
    stamp.size = static_cast<std::uint64_t>(file->size);
    // Seconds and nanoseconds are folded into one nanosecond count.
    stamp.mtime_ns = static_cast<std::int64_t>(file->mtime.tv_sec) * 1000000000 + file->mtime.tv_nsec;
  }
  return stamp;
}

fs::path index_image_file(const fs::path& root) { return root / "brivet" / "search.index.bin"; }

void write_index_image(const IndexImpl& ix, const fs::path& file) {
  // Written in pieces of about a MiB, so that a large index is never held twice.
  AtomicFileWriter out(file);
  ByteWriter w;
  const auto flush_if_full = [&] {
    if (w.bytes().size() < (1u << 20)) return;
    out.write(w.bytes());
    w.bytes().clear();
  };
  // Live documents numbered again in their order, so that lists stay sorted.
  std::vector<std::uint32_t> new_id(ix.docs.size(), UINT32_MAX);
  std::uint32_t live = 0;
  for (std::uint32_t d = 0; d < ix.docs.size(); ++d) {
    if (!ix.dead[d]) new_id[d] = live++;
  }
  w.bytes().append(kMagic, sizeof kMagic);
  w.u64(ix.terms.size());
  for (std::uint32_t t = 0; t < ix.terms.size(); ++t) {
    w.str(ix.terms.text(t));
    flush_if_full();
  }
  w.u64(live);
  for (std::uint32_t d = 0; d < ix.docs.size(); ++d) {
    if (ix.dead[d]) continue;
    w.put(ix.docs[d].symbol);
    w.put(ix.docs[d].container);
    w.put(ix.docs[d].prior);
    flush_if_full();
  }
  std::size_t files = 0;
  for (const FileEntry& f : ix.files) files += f.record ? 1 : 0;
  w.u64(files);
  for (const FileEntry& f : ix.files) {
    if (!f.record) continue;
    w.str(f.record->relative_path);
    w.put(f.stamp.record_hash);
    w.put(f.stamp.size);
    w.put(f.stamp.mtime_ns);
    w.put<std::uint32_t>(f.doc_count ? new_id[f.first_doc] : 0);
    w.put(f.doc_count);
    w.u64(f.terms.size());
    for (const std::uint32_t t : f.terms) w.put(t);
    flush_if_full();
  }
  for (const auto& list : ix.postings) {
    std::uint64_t n = 0;
    // Each list is counted first, because its length precedes its postings and dead documents are
    // left out of both.
    for (const Posting& p : list) n += ix.dead[p.doc] ? 0 : 1;
    w.u64(n);
    for (const Posting& p : list) {
      if (ix.dead[p.doc]) continue;
      w.put(new_id[p.doc]);
      w.put(p.impact);
    }
    flush_if_full();
  }
  out.write(w.bytes());
  out.commit();
}

std::optional<FileRecords> read_index_image(const fs::path& file, const FileRecords& records, const fs::path& root,
                                            IndexImpl& ix) {
  const MappedFile mapped(file);
  const std::string_view bytes = mapped.bytes();
  // A file that is too short or has another magic yields nullopt, the same as a damaged image.
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  try {
    ByteReader r(bytes.substr(sizeof kMagic));
    // Each count is given the fewest bytes one of its items takes. That is 8 for a term, 12 for a
    // document's symbol, container and prior, 48 for a file entry, 4 for a term id and 6 for a
    // posting.
    const std::uint64_t term_count = r.count(8);
    std::vector<std::string_view> term_texts(term_count);
    for (auto& t : term_texts) t = r.view();
    const std::uint64_t doc_count = r.count(12);
    std::vector<DocumentInfo> docs(doc_count);
    for (auto& d : docs) {
      d.symbol = r.get<std::int32_t>();
      d.container = r.get<std::int32_t>();
      d.prior = r.get<float>();
    }
    const std::uint64_t file_count = r.count(48);
    std::vector<SavedFile> saved(file_count);
    for (SavedFile& f : saved) {
      f.path = r.view();
      f.stamp.record_hash = r.get<std::uint64_t>();
      f.stamp.size = r.get<std::uint64_t>();
      f.stamp.mtime_ns = r.get<std::int64_t>();
      f.first_doc = r.get<std::uint32_t>();
      f.doc_count = r.get<std::uint32_t>();
      // The second test is written as a difference so that first_doc + doc_count cannot overflow.
      if (f.first_doc > doc_count || f.doc_count > doc_count - f.first_doc) throw std::runtime_error("bad documents");
      f.terms.resize(r.count(4));
      for (auto& t : f.terms) {
        t = r.get<std::uint32_t>();
        if (t >= term_count) throw std::runtime_error("bad term");
      }
    }

    // The files whose record and file are unchanged keep their documents.
    std::unordered_map<std::string_view, const std::shared_ptr<const FileRecord>*> by_path;
    by_path.reserve(records.size());
    for (const auto& record : records) {
      if (record) by_path.emplace(record->relative_path, &record);
    }
    std::vector<std::uint32_t> new_id(doc_count, UINT32_MAX);
    std::vector<std::int32_t> slot_of_doc(doc_count, -1);
    FileRecords adopted;
    std::vector<FileEntry> files;
    for (const SavedFile& f : saved) {
      const auto it = by_path.find(f.path);
      // Files missing from records, or whose current stamp differs, are not adopted; their
      // documents get no new number and their postings are dropped below.
      if (it == by_path.end() || !(stamp_of(**it->second, root) == f.stamp)) continue;
      const FileRecord& record = **it->second;
      for (std::uint32_t d = f.first_doc; d < f.first_doc + f.doc_count; ++d) {
        const auto symbols = static_cast<std::int32_t>(record.symbols.size());
        // The file document's -1 passes. A document already given a slot means two saved files
        // claim overlapping ranges.
        if (docs[d].symbol >= symbols || docs[d].container >= symbols || slot_of_doc[d] >= 0) {
          throw std::runtime_error("bad document");
        }
        slot_of_doc[d] = static_cast<std::int32_t>(files.size());
      }
      FileEntry entry;
      entry.record = *it->second;
      entry.first_doc = f.first_doc;
      entry.doc_count = f.doc_count;
      entry.terms = f.terms;
      entry.stamp = f.stamp;
      files.push_back(std::move(entry));
      adopted.push_back(*it->second);
    }
    std::uint32_t kept = 0;
    for (std::uint32_t d = 0; d < doc_count; ++d) {
      // Kept documents are numbered 0, 1, 2 and so on in saved order, so each adopted file's range
      // stays contiguous and every posting list stays ascending.
      if (slot_of_doc[d] >= 0) new_id[d] = kept++;
    }

    IndexImpl out;
    std::size_t term_bytes = 0;
    for (const std::string_view t : term_texts) term_bytes += t.size();
    out.terms.reserve(term_count + 1, term_bytes);
    for (const std::string_view t : term_texts) out.terms.intern(t);
    // Interning merges equal texts, so a repeated term leaves fewer ids than were saved, and the
    // image is refused.
    if (out.terms.size() != term_count) throw std::runtime_error("repeated term");
    out.postings.resize(term_count);
    out.removed.assign(term_count, 0);
    out.name_count.assign(term_count, 0);
    for (std::uint64_t t = 0; t < term_count; ++t) {
      const std::uint64_t n = r.count(6);
      auto& list = out.postings[t];
      list.reserve(n);
      std::uint32_t last = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto doc = r.get<std::uint32_t>();
        const auto impact = r.get<std::uint16_t>();
        // Each list must be strictly ascending by saved document number, and in range.
        if (doc >= doc_count || (i > 0 && doc <= last)) throw std::runtime_error("bad posting");
        last = doc;
        if (new_id[doc] == UINT32_MAX) continue;
        list.push_back({new_id[doc], impact});
        // name_count is rebuilt from the kept postings alone.
        if (impact & kInName) ++out.name_count[t];
      }
      if (list.size() < n) list.shrink_to_fit();
    }
    if (!r.done()) throw std::runtime_error("trailing bytes");
    out.docs.resize(kept);
    for (std::uint32_t d = 0; d < doc_count; ++d) {
      if (new_id[d] == UINT32_MAX) continue;
      out.docs[new_id[d]] = {static_cast<std::uint32_t>(slot_of_doc[d]), docs[d].symbol, docs[d].container,
                             docs[d].prior};
    }
    out.dead.assign(kept, 0);
    for (std::uint32_t slot = 0; slot < files.size(); ++slot) {
      FileEntry& f = files[slot];
      // An adopted file's documents were all kept and are contiguous, so mapping its first
      // document places the whole range.
      if (f.doc_count) f.first_doc = new_id[f.first_doc];
      out.slot_of_path[f.record->relative_path] = slot;
    }
    out.files = std::move(files);
    out.synced.take(adopted);
    // ix is only assigned here, so a failure anywhere above leaves it as it was.
    ix = std::move(out);
    return adopted;
  } catch (const std::exception&) {
    // Any exception from the reads and checks above, such as a bad range, term or posting, yields
    // nullopt.
    return std::nullopt;
  }
}

}  // namespace brivet::search::internal
