// The index lookups of CodebaseIndexer: smart context (files sharing words
// with a question, scored and ranked) and the symbol-name search.
#include <algorithm>
#include <cmath>

#include "brivet_core/index/built_index.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/scanners/scan_record.h"
#include "brivet_core/index/question_words.h"
#include "util/text.h"

namespace brivet {
namespace {

// Every error reply has the same shape, {"type": "error", "message": ...}; callers tell it apart
// from the smart_context, no_match and symbol_match replies by its "type".
Json error_reply(const char* message) { return Json{{"type", "error"}, {"message", message}}; }

// Returns a copy of the member at `key`, or `fallback` when the object lacks it. The JSON
// symbol-map branch passes null, so every result carries all its keys, with null for a missing
// field.
Json member(const Json& object, const char* key, const Json& fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// True when some term occurs in the lower-cased text. ASCII text is
// compared in place; other text is lowered first.
bool holds_term(std::string_view text, const std::vector<std::string>& terms) {
  // Empty text never matches, not even an empty term, which std::search would otherwise find at
  // the start of any text.
  if (text.empty()) return false;
  // For pure ASCII the comparator lowers only the text side's A–Z, so no lowered copy is made.
  // Terms are compared exactly as given in both branches, so a term holding an upper-case letter
  // never matches.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const auto same = [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b; };
    return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) {
      return std::search(text.begin(), text.end(), t.begin(), t.end(), same) != text.end();
    });
  }
  // Text with non-ASCII bytes is lowered by text::lower and then searched byte by byte.
  const std::string lowered = text::lower(text);
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return lowered.find(t) != std::string::npos; });
}

// A file's score for the terms: name 5, path 3, summary 2, a symbol holding
// a term 4, a symbol named by a term 3.
int relevance(const FileRecord& f, const std::vector<std::string>& terms) {
  int score = 0;
  if (holds_term(f.filename, terms)) score += 5;
  if (holds_term(f.relative_path, terms)) score += 3;
  if (holds_term(f.summary, terms)) score += 2;
  // Worked example for the term "router": file "router.py" at "app/router.py" whose summary
  // mentions routers and which defines "Router". That scores 5 + 3 + 2 + 4 + 3 = 17. The +3 is
  // tested only inside this branch, which loses nothing because a name equal to a term also holds
  // it.
  if (std::any_of(f.symbols.begin(), f.symbols.end(),
                  [&](const scanners::SymbolInfo& s) { return holds_term(s.name, terms); })) {
    score += 4;
    // A file that defines a symbol the question names ranks above files
    // that only mention it.
    if (std::any_of(f.symbols.begin(), f.symbols.end(), [&](const scanners::SymbolInfo& s) {
          return std::find(terms.begin(), terms.end(), text::lower(s.name)) != terms.end();
        })) {
      score += 3;
    }
  }
  return score;
}

}  // namespace

// Returns nullopt for a non-object or empty object, and callers then answer "Index data not
// available". An object with no "files" array gives an empty list instead. Entries that are not
// objects are skipped, and each remaining entry is converted by scanners::lenient_record.
CodebaseIndexer::IndexFiles CodebaseIndexer::file_records(const Json& index_data) {
  if (!index_data.is_object() || index_data.empty()) return std::nullopt;
  FileRecords files;
  const auto list = index_data.find("files");
  if (list != index_data.end() && list->is_array()) {
    files.reserve(list->size());
    for (const Json& f : *list) {
      if (f.is_object()) files.push_back(std::make_shared<const FileRecord>(scanners::lenient_record(f)));
    }
  }
  return files;
}

Json CodebaseIndexer::get_smart_context(const Json& question) const {
  // The built index is used only while no JSON index data is loaded. Otherwise the JSON is
  // converted into records again on every call.
  if (index_data.empty() && built_index) return smart_context_in(built_index->files, question, repo_path);
  return smart_context_in(file_records(index_data), question, repo_path);
}

Json CodebaseIndexer::smart_context_in(const IndexFiles& files, const Json& question,
                                       const std::filesystem::path& root) {
  return smart_context_in(files, question, root, Lookups{});
}

