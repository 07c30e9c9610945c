/*
 * Builds the smart-context file: per-file and per-symbol summaries, architectural insights, usage
 * patterns and phrase-to-symbol mappings. generate_summaries works from a JSON index, builds the
 * document as a tree and can reuse a stored file not older than the index; write_summaries streams
 * the same members straight from a BuiltIndex. summarize_file and summarize_symbol compute each
 * entry, and write_summary serialises it to either sink, so both paths emit the same keys.
 * get_context_for_query and the getters read only context_data, which generate_summaries fills and
 * write_summaries empties.
 */
#include "brivet_core/context/smart_context_generator.h"

#include <algorithm>
#include <cmath>

#include <unordered_map>

#include "brivet_core/index/built_index.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/scanners/scan_record.h"
#include "brivet_core/index/index_document_io.h"
#include "brivet_core/context/self_description_text.h"
#include "util/json_stream_writer.h"
#include "util/json_text_writer.h"
#include "util/json_tree_builder.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.smart_context_generator");
const log::Logger kIndexerLog("brivet_core.indexer");

// Text of a member; "" when missing or null, other scalars as written.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return json_to_text(*it);
}

// A member that should be a list; empty when missing, null or not a list.
const Json& list_of(const Json& obj, const char* key) {
  static const Json empty = Json::array();
  if (!obj.is_object()) return empty;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty;
}

std::size_t chars(const std::string& s) { return text::char_count(s); }

std::string join(const std::vector<std::string>& items, std::size_t limit = SIZE_MAX) {
  std::string out;
  // limit caps how many items are joined: a limit of three over five names gives "a, b, c".
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? ", " : "") + items[i];
  return out;
}

std::string first_line_stripped(const std::string& s) { return text::trim(s.substr(0, s.find('\n'))); }

int int_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<int>() : 0;
}

