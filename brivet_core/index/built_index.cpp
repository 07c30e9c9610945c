/*
 * Keeps a built multi-language index's header values and file records, and derives its symbol map
 * from those records on first use. layout_of turns the records into a compact layout: names in
 * order of first definition, and every definition grouped by name through a counting sort,
 * addressed by offsets. symbol_map builds that layout once, under call_once, and keeps it. Both
 * outputs use write_symbol_map_entry: to_document builds a Json tree, and write_index_file streams
 * text. Both emit the document's members in the same order.
 */
#include "brivet_core/index/built_index.h"

#include <mutex>
#include <stdexcept>

#include "brivet_core/index/scanners/scan_record.h"
#include "util/json_stream_writer.h"
#include "util/json_text_writer.h"
#include "util/json_tree_builder.h"
#include "util/time_format.h"

namespace brivet {
namespace {

// A counting sort in two passes. For example, files A{f, g} and B{f} give names [f, g] and slots
// [0, 1, 0]. The counts make offsets [0, 2, 1], and the running sum makes [0, 2, 3]. The cursors
// start at [0, 2], so definitions come out as [(0,0), (1,0), (0,1)]: both f's first, each group
// still in file order.
SymbolMapLayout layout_of(const FileRecords& files) {
  SymbolMapLayout map;
  // The name slot of every definition, in document order; then the
  // definitions grouped by slot, keeping that order inside each group.
  std::vector<std::uint32_t> slots;
  for (const auto& file : files) {
    for (const auto& symbol : file->symbols) {
      // The key is a view into the record's own name, so the records must outlive the layout. A
      // repeated name keeps the slot of its first definition, and a new name takes the next free
      // position.
      const auto [it, added] = map.position_of.try_emplace(symbol.name, static_cast<std::uint32_t>(map.names.size()));
      if (added) map.names.push_back(symbol.name);
      slots.push_back(it->second);
    }
  }
  // Counts go one place to the right, so that the running sum below turns offsets[i] into the
  // start of name i's group and offsets[i + 1] into its end.
  map.offsets.assign(map.names.size() + 1, 0);
  for (const std::uint32_t slot : slots) ++map.offsets[slot + 1];
  for (std::size_t i = 1; i < map.offsets.size(); ++i) map.offsets[i] += map.offsets[i - 1];
  // One write cursor per name, starting at its group's first position.
  std::vector<std::uint32_t> next(map.offsets.begin(), map.offsets.end() - 1);
  map.definitions.resize(slots.size());
  std::size_t k = 0;
  // This pass visits the symbols in the same order as the first pass, so k walks `slots` in step.
  // Each cursor only moves forward, which keeps document order within a group.
  for (std::uint32_t f = 0; f < files.size(); ++f) {
    for (std::uint32_t s = 0; s < files[f]->symbols.size(); ++s) map.definitions[next[slots[k++]]++] = {f, s};
  }
  return map;
}

// One definition of the symbol map: where the symbol is, with the file's summary.
void write_symbol_map_entry(JsonSink& w, const FileRecord& file, const scanners::SymbolInfo& symbol) {
  w.begin_object();
  w.key("file").value(file.relative_path);
  w.key("type").value(symbol.type);
  w.key("line_start").value(symbol.line_start);
  w.key("line_end").value(symbol.line_end);
  w.key("docstring").value(symbol.docstring);
  w.key("args").value(symbol.args);
  w.key("summary").value(file.summary);
  w.end_object();
}

// The text of one name's definitions in the symbol map, at depth 2, written
// straight from the records.
void append_symbol_map_item(std::string& out, const BuiltIndex& index, std::size_t i) {
  const SymbolMapLayout& map = index.symbol_map();
  append_json_string(out, map.names[i]);
  out += ": ";
  // Written at depth 2 so that the array's text nests as one member of the symbol_map object.
  JsonTextWriter w(out, 2);
  w.begin_array();
  for (std::uint32_t d = map.offsets[i]; d < map.offsets[i + 1]; ++d) {
    const FileRecord& file = *index.files[map.definitions[d].file];
    write_symbol_map_entry(w, file, file.symbols[map.definitions[d].symbol]);
  }
  w.end_array();
}

}  // namespace

struct BuiltIndex::LazySymbolMap {
  std::once_flag made;
  SymbolMapLayout layout;
};

const SymbolMapLayout& BuiltIndex::symbol_map() const {
  // Only the first caller builds the layout; callers arriving at the same time wait for it.
  // Afterwards the layout is read without locking. A once_flag can be neither copied nor moved, so
  // holding it behind a shared_ptr keeps BuiltIndex copyable, and copies share one layout.
  std::call_once(symbol_map_->made, [this] { symbol_map_->layout = layout_of(files); });
  return symbol_map_->layout;
}

std::pair<const SymbolMapLayout::Definition*, const SymbolMapLayout::Definition*> SymbolMapLayout::of(
    std::string_view name) const {
  const auto it = position_of.find(name);
  // An unknown name gives an empty range of two null pointers rather than an error.
  if (it == position_of.end()) return {nullptr, nullptr};
  return {definitions.data() + offsets[it->second], definitions.data() + offsets[it->second + 1]};
}

BuiltIndex::BuiltIndex(std::string repo, Json profile, FileRecords records)
    : BuiltIndex(timefmt::now_epoch(), std::move(repo), std::move(profile), std::move(records)) {}

BuiltIndex::BuiltIndex(Json stamp, std::string repo, Json profile, FileRecords records)
    : timestamp(std::move(stamp)),
      repo_path(std::move(repo)),
      project_profile(std::move(profile)),
      files(std::move(records)),
      symbol_map_(std::make_shared<LazySymbolMap>()) {
  // The totals are fixed here, once. Functions include methods; classes include structs and
  // interfaces. Any other type counts only toward total_symbols.
  for (const auto& file : files) {
    for (const auto& symbol : file->symbols) {
      ++total_symbols;
      total_functions += symbol.type == "function" || symbol.type == "method";
      total_classes += symbol.type == "class" || symbol.type == "struct" || symbol.type == "interface";
    }
  }
}

Json BuiltIndex::metadata() const {
  return Json{{"total_symbols", total_symbols},
              {"total_functions", total_functions},
              {"total_classes", total_classes},
              {"index_version", kVersion}};
}

// The same fields as the streamed entry, built as a Json tree for callers that need one.
Json BuiltIndex::symbol_map_entry(const FileRecord& file, const scanners::SymbolInfo& symbol) {
  JsonTreeBuilder tree;
  write_symbol_map_entry(tree, file, symbol);
  return tree.take();
}

Json to_document(const BuiltIndex& index) {
  Json files = Json::array();
  for (const auto& file : index.files) files.push_back(scanners::to_index_record(*file));
  JsonObjectBuilder symbols;
  const SymbolMapLayout& map = index.symbol_map();
  for (std::size_t i = 0; i < map.names.size(); ++i) {
    // Layout names are unique, so each key is set exactly once. The keys follow the order in which
    // names were first defined.
    Json& entries = symbols[std::string(map.names[i])];
    entries = Json::array();
    for (std::uint32_t d = map.offsets[i]; d < map.offsets[i + 1]; ++d) {
      const FileRecord& file = *index.files[map.definitions[d].file];
      entries.push_back(BuiltIndex::symbol_map_entry(file, file.symbols[map.definitions[d].symbol]));
    }
  }
  Json doc = Json::object();
  doc["timestamp"] = index.timestamp;
  doc["repo_path"] = index.repo_path;
  doc["project_profile"] = index.project_profile;
  doc["total_files"] = index.files.size();
  doc["files"] = std::move(files);
  doc["symbol_map"] = symbols.take();
  doc["metadata"] = index.metadata();
  return doc;
}

void write_index_file(const std::filesystem::path& path, const BuiltIndex& index) {
  JsonDocumentWriter out(path);
  out.member("timestamp", index.timestamp);
  out.member("repo_path", index.repo_path);
  out.member("project_profile", index.project_profile);
  out.member("total_files", index.files.size());
  // Each callback only reads the index and appends to the text it is given for record i.
  out.array_member("files", index.files.size(), [&](std::size_t i, std::string& text) {
    scanners::append_index_record_text(text, *index.files[i], 2);
  });
  // symbol_map is called here before any item is rendered, so the layout is already built when the
  // callbacks run.
  out.object_member("symbol_map", index.symbol_map().names.size(),
                    [&](std::size_t i, std::string& text) { append_symbol_map_item(text, index, i); });
  out.member("metadata", index.metadata());
  // Called after every member has been written.
  out.commit();
}

}  // namespace brivet