Json CodebaseIndexer::smart_context_in(const IndexFiles& files, const Json& question,
                                       const std::filesystem::path& root, const Lookups& lookups) {
  if (!question.is_string() || question.get_ref<const std::string&>().empty()) return error_reply("Invalid query");
  const std::string& q = question.get_ref<const std::string&>();
  // A non-null symbol reply is returned as it is, so a question naming a known symbol never gets a
  // file list. symbol_match_in gives null when `files` is empty.
  if (Json symbol = symbol_match_in(files, question, root, lookups.names); !symbol.is_null()) return symbol;

  // Terms are checked before the files, so a question with no usable terms gets "Query too short"
  // even when no index is loaded.
  const std::vector<std::string> terms = lookup_terms(q);
  if (terms.empty()) return error_reply("Query too short");
  if (!files) return error_reply("Index data not available");

  // The given ranking, else files scored by the words they share with the question.
  RankedFiles scored;
  // A supplied ranking is taken as given: it is neither filtered by `terms` nor sorted again.
  if (lookups.files) {
    scored = lookups.files(q);
  } else {
    for (const auto& file : *files) {
      if (!file) continue;
      if (const int score = relevance(*file, terms); score > 0) scored.emplace_back(file, score);
    }
    // The stable sort orders by descending score and keeps files with equal scores in index order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  if (scored.empty()) return Json{{"type", "no_match"}, {"message", "No files found matching query terms"}};

  Json entries = Json::array();
  // At most 10 entries are listed, while the summary counts every scored file.
  for (std::size_t i = 0; i < scored.size() && i < 10; ++i) {
    const FileRecord& f = *scored[i].first;
    const double relevance = scored[i].second;
    // Whole-number scores, which include every score from relevance(), are written as integers. A
    // fractional score from a supplied ranking is rounded to three decimals, so 2.71828 becomes
    // 2.718.
    entries.push_back(Json{{"path", f.relative_path},
                           {"filename", f.filename},
                           {"summary", f.summary},
                           {"language", f.language},
                           {"relevance", relevance == std::floor(relevance) ? Json(static_cast<long long>(relevance))
                                                                            : Json(std::round(relevance * 1000) / 1000)}});
  }
  return Json{{"type", "smart_context"},
              {"query", q},
              {"files", std::move(entries)},
              {"summary", "Found " + std::to_string(scored.size()) + " relevant files for query: " + q}};
}

Json CodebaseIndexer::query_symbols(const std::string& query) const {
  Json results = Json::array();
  if (index_data.empty() && built_index) {
    // The match is a case-insensitive substring test. An empty query lowers to an empty needle,
    // which find locates in every name, so every symbol is returned; the JSON branch below behaves
    // the same way.
    const std::string needle = text::lower(query);
    const SymbolMapLayout& map = built_index->symbol_map();
    for (std::size_t i = 0; i < map.names.size(); ++i) {
      if (text::lower(map.names[i]).find(needle) == std::string::npos) continue;
      // The definitions of names[i] are definitions[offsets[i]] up to, but not including,
      // definitions[offsets[i + 1]]. So offsets holds one more entry than names, and each
      // definition indexes a file and then a symbol within that file.
      for (std::uint32_t d = map.offsets[i]; d < map.offsets[i + 1]; ++d) {
        const FileRecord& file = *built_index->files[map.definitions[d].file];
        const Json entry = BuiltIndex::symbol_map_entry(file, file.symbols[map.definitions[d].symbol]);
        // The fields are copied out of symbol_map_entry so that both branches reply with the same
        // keys, and the entry's "summary" becomes "file_summary".
        results.push_back(Json{{"symbol", std::string(map.names[i])},
                               {"type", entry["type"]},
                               {"file", entry["file"]},
                               {"line_start", entry["line_start"]},
                               {"line_end", entry["line_end"]},
                               {"docstring", entry["docstring"]},
                               {"args", entry["args"]},
                               {"file_summary", entry["summary"]}});
      }
    }
    return results;
  }
  if (!index_data.is_object()) return results;
  const auto map = index_data.find("symbol_map");
  if (map == index_data.end() || !map->is_object()) return results;
  const std::string needle = text::lower(query);
  for (const auto& [name, definitions] : map->items()) {
    if (text::lower(name).find(needle) == std::string::npos || !definitions.is_array()) continue;
    for (const Json& d : definitions) {
      if (!d.is_object()) continue;
      results.push_back(Json{{"symbol", name},
                             {"type", member(d, "type", Json())},
                             {"file", member(d, "file", Json())},
                             {"line_start", member(d, "line_start", Json())},
                             {"line_end", member(d, "line_end", Json())},
                             {"docstring", member(d, "docstring", Json())},
                             {"args", member(d, "args", Json())},
                             {"file_summary", member(d, "summary", Json())}});
    }
  }
  return results;
}

}  // namespace brivet