// The index's file records, or nullptr (after the warning) when unusable.
const Json* usable_files(const Json& index_data) {
  // A null, empty or non-object index is rejected here, so each summary section becomes {}.
  if (index_data.empty() || !index_data.is_object()) {
    kLog.warning("Invalid index data provided");
    return nullptr;
  }
  const auto it = index_data.find("files");
  // Unlike architectural_insights, these sections need "files" as a list; an object of records is
  // refused.
  if (it == index_data.end() || !it->is_array()) {
    kLog.warning("Files list is not a list");
    return nullptr;
  }
  return &*it;
}

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// ['self', 'port']: the text form of a list of names.
std::string list_text(const std::vector<std::string>& names) {
  // Its length, quotes and brackets included, feeds the token estimates: {"a", "b"} gives "['a',
  // 'b']", 10 characters.
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

struct FileSummary {
  // filename and summary refer into the scanned record, which must outlive the summary; each
  // caller serialises it within the same expression or while the index is alive.
  const std::string& filename;
  const std::string& summary;
  std::vector<std::string> key_symbols;
  std::vector<std::string> dependencies;
  std::vector<std::string> comments;
  std::size_t estimated_tokens = 0;
};

FileSummary summarize_file(const scanners::ScanResult& record) {
  FileSummary out{record.filename, record.summary, {}, {}, {}, 0};
  std::vector<std::string> classes, functions, key_deps;
  for (const auto& s : record.symbols) {
    if (s.type == "class") classes.push_back(s.name);
    if (s.type == "function") functions.push_back(s.name);
  }
  for (const std::string& name : record.imports) {
    // Only these exact import names count as key dependencies.
    if (name == "torch" || name == "fastapi" || name == "transformers" || name == "json" || name == "pathlib") {
      key_deps.push_back(name);
    }
  }
  out.comments.push_back("# " + record.filename + ": " + record.summary);
  if (!classes.empty()) out.comments.push_back("# Classes: " + join(classes));
  // At most three function names are listed, and "..." follows them even when there are fewer.
  if (!functions.empty()) out.comments.push_back("# Functions: " + join(functions, 3) + "...");
  if (!key_deps.empty()) out.comments.push_back("# Key dependencies: " + join(key_deps));

  // Entry-point-like symbols first, then the first five symbols.
  for (const auto& s : record.symbols) {
    // Only functions and classes qualify; a "test_" prefix matches any test such as "test_login",
    // and these entries keep scan order with no limit.
    if ((s.type == "function" || s.type == "class") &&
        (s.name == "main" || s.name == "run" || s.name == "cli" || s.name == "init" || s.name == "__init__" ||
         s.name.rfind("test_", 0) == 0)) {
      out.key_symbols.push_back(s.type + ":" + s.name);
    }
  }
  for (std::size_t i = 0; i < record.symbols.size() && i < 5; ++i) {
    std::string entry = record.symbols[i].type + ":" + record.symbols[i].name;
    // The first five symbols follow unless already listed, so key_symbols can exceed five:
    // [class:App, function:main] gives "function:main", then "class:App".
    if (std::find(out.key_symbols.begin(), out.key_symbols.end(), entry) == out.key_symbols.end()) {
      out.key_symbols.push_back(std::move(entry));
    }
  }

  std::size_t length = chars(record.summary);
  for (const auto& s : record.symbols) {
    if (s.docstring) length += chars(*s.docstring);
    if (s.args && !s.args->empty()) length += chars(list_text(*s.args));
  }
  for (const std::string& imp : record.imports) length += chars(imp);
  // The token estimate is characters divided by four, truncated: 83 characters of summary,
  // docstrings, argument lists and imports give 20.
  out.estimated_tokens = length / 4;
  // Dependencies are the first five imports in scan order, key ones or not.
  for (std::size_t i = 0; i < record.imports.size() && i < 5; ++i) out.dependencies.push_back(record.imports[i]);
  return out;
}

void write_summary(JsonSink& w, const FileSummary& s) {
  // One writer serves both sinks, so the tree and the streamed text get the same keys in the same
  // order.
  w.begin_object();
  w.key("filename").value(s.filename);
  w.key("summary").value(s.summary);
  w.key("key_symbols").value(s.key_symbols);
  w.key("dependencies").value(s.dependencies);
  w.key("lightweight_comments").value(s.comments);
  w.key("estimated_tokens").value(static_cast<long long>(s.estimated_tokens));
  w.end_object();
}

struct SymbolSummary {
  // name and file refer into the record and symbol, as in FileSummary; type is a copy because an
  // empty one becomes "unknown".
  const std::string& name;
  std::string type;
  const std::string& file;
  std::string line_range;
  std::string summary;
  std::size_t context_slice_tokens = 0;
  std::string usage_context;
};

SymbolSummary summarize_symbol(const scanners::ScanResult& record, const scanners::SymbolInfo& symbol) {
  // file is the record's relative path, while usage_context names only its filename.
  SymbolSummary out{symbol.name, symbol.type.empty() ? "unknown" : symbol.type, record.relative_path, {}, {}, 0, {}};
  const std::string& type = out.type;
  const std::string docstring = symbol.docstring.value_or("");
  const bool has_args = symbol.args && !symbol.args->empty();

  // For a function load(path, mode) documented "Reads a file.\nMore", the summary is "function
  // load (path, mode) - Reads a file.".
  std::string summary = type + " " + symbol.name;
  if (type == "function" && has_args) summary += " (" + join(*symbol.args) + ")";
  if (const std::string line = first_line_stripped(docstring); !line.empty()) summary += " - " + line;
  out.summary = std::move(summary);

  std::size_t length = chars(symbol.name) + chars(docstring);
  if (has_args) length += chars(list_text(*symbol.args));
  // For load(path, mode) with no docstring: 4 characters of name plus 16 of "['path', 'mode']"
  // give 20, so 5 tokens.
  out.context_slice_tokens = length / 4;

  std::vector<std::string> usage = {"Located in " + record.filename};
  if (type == "function") {
    usage.push_back("Callable function");
    if (has_args) usage.push_back("Takes " + std::to_string(symbol.args->size()) + " parameters");
  } else if (type == "class") {
    usage.push_back("Class definition");
    // Methods: functions lying strictly inside the class's lines.
    std::size_t methods = 0;
    for (const auto& other : record.symbols) {
      // A method must start after the class's first line and end before its last; a function
      // sharing either line is not counted, while nested functions deeper inside are.
      methods += other.type == "function" && other.line_start > symbol.line_start && other.line_end < symbol.line_end;
    }
    if (methods > 0) usage.push_back("Contains " + std::to_string(methods) + " methods");
  }
  const std::string lower_name = text::lower(record.filename);
  // Only the first matching tag applies, tested on the lowercased filename: "test_api.py" contains
  // "api" and is tagged API-related, not Testing.
  if (contains(lower_name, "mini_rag")) {
    usage.push_back("Part of Mini RAG system");
  } else if (contains(lower_name, "gemma")) {
    usage.push_back("Related to AI model integration");
  } else if (contains(lower_name, "api")) {
    usage.push_back("API-related functionality");
  } else if (contains(lower_name, "test")) {
    usage.push_back("Testing functionality");
  }
  // Parts are joined with ". ", e.g. "Located in app.py. Callable function. Takes 2 parameters".
  for (std::size_t i = 0; i < usage.size(); ++i) out.usage_context += (i ? ". " : "") + usage[i];
  out.line_range = std::to_string(symbol.line_start) + "-" + std::to_string(symbol.line_end);
  return out;
}

void write_summary(JsonSink& w, const SymbolSummary& s) {
  w.begin_object();
  w.key("name").value(s.name);
  w.key("type").value(s.type);
  w.key("file").value(s.file);
  w.key("line_range").value(s.line_range);
  w.key("summary").value(s.summary);
  w.key("context_slice_tokens").value(static_cast<long long>(s.context_slice_tokens));
  w.key("usage_context").value(s.usage_context);
  w.end_object();
}

template <typename Summary>
Json to_json(const Summary& s) {
  // to_json builds a Json tree for the JSON path; append_text writes the same object as text into
  // out, at depth 2 when the streamed writer calls it.
  JsonTreeBuilder tree;
  write_summary(tree, s);
  return tree.take();
}

template <typename Summary>
void append_text(std::string& out, const Summary& s, int depth) {
  JsonTextWriter text(out, depth);
  write_summary(text, s);
}

}  // namespace

