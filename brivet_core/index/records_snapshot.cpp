/*
 * Saves and loads a binary copy of a built index's file records, kept next to the index file. A
 * snapshot holds a magic tag and the index file's inode, size and modification time, followed by
 * the timestamp, repo path and profile as JSON text. Then come the record count, a table of each
 * record's offset and the records blob. A load accepts the snapshot only while the recorded stamp
 * still matches the index file, and it uses the offset table to decode the records in parallel
 * pieces.
 */
#include "brivet_core/index/records_snapshot.h"


#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "util/atomic_file.h"
#include "util/byte_io.h"
#include "util/parallel.h"
#include "util/file_stamp.h"
#include "util/mapped_file.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

// Bumped whenever the layout below or the record structs change.
constexpr char kMagic[8] = {'B', 'R', 'V', 'R', 'E', 'C', '0', '2'};

// Records are decoded in this many pieces at once (on the cores there are).
constexpr std::size_t kDecodePieces = 8;

// Identity of the index file a snapshot was built from; a change in any of the three fields makes
// the snapshot stale.
struct Stamp {
  std::uint64_t inode = 0, size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
  const auto s = FileStamp::of(path);
  if (!s) return std::nullopt;
  // Seconds and nanoseconds fold into one count: tv_sec 2 and tv_nsec 5 give 2000000005.
  return Stamp{static_cast<std::uint64_t>(s->inode), static_cast<std::uint64_t>(s->size),
               static_cast<std::int64_t>(s->mtime.tv_sec) * 1000000000 + s->mtime.tv_nsec};
}

// Each optional field is written as a 0/1 byte followed by its value only when present;
// read_symbol must read the fields in exactly this order.
void write_symbol(ByteWriter& w, const scanners::SymbolInfo& s) {
  w.str(s.name);
  w.str(s.type);
  w.i64(s.line_start);
  w.i64(s.line_end);
  w.i64(s.complexity_score);
  w.u8(s.docstring.has_value());
  if (s.docstring) w.str(*s.docstring);
  w.u8(s.args.has_value());
  if (s.args) w.strings(*s.args);
  w.u8(s.return_type.has_value());
  if (s.return_type) w.str(*s.return_type);
  w.u8(s.decorators.has_value());
  if (s.decorators) w.strings(*s.decorators);
}

void read_symbol(ByteReader& r, scanners::SymbolInfo& s) {
  s.name = r.str();
  s.type = r.str();
  s.line_start = static_cast<int>(r.i64());
  s.line_end = static_cast<int>(r.i64());
  s.complexity_score = static_cast<int>(r.i64());
  if (r.u8()) s.docstring = r.str();
  if (r.u8()) s.args = r.strings();
  if (r.u8()) s.return_type = r.str();
  if (r.u8()) s.decorators = r.strings();
}

void write_record(ByteWriter& w, const FileRecord& f) {
  w.str(f.filename);
  w.str(f.relative_path);
  w.str(f.language);
  w.u64(f.symbols.size());
  for (const auto& s : f.symbols) write_symbol(w, s);
  w.strings(f.imports);
  w.strings(f.exports);
  w.str(f.summary);
  w.i64(f.line_count);
  w.strings(f.dependencies);
}

std::shared_ptr<const FileRecord> read_record(ByteReader& r) {
  auto f = std::make_shared<FileRecord>();
  f->filename = r.str();
  f->relative_path = r.str();
  f->language = r.str();
  // A symbol takes two lengths, three numbers and four flags at least.
  const std::uint64_t n = r.count(5 * 8 + 4);
  f->symbols.resize(n);
  for (auto& symbol : f->symbols) read_symbol(r, symbol);
  f->imports = r.strings();
  f->exports = r.strings();
  f->summary = r.str();
  f->line_count = static_cast<int>(r.i64());
  f->dependencies = r.strings();
  return f;
}

}  // namespace

// For example, "/x/index.json" gives "/x/index.records.bin".
fs::path records_snapshot_file(const fs::path& index_file) {
  return index_file.parent_path() / (index_file.stem().string() + ".records.bin");
}

