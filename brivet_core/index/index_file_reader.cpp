// Reading an index file back into a BuiltIndex (read_index_file).
//
// The file as write_index_file lays it out is read fast: in blocks, its file
// records parsed on all cores, its symbol map skipped unread (it is made
// again from the records). That layout is the indented dump: a raw newline
// occurs only between values (newlines in strings are escaped) and the
// indentation after it gives the depth, so a line "    }" ends a file record
// and the lines "  ]" and "  \"metadata\": {" close the records and open the
// last member. A file of any other layout (hand-written, another writer) is
// parsed as a whole instead.
#include <algorithm>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "brivet_core/index/built_index.h"
#include "brivet_core/index/scanners/scan_record.h"
#include "util/parallel.h"

namespace brivet {
namespace {

constexpr std::string_view kFilesOpen = "\n  \"files\": [\n";
constexpr std::string_view kRecordEnd = "\n    }";
constexpr std::string_view kFilesClose = "\n  ]";
constexpr std::string_view kMetadata = "\n  \"metadata\": ";
constexpr std::size_t kBlock = 8 << 20;

struct Layout : std::runtime_error {
  Layout() : std::runtime_error("not the indented layout") {}
};

BuiltIndex index_of(const Json& header, FileRecords records, const std::filesystem::path& path) {
  if (!header.is_object()) throw std::runtime_error(path.string() + " is not an index document");
  const auto metadata = header.find("metadata");
  if (metadata == header.end() || !metadata->is_object() ||
      metadata->value("index_version", Json()) != BuiltIndex::kVersion) {
    throw std::runtime_error(path.string() + " is not an index of version " + BuiltIndex::kVersion);
  }
  const auto timestamp = header.find("timestamp");
  const auto repo = header.find("repo_path");
  if (timestamp == header.end() || !timestamp->is_number() || repo == header.end() || !repo->is_string()) {
    throw std::runtime_error(path.string() + " lacks its timestamp or repository path");
  }
  return BuiltIndex(*timestamp, repo->get<std::string>(), header.value("project_profile", Json()), std::move(records));
}

// Reads the file in blocks into `text`, keeping what is not consumed yet.
class BlockReader {
 public:
  explicit BlockReader(const std::filesystem::path& path) : in_(path, std::ios::binary), path_(path) {
    if (!in_) throw std::runtime_error("cannot open " + path.string());
  }
  // Appends the next block; false at the end of the file.
  bool more() {
    const std::size_t had = text.size();
    text.resize(had + kBlock);
    in_.read(text.data() + had, static_cast<std::streamsize>(kBlock));
    text.resize(had + static_cast<std::size_t>(in_.gcount()));
    if (in_.bad()) throw std::runtime_error("cannot read " + path_.string());
    return text.size() > had;
  }
  // Finds `marker` in `text` from `from`, reading on as needed; npos at the end.
  std::size_t find(std::string_view marker, std::size_t from) {
    while (true) {
      const std::size_t at = text.find(marker, from);
      if (at != std::string::npos) return at;
      if (text.size() >= marker.size()) from = std::max(from, text.size() - marker.size() + 1);
      if (!more()) return std::string::npos;
    }
  }
  // Drops the text up to the end of the next `marker`, reading on (and
  // keeping nothing that was passed over); false when there is none.
  bool skip_past(std::string_view marker) {
    while (true) {
      const std::size_t at = text.find(marker);
      if (at != std::string::npos) {
        text.erase(0, at + marker.size());
        return true;
      }
      if (text.size() >= marker.size()) text.erase(0, text.size() - marker.size() + 1);
      if (!more()) return false;
    }
  }
  // Makes at least `n` characters available from `from` when the file has them.
  void ensure(std::size_t from, std::size_t n) {
    while (text.size() < from + n && more()) {
    }
  }

  std::string text;

 private:
  std::ifstream in_;
  std::filesystem::path path_;
};

// Parses the records text[first, second) of `spans` on all cores, in order.
void parse_records(const std::string& text, const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                   FileRecords& out) {
  const std::size_t base = out.size();
  out.resize(base + spans.size());
  std::vector<std::exception_ptr> errors(spans.size());
  parallel_for(spans.size(), [&](std::size_t i) {
    try {
      const std::string_view span(text.data() + spans[i].first, spans[i].second - spans[i].first);
      check_json_depth(span);
      const Json record = Json::parse(span);
      out[base + i] = std::make_shared<const FileRecord>(scanners::from_index_record(record));
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

BuiltIndex read_indented(const std::filesystem::path& path) {
  BlockReader reader(path);
  const std::size_t files_at = reader.find(kFilesOpen, 0);
  if (files_at == std::string::npos) throw Layout();
  // The members before the records, as a document of their own.
  std::string head = reader.text.substr(0, files_at);
  const std::size_t comma = head.rfind(',');
  if (comma == std::string::npos) throw Layout();
  head.replace(comma, 1, "}");

  FileRecords records;
  std::size_t pos = files_at + kFilesOpen.size();  // at the first record's "    {"
  while (true) {
    // Every record that ends in the text read so far, then the next block.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t end;
    while ((end = reader.text.find(kRecordEnd, pos)) != std::string::npos) {
      spans.emplace_back(pos, end + kRecordEnd.size());
      pos = end + kRecordEnd.size();
      reader.ensure(pos, 2);
      if (reader.text.compare(pos, 2, ",\n") != 0) break;  // the last record
      pos += 2;
    }
    parse_records(reader.text, spans, records);
    if (end != std::string::npos) break;
    reader.text.erase(0, pos);
    pos = 0;
    if (!reader.more()) throw Layout();
  }
  reader.ensure(pos, kFilesClose.size());
  if (reader.text.compare(pos, kFilesClose.size(), kFilesClose) != 0) throw Layout();
  if (!reader.skip_past(kMetadata)) throw Layout();
  while (reader.more()) {
  }
  check_json_depth(head);
  Json header = Json::parse(head);
  // The metadata object, then the document's closing "\n}".
  const std::size_t close = reader.text.find_last_not_of(" \n");
  if (close == std::string::npos || reader.text[close] != '}') throw Layout();
  const std::string_view metadata = std::string_view(reader.text).substr(0, close);
  check_json_depth(metadata);
  header["metadata"] = Json::parse(metadata);
  return index_of(header, std::move(records), path);
}

BuiltIndex read_any_layout(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  // Records are taken out of "files" as each one ends, and "symbol_map" is
  // skipped, so that no tree of the whole document is made.
  FileRecords records;
  bool in_files = false;
  const Json::parser_callback_t keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw JsonTooDeep();
    }
    if (event == Json::parse_event_t::key && depth == 1) {
      in_files = parsed == "files";
      return parsed != "symbol_map";
    }
    if (event == Json::parse_event_t::object_end && depth == 2 && in_files) {
      records.push_back(std::make_shared<const FileRecord>(scanners::from_index_record(parsed)));
      return false;
    }
    return true;
  };
  Json header = Json::parse(in, keep);
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return index_of(header, std::move(records), path);
}

}  // namespace

BuiltIndex read_index_file(const std::filesystem::path& path) {
  try {
    try {
      return read_indented(path);
    } catch (const Layout&) {
      return read_any_layout(path);
    }
  } catch (const Json::exception& e) {
    throw std::runtime_error("cannot parse " + path.string() + ": " + e.what());
  } catch (const JsonTooDeep& e) {
    throw std::runtime_error("cannot parse " + path.string() + ": " + e.what());
  }
}

}  // namespace brivet