SmartContextGenerator::SmartContextGenerator(fs::path root, const std::string& file_name)
    : project_root(std::move(root)), context_file(project_root / file_name) {
  if (context_file.has_parent_path()) paths::create_data_directories(context_file.parent_path());
  kLog.info("Smart context generator initialized for: " + project_root.string());
}

Json SmartContextGenerator::file_summaries(const Json& index_data) {
  JsonObjectBuilder out;
  const Json* files = usable_files(index_data);
  if (!files) return out.take();
  for (const Json& record : *files) {
    if (!record.is_object()) continue;
    const std::string rel = text_of(record, "relative_path");
    // Records that are not objects or lack a relative_path or filename are left out; entries are
    // keyed by relative_path, so a later record with the same path is assigned to the same key.
    if (rel.empty() || text_of(record, "filename").empty()) continue;
    out[rel] = to_json(summarize_file(scanners::lenient_record(record)));
  }
  return out.take();
}

Json SmartContextGenerator::symbol_summaries(const Json& index_data) {
  JsonObjectBuilder out;
  const Json* files = usable_files(index_data);
  if (!files) return out.take();
  for (const Json& record : *files) {
    if (!record.is_object()) continue;
    const std::string rel = text_of(record, "relative_path");
    const auto symbols = record.find("symbols");
    if (rel.empty() || symbols == record.end() || !symbols->is_array()) continue;
    // The lenient record is built once per file; symbol i of the JSON list is summarised from
    // lenient.symbols[i], so the two lists must line up one to one.
    const scanners::ScanResult lenient = scanners::lenient_record(record);
    for (std::size_t i = 0; i < symbols->size(); ++i) {
      const Json& symbol = (*symbols)[i];
      if (!symbol.is_object() || text_of(symbol, "name").empty()) continue;
      // Keys join path and name, e.g. "src/app.py:main"; two symbols of one file with the same
      // name share a key.
      out[rel + ":" + text_of(symbol, "name")] = to_json(summarize_symbol(lenient, lenient.symbols[i]));
    }
  }
  return out.take();
}

namespace {

// The counts of the architectural insights, file by file.
struct InsightCounts {
  std::size_t total_files = 0, total_symbols = 0;
  std::size_t mini_rag = 0, api = 0, core = 0, tests = 0, configs = 0;
  std::size_t entry_points = 0;