void write_records_snapshot(const fs::path& index_file, const BuiltIndex& index) {
  // The stamp is taken from the index file as it is now, so the index must already be written, or
  // this throws.
  const auto stamp = stamp_of(index_file);
  if (!stamp) throw std::runtime_error("no index file " + index_file.string());
  ByteWriter w;
  w.bytes().append(kMagic, sizeof kMagic);
  w.u64(stamp->inode);
  w.u64(stamp->size);
  w.i64(stamp->mtime_ns);
  w.str(dump_json_line(index.timestamp));
  w.str(index.repo_path);
  w.str(dump_json_line(index.project_profile));
  // The records, then where each one starts (from the first), so that
  // readers can decode them in pieces at once.
  w.u64(index.files.size());
  // Records go into their own buffer so that each offset counts from the start of the blob, and
  // the first offset is always 0.
  ByteWriter records;
  std::vector<std::uint64_t> starts;
  starts.reserve(index.files.size());
  for (const auto& f : index.files) {
    if (!f) throw std::runtime_error("an index without a record");
    starts.push_back(records.bytes().size());
    write_record(records, *f);
  }
  for (const std::uint64_t start : starts) w.u64(start);
  // The blob is written as a length-prefixed string, and a load compares that length with the
  // bytes actually left.
  w.str(records.bytes());
  write_file_atomic(records_snapshot_file(index_file), w.bytes());
}

std::optional<BuiltIndex> read_records_snapshot(const fs::path& index_file, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::optional<BuiltIndex> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // Mapped, not read: the page cache is used in place, with no copy.
  const fs::path file = records_snapshot_file(index_file);
  const MappedFile mapped(file);
  if (!mapped.found()) return fail("no snapshot");
  if (!mapped.readable()) return fail("unreadable snapshot");
  const std::string_view bytes = mapped.bytes();
  // This also rejects files shorter than the tag.
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return fail("not a snapshot of this version");
  }
  try {
    ByteReader r(bytes.substr(sizeof kMagic));
    Stamp recorded;
    recorded.inode = r.u64();
    recorded.size = r.u64();
    recorded.mtime_ns = r.i64();
    const auto current = stamp_of(index_file);
    // A missing index file counts as stale too.
    if (!current || !(*current == recorded)) return fail("stale snapshot");
    Json timestamp = parse_json(r.str());
    std::string repo_path = r.str();
    Json profile = parse_json(r.str());
    const std::uint64_t n = r.count(8);
    std::vector<std::uint64_t> starts(n);
    for (auto& start : starts) start = r.u64();
    // The view skips the blob's 8-byte length prefix, which is read next; truncation or extra
    // trailing bytes both fail the size check. If fewer than 8 bytes remain, substr throws and the
    // catch below reports damage.
    const std::string_view records = r.rest().substr(8);
    if (r.u64() != records.size()) return fail("damaged snapshot: truncated");
    // Offsets must not decrease and must stay within the blob, so each slice taken below is in
    // range.
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t end = i + 1 < n ? starts[i + 1] : records.size();
      if (starts[i] > end || end > records.size()) return fail("damaged snapshot: bad record offsets");
    }
    FileRecords files(n);
    std::vector<std::string> errors(kDecodePieces);
    parallel_for(kDecodePieces, [&](std::size_t piece) {
      // The records are split evenly by count: with n = 20, piece 0 takes records 0 to 1 and piece
      // 1 takes records 2 to 4. With n below 8, some pieces get none.
      const std::size_t first = n * piece / kDecodePieces, last = n * (piece + 1) / kDecodePieces;
      if (first == last) return;
      const std::uint64_t end = last < n ? starts[last] : records.size();
      try {
        ByteReader pr(records.substr(starts[first], end - starts[first]));
        for (std::size_t i = first; i < last; ++i) files[i] = read_record(pr);
        // Each piece must use up exactly its byte range, so a record whose encoded length
        // disagrees with the offsets is caught.
        if (!pr.done()) throw std::runtime_error("trailing bytes");
      } catch (const std::exception& e) {
        // Each piece writes only its own error slot, so no exception leaves the worker and no slot
        // is shared.
        errors[piece] = e.what();
      }
    });
    // The first failing piece in order is the one reported.
    for (const std::string& error : errors) {
      if (!error.empty()) return fail("damaged snapshot: " + error);
    }
    return BuiltIndex(std::move(timestamp), std::move(repo_path), std::move(profile), std::move(files));
  } catch (const std::exception& e) {
    return fail(std::string("damaged snapshot: ") + e.what());
  }
}

}  // namespace brivet