  void add(const std::string& rel, const std::string& filename, std::size_t symbols) {
    total_symbols += symbols;
    // Matching is by substring on lowercased text except "brivet_core", which is case-sensitive;
    // one file can count in several categories, e.g. "api/test_config.py" counts as api, test and
    // config.
    const std::string rel_lower = text::lower(rel), name_lower = text::lower(filename);
    mini_rag += contains(rel_lower, "mini_rag");
    api += contains(rel_lower, "api");
    core += contains(rel, "brivet_core");
    tests += contains(name_lower, "test");
    configs += contains(name_lower, "config");
  }
  Json insights() const;
};

}  // namespace

Json SmartContextGenerator::architectural_insights(const Json& index_data) {
  InsightCounts counts;
  const auto files = index_data.is_object() ? index_data.find("files") : index_data.end();
  if (index_data.is_object() && files != index_data.end() && (files->is_array() || files->is_object())) {
    // total_files counts every entry, including non-object ones the loop then skips, and "files"
    // may be a list or an object here.
    counts.total_files = files->size();
    for (const Json& record : *files) {
      if (!record.is_object()) continue;
      counts.add(text_of(record, "relative_path"), text_of(record, "filename"), list_of(record, "symbols").size());
    }
  }
  if (index_data.is_object()) {
    const auto it = index_data.find("entry_points");
    // Entry points come from the index's own top-level list and are only counted.
    if (it != index_data.end() && it->is_array()) counts.entry_points = it->size();
  }
  return counts.insights();
}

Json InsightCounts::insights() const {
  // Symbols per file, with zero files treated as one, are scaled by 0.1, capped at 10 and rounded
  // to two decimals: 300 symbols over 40 files give 7.5 × 0.1 = 0.75, and 150 per file caps at 10.
  const double ratio = static_cast<double>(total_symbols) / static_cast<double>(std::max<std::size_t>(total_files, 1));
  const double complexity = std::round(std::min(ratio * 0.1, 10.0) * 100.0) / 100.0;
  return Json{{"total_files", total_files},
              {"total_symbols", total_symbols},
              {"architecture_type", kArchitectureType},
              {"key_patterns",
               {{"mini_rag_components", mini_rag},
                {"api_components", api},
                {"core_components", core},
                {"test_files", tests},
                {"config_files", configs}}},
              {"entry_points", entry_points},
              {"complexity_score", complexity}};
}

// Streams the document member by member to context_file, reading the BuiltIndex without building a
// JSON tree of the summaries.
Json SmartContextGenerator::write_summaries(const BuiltIndex& index) {
  kLog.info("Generating smart context summaries...");
  const FileRecords& files = index.files;
  // Both summary sections are keyed: a repeated key keeps its first place
  // and takes the last record, as when the sections are built as objects.
  std::vector<std::size_t> file_order;  // file positions, one per key, in key order
  {
    // The string_view keys point into the index's records, which live for the whole call.
    std::unordered_map<std::string_view, std::size_t> slot;
    for (std::size_t f = 0; f < files.size(); ++f) {
      // Records lacking a path or filename are left out, as in file_summaries.
      if (files[f]->relative_path.empty() || files[f]->filename.empty()) continue;
      // Paths a, b, a give keys a and b, with a's slot now holding the third record.
      const auto [it, added] = slot.try_emplace(files[f]->relative_path, file_order.size());
      if (added) {
        file_order.push_back(f);
      } else {
        file_order[it->second] = f;
      }
    }
  }
  std::vector<SymbolMapLayout::Definition> symbol_order;
  {
    std::unordered_map<std::string, std::size_t> slot;
    for (std::uint32_t f = 0; f < files.size(); ++f) {
      const FileRecord& file = *files[f];
      if (file.relative_path.empty()) continue;
      for (std::uint32_t s = 0; s < file.symbols.size(); ++s) {
        if (file.symbols[s].name.empty()) continue;
        // Symbols follow the same rule keyed by "path:name": overloads of one name keep the first
        // slot and take the last definition; a file needs a path but not a filename here.
        const auto [it, added] = slot.try_emplace(file.relative_path + ":" + file.symbols[s].name, symbol_order.size());
        if (added) {
          symbol_order.push_back({f, s});
        } else {
          symbol_order[it->second] = {f, s};
        }
      }
    }
  }
  InsightCounts counts;
  counts.total_files = files.size();
  // Every record is counted, including those left out of the summaries above.
  for (const auto& file : files) counts.add(file->relative_path, file->filename, file->symbols.size());

  Json mappings = Json::object();
  for (const auto& [phrase, keywords] : query_phrase_keywords()) {
    Json entries = Json::array();
    for (const std::string& keyword : keywords) {
      // Up to three definitions per keyword come from the built symbol map, as query_mappings
      // takes them from a JSON "symbol_map".
      const auto [begin, end] = index.symbol_map().of(keyword);
      for (auto d = begin; d != end && d - begin < 3; ++d) {
        const FileRecord& file = *files[d->file];
        entries.push_back(BuiltIndex::symbol_map_entry(file, file.symbols[d->symbol]));
      }
    }
    if (!entries.empty()) mappings[phrase] = std::move(entries);
  }

  // One timestamp is written into the file and returned, so the caller reports exactly the stored
  // value.
  const Json timestamp = timefmt::now_epoch();
  JsonDocumentWriter out(context_file);
  out.member("timestamp", timestamp);
  // Each entry is written as its JSON-quoted key, ": " and the summary text at depth 2;
  // object_member is told the entry count up front.
  out.object_member("file_summaries", file_order.size(), [&](std::size_t i, std::string& text) {
    const FileRecord& file = *files[file_order[i]];
    append_json_string(text, file.relative_path);
    text += ": ";
    append_text(text, summarize_file(file), 2);
  });
  out.object_member("symbol_summaries", symbol_order.size(), [&](std::size_t i, std::string& text) {
    const FileRecord& file = *files[symbol_order[i].file];
    const scanners::SymbolInfo& symbol = file.symbols[symbol_order[i].symbol];
    append_json_string(text, file.relative_path + ":" + symbol.name);
    text += ": ";
    append_text(text, summarize_symbol(file, symbol), 2);
  });
  // The members are emitted in the order generate_summaries builds them.
  out.member("architectural_insights", counts.insights());
  out.member("usage_patterns", smart_context_usage_patterns());
  out.member("query_mappings", mappings);
  out.commit();
  // context_data is emptied rather than filled, so get_context_for_query finds nothing on this
  // generator until generate_summaries loads the file.
  context_data = Json::object();
  kLog.info("Smart context summaries saved to: " + context_file.string());
  kLog.info("Smart context summaries generated");
  return timestamp;
}

Json SmartContextGenerator::query_mappings(const Json& index_data) {
  Json out = Json::object();
  if (!index_data.is_object()) return out;
  const auto map = index_data.find("symbol_map");
  // Without an object "symbol_map" there are no mappings; keywords whose entry is missing or not a
  // list are skipped, and a phrase with no entries is left out.
  if (map == index_data.end() || !map->is_object()) return out;
  for (const auto& [phrase, keywords] : query_phrase_keywords()) {
    Json entries = Json::array();
    for (const std::string& keyword : keywords) {
      const auto defs = map->find(keyword);
      if (defs == map->end() || !defs->is_array()) continue;
      for (std::size_t i = 0; i < defs->size() && i < 3; ++i) entries.push_back((*defs)[i]);
    }
    if (!entries.empty()) out[phrase] = std::move(entries);
  }
  return out;
}

Json SmartContextGenerator::generate_summaries(const Json& index_data, bool force_regenerate) {
  kLog.info("Generating smart context summaries...");
  std::error_code ec;
  // Unless forced, an existing file is reused when the index timestamp is not newer: index 100
  // against stored 120 reuses it, and a missing timestamp counts as 0, so such an index always
  // reuses an existing file.
  if (!force_regenerate && fs::exists(context_file, ec)) {
    try {
      Json stored = read_index_document(context_file);
      const auto stamp = [](const Json& doc) {
        const auto it = doc.is_object() ? doc.find("timestamp") : doc.end();
        return doc.is_object() && it != doc.end() && it->is_number() ? it->get<double>() : 0.0;
      };
      if (stamp(index_data) <= stamp(stored)) {
        kLog.info("Smart context summaries are up to date");
        context_data = std::move(stored);
        return context_data;
      }
    } catch (const std::exception& e) {
      // A file that cannot be read is logged and regenerated.
      kLog.warning(std::string("Could not read existing context: ") + e.what());
    }
  }
  Json doc = Json::object();
  // The timestamp is the generation time, not the index's, so the next comparison checks the index
  // against when the file was written.
  doc["timestamp"] = timefmt::now_epoch();
  doc["file_summaries"] = file_summaries(index_data);
  doc["symbol_summaries"] = symbol_summaries(index_data);
  doc["architectural_insights"] = architectural_insights(index_data);
  doc["usage_patterns"] = smart_context_usage_patterns();
  doc["query_mappings"] = query_mappings(index_data);
  // The file is written before context_data is replaced, so a failed write leaves the previous
  // context_data in place.
  write_index_document(context_file, doc);
  context_data = std::move(doc);
  kLog.info("Smart context summaries saved to: " + context_file.string());
  kLog.info("Smart context summaries generated");
  return context_data;
}

Json SmartContextGenerator::get_context_for_query(const std::string& question) const {
  // Only the lowercased question is matched; the phrase keys are lowercase, so "Test Runner" finds
  // "test runner".
  const std::string q = text::lower(question);
  const auto section = [this](const char* key) {
    const auto it = context_data.is_object() ? context_data.find(key) : context_data.end();
    // Each section is copied, and a missing or non-object section gives {}.
    return context_data.is_object() && it != context_data.end() && it->is_object() ? *it : Json::object();
  };
  const Json mappings = section("query_mappings");
  // Exact phrase first, then the first symbol whose key or name contains the question, then the
  // first such file; an empty question is contained in every key, so it returns the first symbol
  // summary if there is one.
  if (const auto it = mappings.find(q); it != mappings.end()) {
    return Json{{"type", "query_mapping"},
                {"query", question},
                {"matches", *it},
                {"estimated_tokens", chars(dump_json_line(*it)) / 4}};
  }
  const Json symbols = section("symbol_summaries");
  for (const auto& [key, s] : symbols.items()) {
    if (contains(text::lower(key), q) || contains(text::lower(text_of(s, "name")), q)) {
      return Json{{"type", "symbol_summary"},
                  {"query", question},
                  {"symbol", s.value("name", Json())},
                  {"file", s.value("file", Json())},
                  {"summary", s.value("summary", Json())},
                  {"context_slice_tokens", s.value("context_slice_tokens", Json())},
                  {"usage_context", s.value("usage_context", Json())}};
    }
  }
  const Json files = section("file_summaries");
  for (const auto& [path, f] : files.items()) {
    if (contains(text::lower(path), q) || contains(text::lower(text_of(f, "filename")), q)) {
      return Json{{"type", "file_summary"},
                  {"query", question},
                  {"file", path},
                  {"filename", f.value("filename", Json())},
                  {"summary", f.value("summary", Json())},
                  {"key_symbols", f.value("key_symbols", Json())},
                  {"lightweight_comments", f.value("lightweight_comments", Json())},
                  {"estimated_tokens", f.value("estimated_tokens", Json())}};
    }
  }
  return Json{{"type", "no_match"}, {"query", question}, {"message", "No smart context found for '" + question + "'"}};
}

Json SmartContextGenerator::get_usage_patterns() const {
  return context_data.is_object() ? context_data.value("usage_patterns", Json::object()) : Json::object();
}

Json SmartContextGenerator::get_architectural_insights() const {
  return context_data.is_object() ? context_data.value("architectural_insights", Json::object()) : Json::object();
}

Json _generate_smart_context(CodebaseIndexer& indexer) {
  try {
    // The streamed path runs only when the JSON index is empty and a BuiltIndex exists.
    if (indexer.index_data.empty() && indexer.built_index) {
      SmartContextGenerator generator(indexer.repo_path);
      Json timestamp = generator.write_summaries(*indexer.built_index);
      kIndexerLog.info("Smart context summaries generated successfully");
      return Json{{"timestamp", std::move(timestamp)}};
    }
    Json& index = indexer.index_data;
    if (index.empty()) {
      kIndexerLog.warning("Invalid index data for smart context generation");
      return Json::object();
    }
    // An object index without "files" gets an empty list added in place, which changes the
    // indexer's own index_data before summaries are forced.
    if (index.is_object() && !index.contains("files")) index["files"] = Json::array();
    SmartContextGenerator generator(indexer.repo_path);
    Json summaries = generator.generate_summaries(index, /*force_regenerate=*/true);
    kIndexerLog.info("Smart context summaries generated successfully");
    return summaries;
  } catch (const std::exception& e) {
    kIndexerLog.warning(std::string("Failed to generate smart context: ") + e.what());
    return Json::object();
  }
}

}  // namespace brivet
